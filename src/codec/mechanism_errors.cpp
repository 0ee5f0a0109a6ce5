#include "codec/mechanism_errors.hpp"

#include "codec/error_texts.hpp"

#include "core/error_payload.hpp"

namespace velmora::codec {

using core::Row;
using core::rows_complete;

namespace {

using detail::kUnhandledRc;
constexpr std::string_view kInvalidAttribute = "Invalid attribute for Ark1. Attribute: {}, Error: {}";
constexpr std::string_view kUnsupportedAttribute = "Unsupported attribute for Ark1. Attribute: {}";
constexpr std::string_view kInvalidSubTemplate = "Invalid sub template {} for Ark1. Error: {}";
using detail::kTypeConversion;
constexpr std::string_view kKeyTypeToU32 = "Failed to convert KeyType to u32";
constexpr std::string_view kHsmReturnedError = "HSM returned error. Error: {}";
constexpr std::string_view kCiphertextTooLarge = "Ciphertext buffer too large for Rsa NoPadding decrypt request.";
constexpr std::string_view kRawDecryptFailed = "Rsa NoPadding decrypt request creation failed with {}.";

// ------------------------------------------------------------ signature request builders
namespace ecdsa_sign {
using Kind = CreateEcdsaSignRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(DataBufferTooLarge, "Data buffer is too large for ECDSA sign", No, No),
    VELMORA_ROW(DataBufferLengthInvalid, "Length of data buffer is not a valid Hash length for ECDSA sign", No, No),
    VELMORA_ROW(Internal, "ECDSA sign request creation failed with {}", Payload, Payload),
};
static_assert(rows_complete<Kind::Internal>(kRows));
}  // namespace ecdsa_sign

namespace ecdsa_verify {
using Kind = CreateEcdsaVerifyRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(DataBufferTooLarge, "Data buffer {} is too large for ECDSA Verify", No, No),
    VELMORA_ROW(DataBufferLengthInvalid, "Length of data buffer is not a valid Hash length for ECDSA Verify", No, No),
    VELMORA_ROW(Internal, "ECDSA Verify request creation failed with {}", Payload, Payload),
};
static_assert(rows_complete<Kind::Internal>(kRows));
}  // namespace ecdsa_verify

namespace eddsa_sign {
using Kind = CreateEddsaSignRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(DataBufferTooLarge, "Data buffer is too large for EdDSA sign", No, No),
    VELMORA_ROW(DataBufferLengthInvalid, "Length of data buffer is not a valid Hash length for EdDSA sign", No, No),
    VELMORA_ROW(Internal, "EdDSA sign request creation failed with {}", Payload, Payload),
};
static_assert(rows_complete<Kind::Internal>(kRows));
}  // namespace eddsa_sign

namespace mldsa_sign {
using Kind = CreateMldsaSignRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(DataBufferTooLarge, "Data buffer is too large for ML-DSA sign", No, No),
    VELMORA_ROW(SignatureBufferTooLarge, "Signature buffer is too large for ML-DSA sign", No, No),
    VELMORA_ROW(DataBufferLengthInvalid, "Length of data buffer is not a valid Hash length for ML-DSA sign", No, No),
    VELMORA_ROW(KeyTypeConversion, kKeyTypeToU32, Yes, No),
    VELMORA_ROW(Internal, "ML-DSA sign request creation failed with {}", Payload, Payload),
};
static_assert(rows_complete<Kind::Internal>(kRows));
}  // namespace mldsa_sign

namespace mldsa_verify {
using Kind = CreateMldsaVerifyRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(DataBufferTooLarge, "Data buffer {} is too large for ML-DSA Verify", No, No),
    VELMORA_ROW(SignatureTooLarge, "Signature {} is too large for ML-DSA Verify", No, No),
    VELMORA_ROW(DataBufferLengthInvalid, "Length of data buffer is not a valid Hash length for ML-DSA Verify", No, No),
    VELMORA_ROW(KeyTypeConversion, kKeyTypeToU32, Yes, No),
    VELMORA_ROW(Internal, "ML-DSA Verify request creation failed with {}", Payload, Payload),
};
static_assert(rows_complete<Kind::Internal>(kRows));
}  // namespace mldsa_verify

