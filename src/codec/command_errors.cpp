/*
 * Holds the message tables for the errors of single HSM commands, on the request side first and
 * then on the response side. Each table sits in its own namespace, so the names Kind and kRows can
 * repeat, and a static_assert checks its row order during the build. The table() functions at the
 * end tie each error class to its rows, and some classes with the same variants share one table.
 * The placeholders in a message are filled from the payload listed beside the variant in the
 * header, so a change to a variant has to be made in both places.
 */
#include "codec/command_errors.hpp"

#include "core/error_catalog.hpp"

namespace velmora::codec {

using core::Row;
using core::rows_in_order;

namespace {

// Unhandled builder codes print as eight hex digits without a prefix.
#define VELMORA_UNHANDLED_RC_ROW VELMORA_ROW(FfiUnhandledRc, "Unhandled return code received from ark1_api. Code: {:08X?}.", Yes, No)

namespace rsa_sign_init {
using Kind = CreateRsaSignInitRequestErrorKind;
// The unhandled code comes last here but first in the DES, AES, FindObjects and symmetric key
// tables, because each table follows its own enum. A code of 0x30 prints as 00000030.
constexpr Row kRows[] = {VELMORA_ROW(Internal, "Rsa Pkcs sign init request creation failed with {}.", Yes, Payload),
                         VELMORA_UNHANDLED_RC_ROW};
// Stops the build if a row is added, moved or dropped without the same change to the enum in the
// header.
static_assert(rows_in_order(kRows));
}  // namespace rsa_sign_init

namespace rsa_verify_init {
using Kind = CreateRsaVerifyInitRequestErrorKind;
// Differs from the sign table only in the word "verify"; the separate table is what lets the
// message name the operation that failed.
constexpr Row kRows[] = {VELMORA_ROW(Internal, "Rsa Pkcs verify init request creation failed with {}.", Yes, Payload),
                         VELMORA_UNHANDLED_RC_ROW};
static_assert(rows_in_order(kRows));
}  // namespace rsa_verify_init

namespace rsa_decrypt_init {
using Kind = CreateRsaDecryptInitRequestErrorKind;
// Same shape as the sign and verify tables, with the inner error first and the unhandled code
// second.
constexpr Row kRows[] = {VELMORA_ROW(Internal, "Rsa Pkcs decrypt init request creation failed with {}.", Yes, Payload),
                         VELMORA_UNHANDLED_RC_ROW};
static_assert(rows_in_order(kRows));
}  // namespace rsa_decrypt_init

namespace ec_point_request {
using Kind = CreateEcPointMultiplicationRequestErrorKind;
// Spells out its own unhandled code row because the text differs from the shared macro; the
// eight-digit hex format is the same.
constexpr Row kRows[] = {
    VELMORA_ROW(Internal, "Ec point multiplication request creation failed with {}.", Yes, Payload),
    VELMORA_ROW(FfiUnhandledRc,
                "Unhandled return code received when creating ec point multiplication request. Error: {:08X?}.", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace ec_point_request

namespace des3_decrypt {
using Kind = CreateDes3EcbDecryptRequestErrorKind;
// TypeConversion carries the length that did not fit. A u16 ends at 65535, so a ciphertext of
// 65536 bytes is the first that can't be converted. Internal has Payload in both last columns,
// unlike the Yes, Payload of the RSA init tables.
constexpr Row kRows[] = {
    VELMORA_UNHANDLED_RC_ROW,
    VELMORA_ROW(TypeConversion, "Failed to convert ciphertext length {} into u16", No, No),
    VELMORA_ROW(Internal, "Failed to create decrypt Des3-Ecb request. Error: {}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace des3_decrypt

namespace des3_encrypt {
using Kind = CreateDes3EcbEncryptRequestErrorKind;
// Mirrors the decrypt table row for row, with "plaintext" and "encrypt" in the texts, so a change
// to one usually belongs in the other.
constexpr Row kRows[] = {
    VELMORA_UNHANDLED_RC_ROW,
    VELMORA_ROW(TypeConversion, "Failed to convert plaintext length {} into u16", No, No),
    VELMORA_ROW(Internal, "Failed to create encrypt Des3-Ecb request. Error: {}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace des3_encrypt

namespace aes_ctr {
using Kind = CreateDecryptAesCtrRequestErrorKind;
// TypeConversion carries a finished text here and not a length, so the payload is the whole
// message. The last two rows both wrap an inner error, and their prefix shows whether creating the
// request failed or the HSM returned an error.
constexpr Row kRows[] = {
    VELMORA_UNHANDLED_RC_ROW,
    VELMORA_ROW(TypeConversion, "{}", No, No),
    VELMORA_ROW(Internal, "Failed to create DecryptAesCtr request. Error: {}", Payload, Payload),
    VELMORA_ROW(HsmOperationFailed, "HSM returned error. Error: {}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace aes_ctr

namespace random {
using Kind = CreateGenerateRandomRequestErrorKind;
// The shared macro does not fit this table: the message names another API, and the payload of
// FfiUnhandledRc is a text and not a number, hence {:?} in place of the hex format.
constexpr Row kRows[] = {
    VELMORA_ROW(Internal, "FFI API call error, {}.", Yes, Yes),
    VELMORA_ROW(FfiUnhandledRc, "Unhandled return code received from quenfd_api. Error: {:?}.", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace random

namespace find_objects {
using Kind = CreateFindObjectsRequestErrorKind;
// The payload of InvalidAttribute and InvalidSubTemplate holds the inner error first and the
// attribute or sub-template kind second, while the message names them the other way round. The
// numbered placeholders {1} and {0} make that swap, so plain {} would print them in the wrong
// places. The two conversion rows differ by target type: 4294967296 is the first value too large
// for a u32.
constexpr Row kRows[] = {
    VELMORA_UNHANDLED_RC_ROW,
    VELMORA_ROW(UnsupportedAttribute, "Unsupported attribute provided to FindObjects. Attribute: {}.", No, No),
    VELMORA_ROW(InvalidAttribute, "Invalid attribute for Ark1. Attribute: {1}, Error: {0}", Payload, Payload),
    VELMORA_ROW(InvalidSubTemplate, "Invalid sub template {1} for Ark1. Error: {0}", Payload, Payload),
    VELMORA_ROW(InternalError, "Failed to create FindObjects request. Error: {}", Payload, Payload),
    VELMORA_ROW(TypeConversionTou32, "UX000: Failed to convert {} to u32", No, No),
    VELMORA_ROW(TypeConversionTousize, "UX000: Failed to convert {} to usize", No, No),
};
static_assert(rows_in_order(kRows));
}  // namespace find_objects

namespace generate_symmetric {
using Kind = CreateGenerateSymmetricKeyRequestErrorKind;
// Type and size have separate rows for "not specified" and "could not be converted", so a caller
// can tell a missing value from a bad one. Those four rows carry no payload and so have no
// placeholder, while InvalidKeyType names the key type. InvalidAttribute stands before
// UnsupportedAttribute here, the reverse of the FindObjects table, so rows can't be copied across
// in blocks.
constexpr Row kRows[] = {
    VELMORA_UNHANDLED_RC_ROW,
    VELMORA_ROW(TypeConversionTou32, "UX000: Failed to convert {} to u32", No, No),
    VELMORA_ROW(KeyTypeNotSpecified, "Key type is not specified for create symmetric key operation.", No, No),
    VELMORA_ROW(KeyTypeConversion, "Failed to convert key-type to u32.", No, No),
    VELMORA_ROW(KeySizeNotSpecified, "Key size is not specified for create symmetric key operation.", No, No),
    VELMORA_ROW(KeySizeConversion, "Failed to convert key size to u32.", No, No),
    VELMORA_ROW(InvalidKeyType, "Invalid key type {} specified for create symmetric key operation.", No, No),
    // The encoding error answers itself: only an internal failure inside it counts.
    VELMORA_ROW(AttributesToBuffer, "{}", Payload, Payload),
    VELMORA_ROW(SubTemplateToBuffer, "{}", Payload, Payload),
    VELMORA_ROW(InvalidAttribute, "Invalid attribute for Ark1. Attribute: {1}, Error: {0}", Payload, Payload),
    VELMORA_ROW(UnsupportedAttribute, "Unsupported attribute for Ark1. Attribute: {}", No, No),
    VELMORA_ROW(InvalidSubTemplate, "Invalid sub template {1} for Ark1. Error: {0}", Payload, Payload),
    VELMORA_ROW(Internal, "Failed to create GenerateSymmetricKey request. Error: {}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace generate_symmetric

// ECDSA and EdDSA sign responses share their rows.
namespace sign_response {
using Kind = EcdsaSignResponseErrorKind;
// Built from the ECDSA kinds only, yet EddsaSignResponseError returns it as well. That works
// because both enums list the same three variants in the same order; a variant added to one has to
// be added to the other, or the EdDSA error needs its own table.
constexpr Row kRows[] = {
    VELMORA_ROW(PayloadProcessing, "Failed to process HSM response payload: {}", Yes, No),
    VELMORA_ROW(UnexpectedFailure, "Unexpected failure: {}", Yes, No),
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace sign_response

namespace mldsa_sign_response {
using Kind = MldsaSignResponseErrorKind;
// Close to the ECDSA table, but the second variant is a header failure with a fixed text and no
// payload, so the rows can't be shared.
constexpr Row kRows[] = {
    VELMORA_ROW(PayloadProcessing, "Failed to process HSM response payload: {}", Yes, No),
    VELMORA_ROW(ResponseHeaderParsingFailed, "Failed to parse response header structure", Yes, No),
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace mldsa_sign_response

// The five RSA responses with a firmware and a payload variant share their rows.
namespace rsa_response {
using Kind = RsaPkcsSignResponseErrorKind;
// The rows use the PKCS sign kinds, so the other four enums must keep FirmwareError first and
// PayloadProcessing second. Both messages are just the payload, which lets one table serve
// signing, verifying and decrypting.
constexpr Row kRows[] = {
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
    VELMORA_ROW(PayloadProcessing, "{}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace rsa_response

namespace oaep_encrypt_response {
using Kind = RsaOaepEncryptResponseErrorKind;
// OAEP encryption can't use the shared RSA rows: its internal error comes before the firmware
// error, and both get a prefix. The two texts are identical, so only the kind tells them apart.
constexpr Row kRows[] = {
    VELMORA_ROW(InternalError, "Unexpected result from HSM, {}", Payload, Payload),
    VELMORA_ROW(Firmware, "Unexpected result from HSM, {}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace oaep_encrypt_response

namespace cmac_response {
using Kind = CmacSignResponseErrorKind;
// Serves CMAC signing and verifying alike, whose enums have the same two variants in the same
// order. The firmware error comes first, where the ECDSA table has it last.
constexpr Row kRows[] = {
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
    VELMORA_ROW(UnexpectedFailure, "Unexpected failure: {}", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace cmac_response

namespace ec_point_response {
using Kind = EcPointMultiplicationResponseErrorKind;
// Looks like the shared RSA table, but PayloadProcessing carries a text here and not an inner
// error, and its last two columns are Yes, No instead of Payload, Payload.
constexpr Row kRows[] = {
    VELMORA_ROW(Firmware, "{}", Payload, Payload),
    VELMORA_ROW(PayloadProcessing, "{}", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace ec_point_response

namespace random_response {
using Kind = GenerateRandomResponseErrorKind;
// The mismatch payload is filled in order, expected before received: asking for 32 bytes and
// getting 16 reads "Expected 32 random bytes, received 16".
constexpr Row kRows[] = {
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
    VELMORA_ROW(ResponseLengthMismatch, "Expected {} random bytes, received {}", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace random_response

namespace export_public_key {
using Kind = ExportPublicKeyResponseErrorKind;
// Only the firmware row adds a prefix; ResponseMalformed prints its text as it is, so that text
// has to make sense alone.
constexpr Row kRows[] = {
    VELMORA_ROW(Firmware, "Failed to get ExportPublicKey response. Error: {}", Payload, Payload),
    VELMORA_ROW(ResponseMalformed, "{}", Yes, Yes),
};
static_assert(rows_in_order(kRows));
}  // namespace export_public_key

namespace get_attribute_response {
using Kind = GetAttributeResponseErrorKind;
// HsmOperationFailed carries the response code itself here, while the AES CTR variant of the same
// name wraps an inner error. ResponseLengthMismatch takes the expected length first, so 4 and 8
// read "Expected attribute data to be 4 bytes, but was 8 bytes."
constexpr Row kRows[] = {
    VELMORA_ROW(TypeCastFailed, "try_into failure, could not cast to required type", Yes, No),
    VELMORA_ROW(HeaderMalformed, "Response header could not be parsed due to {}", Yes, Yes),
    VELMORA_ROW(HsmOperationFailed, "Response header has a non-zero response code of {}.", Yes, No),
    VELMORA_ROW(ResponseLengthMismatch, "Expected attribute data to be {} bytes, but was {} bytes.", Yes, No),
    VELMORA_ROW(DataBufferTooSmall, "Data buffer provided is too small", Yes, No),
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace get_attribute_response

namespace import_public_key_response {
using Kind = ImportPublicKeyResponseErrorKind;
// The second row reports the length of the payload that was too short to hold a header, and the
// third wraps the inner error of a failed parse.
constexpr Row kRows[] = {
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
    VELMORA_ROW(PayloadMissingResponseHeader, "Payload is missing the response header. Payload length: {}", Yes, No),
    VELMORA_ROW(ResponseProcessingFailed, "Payload parsing failed: {}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace import_public_key_response

namespace import_encrypted {
using Kind = ImportEncryptedKeyResponseErrorKind;
// Same variants and order as the public key import; only the header message differs, by the word
// "encrypt", so the two can't share rows.
constexpr Row kRows[] = {
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
    VELMORA_ROW(PayloadMissingResponseHeader, "Payload is missing the encrypt response header. Payload length: {}", Yes, No),
    VELMORA_ROW(ResponseProcessingFailed, "Payload parsing failed: {}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace import_encrypted

namespace key_data_encryption_response {
using Kind = KeyDataEncryptionResponseErrorKind;
// Separates a payload without a header from one without the data after it. The second case takes
// two numbers, the actual length and then the minimum: 10 and 16 read "Payload length: 10,
// expected min: 16".
constexpr Row kRows[] = {
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
    VELMORA_ROW(PayloadMissingResponseHeader, "Payload is missing the encrypt response header. Payload length: {}", Yes, No),
    VELMORA_ROW(PayloadMissingResponsePayload,
                "Payload is missing the encrypt response payload. Payload length: {}, expected min: {}", Yes, No),
    VELMORA_ROW(ResponseProcessingFailed, "Payload parsing failed: {}", Payload, Payload),
    VELMORA_ROW(PayloadLengthTooLarge, "Payload length is too large: {}", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace key_data_encryption_response

namespace key_export {
using Kind = KeyExportResponseErrorKind;
// The key data encryption table with Internal inserted after the firmware row, which moves the
// later rows down by one: PayloadLengthTooLarge is the fifth row there and the sixth here.
constexpr Row kRows[] = {
    VELMORA_ROW(Firmware, "{}", Payload, Payload),
    VELMORA_ROW(Internal, "{}", Payload, Payload),
    VELMORA_ROW(PayloadMissingResponseHeader, "Payload is missing the encrypt response header. Payload length: {}", Yes, No),
    VELMORA_ROW(PayloadMissingResponsePayload,
                "Payload is missing the encrypt response payload. Payload length: {}, expected min: {}", Yes, No),
    VELMORA_ROW(ResponseProcessingFailed, "Payload parsing failed: {}", Payload, Payload),
    VELMORA_ROW(PayloadLengthTooLarge, "Payload length is too large: {}", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace key_export

}  // namespace

std::span<const Row> CreateRsaSignInitRequestError::table() noexcept { return rsa_sign_init::kRows; }
std::span<const Row> CreateRsaVerifyInitRequestError::table() noexcept { return rsa_verify_init::kRows; }
std::span<const Row> CreateRsaDecryptInitRequestError::table() noexcept { return rsa_decrypt_init::kRows; }
std::span<const Row> CreateEcPointMultiplicationRequestError::table() noexcept { return ec_point_request::kRows; }
std::span<const Row> CreateDes3EcbDecryptRequestError::table() noexcept { return des3_decrypt::kRows; }
std::span<const Row> CreateDes3EcbEncryptRequestError::table() noexcept { return des3_encrypt::kRows; }
std::span<const Row> CreateDecryptAesCtrRequestError::table() noexcept { return aes_ctr::kRows; }
std::span<const Row> CreateGenerateRandomRequestError::table() noexcept { return random::kRows; }
std::span<const Row> CreateFindObjectsRequestError::table() noexcept { return find_objects::kRows; }
std::span<const Row> CreateGenerateSymmetricKeyRequestError::table() noexcept { return generate_symmetric::kRows; }
std::span<const Row> EcdsaSignResponseError::table() noexcept { return sign_response::kRows; }
// Hands out rows built from the ECDSA kinds, so the EdDSA enum has to match them position by
// position.
std::span<const Row> EddsaSignResponseError::table() noexcept { return sign_response::kRows; }
std::span<const Row> MldsaSignResponseError::table() noexcept { return mldsa_sign_response::kRows; }
std::span<const Row> RsaPkcsSignResponseError::table() noexcept { return rsa_response::kRows; }
// This and the next three return the same rows as PKCS signing, so an edit to that table changes
// the messages of all five errors.
std::span<const Row> RsaPkcsVerifyRecoverResponseError::table() noexcept { return rsa_response::kRows; }
std::span<const Row> RsaPssSignResponseError::table() noexcept { return rsa_response::kRows; }
std::span<const Row> RsaPssVerifyResponseError::table() noexcept { return rsa_response::kRows; }
std::span<const Row> RsaOaepDecryptResponseError::table() noexcept { return rsa_response::kRows; }
std::span<const Row> RsaOaepEncryptResponseError::table() noexcept { return oaep_encrypt_response::kRows; }
std::span<const Row> CmacSignResponseError::table() noexcept { return cmac_response::kRows; }
// Shares the signing rows, whose texts name neither operation.
std::span<const Row> CmacVerifyResponseError::table() noexcept { return cmac_response::kRows; }
std::span<const Row> EcPointMultiplicationResponseError::table() noexcept { return ec_point_response::kRows; }
std::span<const Row> GenerateRandomResponseError::table() noexcept { return random_response::kRows; }
std::span<const Row> ExportPublicKeyResponseError::table() noexcept { return export_public_key::kRows; }
std::span<const Row> GetAttributeResponseError::table() noexcept { return get_attribute_response::kRows; }
std::span<const Row> ImportPublicKeyResponseError::table() noexcept { return import_public_key_response::kRows; }
std::span<const Row> ImportEncryptedKeyResponseError::table() noexcept { return import_encrypted::kRows; }
std::span<const Row> KeyDataEncryptionResponseError::table() noexcept { return key_data_encryption_response::kRows; }
std::span<const Row> KeyExportResponseError::table() noexcept { return key_export::kRows; }

}  // namespace velmora::codec