namespace rsa_pkcs_sign {
using Kind = CreateRsaPkcsSignRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(DataBufferTooLarge, "Data buffer too large for Rsa Pkcs sign request.", No, No),
    VELMORA_ROW(ModulusSizeTooLarge, "Modulus provided {} is too larger for Rsa Pkcs sign request.", No, No),
    VELMORA_ROW(Internal, "Rsa Pkcs sign request creation failed with {}.", Yes, No),
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
};
static_assert(rows_complete<Kind::FfiUnhandledRc>(kRows));
}  // namespace rsa_pkcs_sign

namespace rsa_raw_encrypt {
using Kind = CreateRsaNoPaddingEncryptRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(DataBufferTooLarge, "Data buffer too large for Rsa NoPadding encrypt request.", No, No),
    VELMORA_ROW(ModulusSizeTooLarge, "Modulus provided {} is too larger for Rsa NoPadding encrypt request.", No, No),
    VELMORA_ROW(Internal, "Rsa NoPadding encrypt request creation failed with {}.", Yes, No),
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
};
static_assert(rows_complete<Kind::FfiUnhandledRc>(kRows));
}  // namespace rsa_raw_encrypt

namespace rsa_pkcs_verify {
using Kind = CreateRsaPkcsVerifyRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidDataLength, "Data buffer length {} not supported for Rsa Pkcs verify operation.", No, No),
    VELMORA_ROW(DataBufferTooLarge, "Data buffer too large for Rsa Pkcs verify request.", No, No),
    VELMORA_ROW(PlaintextLengthTooLarge, "UX000: Plaintext length is too large (0).", Yes, No),
    VELMORA_ROW(Internal, "Rsa Pkcs verify request creation failed with {}.", Yes, No),
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
};
static_assert(rows_complete<Kind::FfiUnhandledRc>(kRows));
}  // namespace rsa_pkcs_verify

namespace rsa_raw_decrypt {
using Kind = CreateRsaNoPaddingDecryptRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidDataLength, "Data buffer length {} not supported for Rsa NoPadding verify operation.", No, No),
    VELMORA_ROW(DataBufferTooLarge, kCiphertextTooLarge, No, No),
    VELMORA_ROW(ModulusSizeTooLarge, "Modulus provided {} is too larger for Rsa NoPadding decrypt request.", No, No),
    VELMORA_ROW(Internal, kRawDecryptFailed, Payload, Payload),
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
};
static_assert(rows_complete<Kind::FfiUnhandledRc>(kRows));
}  // namespace rsa_raw_decrypt

namespace rsa_raw_private_decrypt {
using Kind = CreateRsaNoPaddingPrivateDecryptRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(Internal, kRawDecryptFailed, Payload, Payload),
    VELMORA_ROW(DataBufferTooLarge, kCiphertextTooLarge, No, No),
};
static_assert(rows_complete<Kind::DataBufferTooLarge>(kRows));
}  // namespace rsa_raw_private_decrypt

namespace rsa_pss_sign {
using Kind = CreateRsaPssSignRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(DataBufferTooLarge, "Data buffer too large for Rsa PkcsPss sign request.", No, No),
    VELMORA_ROW(SaltLengthTooLarge, "Salt length provided {} is too larger for Rsa PkcsPss sign request.", No, No),
    VELMORA_ROW(ModulusSizeTooLarge, "Modulus provided {} is too larger for Rsa PkcsPss sign request.", No, No),
    VELMORA_ROW(Internal, "Rsa PkcsPss sign request creation failed with {}.", Yes, No),
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
};
static_assert(rows_complete<Kind::FfiUnhandledRc>(kRows));
}  // namespace rsa_pss_sign

namespace rsa_pss_verify {
using Kind = CreateRsaPssVerifyRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidDigestLength, "Digested data length {} does not match the expected length {}.", No, No),
    VELMORA_ROW(InvalidSignatureLength, "Signature data length {} does not match the expected length {}.", No, No),
    VELMORA_ROW(DataBufferTooLarge, "Data buffer of length {} too large for Rsa PkcsPss verify request.", No, No),
    VELMORA_ROW(SignatureBufferTooLarge, "Signature buffer of length {} too large for Rsa PkcsPss verify request.", No,
                No),
    VELMORA_ROW(SaltLengthTooLarge, "Salt length provided {} is too larger for Rsa PkcsPss verify request.", No, No),
    VELMORA_ROW(Internal, "Rsa PkcsPss verify request creation failed with {}.", Yes, Yes),
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
};
static_assert(rows_complete<Kind::FfiUnhandledRc>(kRows));
}  // namespace rsa_pss_verify

namespace rsa_oaep {
using Kind = CreateRsaOaepRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(FfiError, "Failed to create Vok2 request packet. {}", Payload, Payload),
    VELMORA_ROW(InvalidModulusLength, "Failed to convert expected modulus size {} into usize", No, No),
    VELMORA_ROW(InvalidPlainTextLength, "Failed to convert plaintext length {} into u16", No, No),
};
static_assert(rows_complete<Kind::InvalidPlainTextLength>(kRows));
}  // namespace rsa_oaep

namespace cmac_sign {
using Kind = CreateCmacSignRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(DataBufferTooLarge,
                "While creating the Vok2Mac packet in create_cmac_sign_request, the data_buffer length could not be "
                "cast to the expected type.",
                Yes, No),
    VELMORA_ROW(Internal, "Failed to create Cmac Sign request. Error: {}", Payload, Payload),
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
};
static_assert(rows_complete<Kind::FfiUnhandledRc>(kRows));
}  // namespace cmac_sign

namespace cmac_verify {
using Kind = CreateCmacVerifyRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(SignatureBufferTooLarge, "Could not convert signature length {} to u32 type.", No, No),
    VELMORA_ROW(MessageBufferTooLarge, "Could not convert message length {} to u32 type.", No, No),
    VELMORA_ROW(Internal, "Failed to create Cmac Verify request. Error: {}", Payload, Payload),
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
};
static_assert(rows_complete<Kind::FfiUnhandledRc>(kRows));
}  // namespace cmac_verify

// "FffiApiCallError" is the system's own spelling.
namespace hmac {
using Kind = CreateHmacRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(ImplementationError, "Error in implementation of Hmac request creation. Error: {}", Yes, No),
    VELMORA_ROW(UnsupportedAlgorithm, "Unsupported Hmac Algorithm: {}", No, No),
    VELMORA_ROW(DataBufferTooLarge,
                "While creating the Vok2Hmac packet in CreateHmacRequestError, the data_buffer could not be cast to "
                "u16.",
                Yes, Yes),
    VELMORA_ROW(Internal, "invoke_vok2_api_fn in create_hmac_request returned this FffiApiCallError, {}.", Yes, Yes),
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
};
static_assert(rows_complete<Kind::FfiUnhandledRc>(kRows));
}  // namespace hmac

// ------------------------------------------------------------ cipher, wrapping, import, object builders
namespace aes_gcm_encrypt {
using Kind = CreateAesGcmEncryptRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
    VELMORA_ROW(TypeConversion, kTypeConversion, No, No),
    VELMORA_ROW(Internal, "Failed to create EncryptAesGcm request. Error: {}", Payload, Payload),
    VELMORA_ROW(InvalidIvLength, "Invalid IV length {}, expect {} bytes", No, No),
};
static_assert(rows_complete<Kind::InvalidIvLength>(kRows));
}  // namespace aes_gcm_encrypt

namespace aes_gcm_decrypt {
using Kind = CreateAesGcmDecryptRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidIvLength, "Invalid IV length {}, expect {} bytes", No, No),
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
    VELMORA_ROW(TypeConversion, kTypeConversion, No, No),
    VELMORA_ROW(Internal, "Failed to create DecryptAesGcm request. Error: {}", Payload, Payload),
    VELMORA_ROW(HsmOperationFailed, kHsmReturnedError, Payload, Payload),
};
static_assert(rows_complete<Kind::HsmOperationFailed>(kRows));
}  // namespace aes_gcm_decrypt

namespace aes_gcm_unwrap {
using Kind = CreateAesGcmUnwrapRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
    VELMORA_ROW(Internal, "Failed to create AES-GCM Unwrap request. Error: {}", Payload, Payload),
    VELMORA_ROW(TypeConversion, "{}", No, No),
    VELMORA_ROW(InvalidAttribute, kInvalidAttribute, Payload, Payload),
    VELMORA_ROW(UnsupportedAttribute, "{}", No, No),
    VELMORA_ROW(InvalidSubTemplate, kInvalidSubTemplate, Payload, Payload),
    VELMORA_ROW(InvalidWrappedKeyLength, "Invalid wrapped key length. Reason: {}", No, No),
    VELMORA_ROW(InvalidTagLength, "Invalid tag length. Reason: {}", No, No),
};
static_assert(rows_complete<Kind::InvalidTagLength>(kRows));
}  // namespace aes_gcm_unwrap

namespace wrap_key {
using Kind = CreateWrapKeyRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
    VELMORA_ROW(InvalidKeyLength, "Wrapped key length provided {} cannot be converted to usize.", No, No),
    VELMORA_ROW(InvalidIVLength, "IV provided is an invalid size ({} bytes) for this mechanism.", No, No),
    VELMORA_ROW(Internal, "Failed to create WrapKey request. Error: {}", Payload, Payload),
};
static_assert(rows_complete<Kind::Internal>(kRows));
}  // namespace wrap_key

namespace key_import {
using Kind = CreateKeyImportRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(DataBufferTooLarge, "Data buffer too large for key import request.", No, No),
    VELMORA_ROW(Internal, "Key import request creation failed with {}.", Yes, No),
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
    VELMORA_ROW(InvalidAttribute, kInvalidAttribute, Payload, Payload),
    VELMORA_ROW(TypeConversionTou32, "UX000: Failed to convert {} to u32", No, No),
    VELMORA_ROW(KeyTypeNotSpecified, "Key type is not specified for import operation.", No, No),
    VELMORA_ROW(KeyTypeConversion, "Failed to convert key-type to u32.", No, No),
    VELMORA_ROW(UnsupportedAttribute, kUnsupportedAttribute, No, No),
    VELMORA_ROW(InvalidSubTemplate, kInvalidSubTemplate, Payload, Payload),
};
static_assert(rows_complete<Kind::InvalidSubTemplate>(kRows));
}  // namespace key_import

namespace public_key_import {
using Kind = CreatePublicKeyImportRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(DataBufferTooLarge, "Data buffer too large for key import request.", No, No),
    VELMORA_ROW(Internal, "Public key import request creation failed with {}.", Yes, No),
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
    VELMORA_ROW(InvalidAttribute, kInvalidAttribute, Payload, Payload),
    VELMORA_ROW(UnsupportedAttribute, kUnsupportedAttribute, No, No),
    VELMORA_ROW(InvalidSubTemplate, kInvalidSubTemplate, Payload, Payload),
    VELMORA_ROW(TypeConversionTou32, "UX000: Failed to convert {} to u32", No, No),
    VELMORA_ROW(KeyTypeNotSpecified, "Key type is not specified for import operation.", No, No),
    VELMORA_ROW(InvalidKeyType, "Invalid key type specified for public key import.", No, No),
    VELMORA_ROW(KeyTypeConversion, "Failed to convert key-type to u32.", No, No),
};
static_assert(rows_complete<Kind::KeyTypeConversion>(kRows));
}  // namespace public_key_import

namespace key_template_encode {
using Kind = KeyTemplateEncodeErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(UnsupportedAttribute, kUnsupportedAttribute, No, No),
    VELMORA_ROW(InvalidAccessAttributeValue, "Invalid Access attribute value for Ark1", No, No),
    VELMORA_ROW(InvalidShareUserValue, "Invalid share user value for Ark1", No, No),
    VELMORA_ROW(InvalidAttribute, kInvalidAttribute, Payload, Payload),
};
static_assert(rows_complete<Kind::InvalidAttribute>(kRows));
}  // namespace key_template_encode

namespace key_encrypt {
using Kind = CreateKeyEncryptRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(Padding, "PKCS5 padding error: {}.", Payload, Payload),
    VELMORA_ROW(DataBufferTooLarge, "Input data buffer length {} conversion to u32 failed.", No, No),
    VELMORA_ROW(CiphertextLengthConversion, "Ciphertext length {} conversion to u32 failed.", Yes, No),
    VELMORA_ROW(Internal, "Key encrypt request creation failed with {}.", Yes, No),
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
};
static_assert(rows_complete<Kind::FfiUnhandledRc>(kRows));
}  // namespace key_encrypt

namespace extract_masked_object {
using Kind = CreateExtractMaskedObjectRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
    VELMORA_ROW(InvalidObjectDataSize, "Object Data Len {} not in range {}-{}", Yes, No),
    VELMORA_ROW(InternalError, "Failed to create ExtractMaskedObject request. Error: {}", Payload, Payload),
};
static_assert(rows_complete<Kind::InternalError>(kRows));
}  // namespace extract_masked_object

// Every failure but an attribute the provider does not know counts; none is retried.
namespace create_get_attribute_request {
using Kind = CreateGetAttributeRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(TypeCastFailed, "try_into failure, could not cast to required type", Yes, No),
    VELMORA_ROW(DataBufferTooLarge, "Could not convert data_buffer length to u16", Yes, No),
    VELMORA_ROW(Internal, "Internal error when creating request: {}", Yes, No),
    VELMORA_ROW(DataBufferTooSmall, "Data buffer provided is too small", Yes, No),
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
    VELMORA_ROW(UnsupportedAttribute, "Provider does not support Attribute: {}", No, No),
};
static_assert(rows_complete<Kind::UnsupportedAttribute>(kRows));
}  // namespace create_get_attribute_request

namespace key_export_request {
using Kind = KeyExportRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(FfiUnhandledRc, "{}", Yes, No),
    VELMORA_ROW(DataBufferLen, "Data buffer size invalid, {} could not be converted.", No, No),
};
static_assert(rows_complete<Kind::DataBufferLen>(kRows));
}  // namespace key_export_request

// ------------------------------------------------------------ initialisation probes
namespace cmac_sign_init {
using Kind = CmacSignInitResponseErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(UnexpectedSignSuccess, "Unexpected success received for Cmac sign init", Yes, No),
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::FirmwareError>(kRows));
}  // namespace cmac_sign_init

namespace cmac_verify_init {
using Kind = CmacVerifyInitResponseErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(UnexpectedVerifySuccess, "Unexpected success received for Cmac verify init", Yes, No),
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::FirmwareError>(kRows));
}  // namespace cmac_verify_init

namespace ec_verify_init {
using Kind = EcVerifyInitResponseErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(UnexpectedVerifySuccess, "Unexpected success received for EC verify init", Yes, No),
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::FirmwareError>(kRows));
}  // namespace ec_verify_init

namespace eddsa_verify_init {
using Kind = EddsaVerifyInitResponseErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(UnexpectedVerifySuccess, "Unexpected success received for EdDSA verify init", Yes, No),
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::FirmwareError>(kRows));
}  // namespace eddsa_verify_init

namespace mldsa_verify_init {
using Kind = MldsaVerifyInitResponseErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(UnexpectedVerifySuccess, "Unexpected success received for ML-DSA verify init", Yes, No),
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::FirmwareError>(kRows));
}  // namespace mldsa_verify_init

namespace sign_init {
using Kind = SignInitResponseErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(UnexpectedSignSuccess, "Unexpected success code received for sign.", Yes, No),
    VELMORA_ROW(PayloadProcessing, "{}", Payload, Payload),
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::FirmwareError>(kRows));
}  // namespace sign_init

namespace verify_init {
using Kind = VerifyInitResponseErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(UnexpectedVerifySuccess, "Unexpected success code received for verify.", Yes, No),
    VELMORA_ROW(PayloadProcessing, "{}", Payload, Payload),
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::FirmwareError>(kRows));
}  // namespace verify_init

namespace decrypt_init_response {
using Kind = DecryptInitResponseErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(UnexpectedDecryptSuccess, "Unexpected success code received for decrypt.", Yes, No),
    VELMORA_ROW(PayloadProcessing, "{}", Payload, Payload),
    VELMORA_ROW(Firmware, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::Firmware>(kRows));
}  // namespace decrypt_init_response

}  // namespace

std::span<const Row> CreateEcdsaSignRequestError::table() noexcept { return ecdsa_sign::kRows; }
std::span<const Row> CreateEcdsaVerifyRequestError::table() noexcept { return ecdsa_verify::kRows; }
std::span<const Row> CreateEddsaSignRequestError::table() noexcept { return eddsa_sign::kRows; }
std::span<const Row> CreateMldsaSignRequestError::table() noexcept { return mldsa_sign::kRows; }
std::span<const Row> CreateMldsaVerifyRequestError::table() noexcept { return mldsa_verify::kRows; }
std::span<const Row> CreateRsaPkcsSignRequestError::table() noexcept { return rsa_pkcs_sign::kRows; }
std::span<const Row> CreateRsaNoPaddingEncryptRequestError::table() noexcept { return rsa_raw_encrypt::kRows; }
std::span<const Row> CreateRsaPkcsVerifyRequestError::table() noexcept { return rsa_pkcs_verify::kRows; }
std::span<const Row> CreateRsaNoPaddingDecryptRequestError::table() noexcept { return rsa_raw_decrypt::kRows; }
std::span<const Row> CreateRsaNoPaddingPrivateDecryptRequestError::table() noexcept {
    return rsa_raw_private_decrypt::kRows;
}
std::span<const Row> CreateRsaPssSignRequestError::table() noexcept { return rsa_pss_sign::kRows; }
std::span<const Row> CreateRsaPssVerifyRequestError::table() noexcept { return rsa_pss_verify::kRows; }
std::span<const Row> CreateRsaOaepRequestError::table() noexcept { return rsa_oaep::kRows; }
std::span<const Row> CreateCmacSignRequestError::table() noexcept { return cmac_sign::kRows; }
std::span<const Row> CreateCmacVerifyRequestError::table() noexcept { return cmac_verify::kRows; }
std::span<const Row> CreateHmacRequestError::table() noexcept { return hmac::kRows; }
std::span<const Row> CreateAesGcmEncryptRequestError::table() noexcept { return aes_gcm_encrypt::kRows; }
std::span<const Row> CreateAesGcmDecryptRequestError::table() noexcept { return aes_gcm_decrypt::kRows; }
std::span<const Row> CreateAesGcmUnwrapRequestError::table() noexcept { return aes_gcm_unwrap::kRows; }
std::span<const Row> CreateWrapKeyRequestError::table() noexcept { return wrap_key::kRows; }
std::span<const Row> CreateKeyImportRequestError::table() noexcept { return key_import::kRows; }
std::span<const Row> CreatePublicKeyImportRequestError::table() noexcept { return public_key_import::kRows; }
std::span<const Row> KeyTemplateEncodeError::table() noexcept { return key_template_encode::kRows; }
std::span<const Row> CreateKeyEncryptRequestError::table() noexcept { return key_encrypt::kRows; }
std::span<const Row> CreateExtractMaskedObjectRequestError::table() noexcept { return extract_masked_object::kRows; }
std::span<const Row> CreateGetAttributeRequestError::table() noexcept { return create_get_attribute_request::kRows; }
std::span<const Row> KeyExportRequestError::table() noexcept { return key_export_request::kRows; }
std::span<const Row> CmacSignInitResponseError::table() noexcept { return cmac_sign_init::kRows; }
std::span<const Row> CmacVerifyInitResponseError::table() noexcept { return cmac_verify_init::kRows; }
std::span<const Row> EcVerifyInitResponseError::table() noexcept { return ec_verify_init::kRows; }
std::span<const Row> EddsaVerifyInitResponseError::table() noexcept { return eddsa_verify_init::kRows; }
std::span<const Row> MldsaVerifyInitResponseError::table() noexcept { return mldsa_verify_init::kRows; }
std::span<const Row> SignInitResponseError::table() noexcept { return sign_init::kRows; }
std::span<const Row> VerifyInitResponseError::table() noexcept { return verify_init::kRows; }
std::span<const Row> DecryptInitResponseError::table() noexcept { return decrypt_init_response::kRows; }

}  // namespace velmora::codec
