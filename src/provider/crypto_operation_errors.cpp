#include "provider/crypto_operation_errors.hpp"

#include "core/device_errors.hpp"
#include "core/error_payload.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace velmora::provider {

using core::Row;
using core::payload;
using core::rows_complete;
using core::to_operation_error;

namespace {

constexpr std::string_view kSaltLength = "Salt length {} provided for RSA PKCS PSS operation is invalid.";
constexpr std::string_view kHashNotSupported = "Hash algorithm {} is not supported.";
constexpr std::string_view kMaskGeneration = "Cannot specify {} Mask Generation Function for {} Digest algorithm";
constexpr std::string_view kReadOnlyConnection =
    "The requested action could not be performed because connection is in ReadOnly mode";

// ------------------------------------------------------------ signing and verification
namespace rsa_pkcs_sign_op {
using Kind = RsaPkcsSignErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad), VELMORA_SHARED_ROW(Device),        VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),      VELMORA_SHARED_ROW(Data),          VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(KeyUsage),     VELMORA_SHARED_ROW(InternalError),
};
static_assert(rows_complete<Kind::InternalError>(kRows));
}  // namespace rsa_pkcs_sign_op

namespace rsa_pkcs_verify_op {
using Kind = RsaPkcsVerifyErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Data),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(InternalError),
    VELMORA_ROW(SignatureMissing, "The signature was not provided for verification.", No, No),
    VELMORA_ROW(SignatureInvalid, "The supplied signature is invalid.", No, No),
    VELMORA_ROW(SignatureDataLenRange, "Length of signature provided is invalid.", No, No),
};
static_assert(rows_complete<Kind::SignatureDataLenRange>(kRows));
}  // namespace rsa_pkcs_verify_op

namespace rsa_pss_sign_op {
using Kind = RsaPssSignErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad),  VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),      VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Data),          VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(KeyUsage),      VELMORA_ROW(InvalidSaltLength, kSaltLength, No, No),
    VELMORA_SHARED_ROW(InternalError),
};
static_assert(rows_complete<Kind::InternalError>(kRows));
}  // namespace rsa_pss_sign_op

namespace rsa_pss_verify_op {
using Kind = RsaPssVerifyErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Data),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Signature),
    VELMORA_ROW(InvalidSaltLength, kSaltLength, No, No),
};
static_assert(rows_complete<Kind::InvalidSaltLength>(kRows));
}  // namespace rsa_pss_verify_op

namespace ecdsa_sign_op {
using Kind = EcdsaSignErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Data),      VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),       VELMORA_SHARED_ROW(Mechanism), VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace ecdsa_sign_op

namespace ecdsa_verify_op {
using Kind = EcdsaVerifyErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Data),      VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),       VELMORA_SHARED_ROW(Mechanism), VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),        VELMORA_SHARED_ROW(Signature),
};
static_assert(rows_complete<Kind::Signature>(kRows));
}  // namespace ecdsa_verify_op

namespace mldsa_sign_op {
using Kind = MldsaSignErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Data),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Mechanism),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_ROW(QuorumApproval, "{}", Payload, Payload),
    VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace mldsa_sign_op

namespace mldsa_verify_op {
using Kind = MldsaVerifyErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Data),      VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),       VELMORA_SHARED_ROW(Mechanism), VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),        VELMORA_SHARED_ROW(Signature),
};
static_assert(rows_complete<Kind::Signature>(kRows));
}  // namespace mldsa_verify_op

namespace mac_stream {
using Kind = MacStreamErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Data),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_ROW(OperationActive, "An operation is already active on this stream", No, No),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace mac_stream

namespace mac_verify {
using Kind = MacVerifyErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Data),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_ROW(OperationActive, "An operation is already active on this stream", No, No),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_ROW(SignatureDataLenRange, "Length of signature provided is invalid.", No, No),
};
static_assert(rows_complete<Kind::SignatureDataLenRange>(kRows));
}  // namespace mac_verify

namespace rsa_pkcs_recover {
using Kind = RsaPkcsRecoverErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Device), VELMORA_SHARED_ROW(Provider),       VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Data),   VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(KeyUsage),
};
static_assert(rows_complete<Kind::KeyUsage>(kRows));
}  // namespace rsa_pkcs_recover

// ------------------------------------------------------------ key checks
namespace rsa_key_check {
using Kind = RsaKeyCheckErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad), VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),     VELMORA_SHARED_ROW(Mechanism),      VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),      VELMORA_SHARED_ROW(InternalError),
};
static_assert(rows_complete<Kind::InternalError>(kRows));
static_assert(static_cast<int>(RsaPkcsDecryptKeyCheckErrorKind::InternalError) ==
              static_cast<int>(Kind::InternalError));
static_assert(static_cast<int>(RawRsaDecryptKeyCheckErrorKind::InternalError) == static_cast<int>(Kind::InternalError));
}  // namespace rsa_key_check

// The RSA-PSS key check: the RSA key check without its internal variant.
namespace rsa_sign {
using Kind = RsaSignErrorKind;
constexpr std::span<const Row> kRows = std::span(rsa_key_check::kRows).first<7>();
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace rsa_sign

namespace ec_key_check {
using Kind = EcKeyCheckErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Device),   VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Mechanism),      VELMORA_SHARED_ROW(Provider), VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace ec_key_check

namespace rsa_oaep_key_check {
using Kind = RsaOaepKeyCheckErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(UnsupportedMaskGenerationFunctionForDigest, kMaskGeneration, No, No),
    VELMORA_ROW(UnsupportedHashAlgorithm, kHashNotSupported, No, No),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace rsa_oaep_key_check

// ------------------------------------------------------------ encryption and decryption
namespace raw_rsa {
using Kind = RawRsaErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Device),        VELMORA_SHARED_ROW(Provider),       VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Data),          VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(InternalError),
};
static_assert(rows_complete<Kind::InternalError>(kRows));
static_assert(static_cast<int>(RsaPkcsEncryptDecryptErrorKind::InternalError) == static_cast<int>(Kind::InternalError));
}  // namespace raw_rsa

namespace rsa_oaep_decrypt {
using Kind = RsaOaepDecryptErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(UnsupportedHashAlgorithm, kHashNotSupported, No, No),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Data),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(KeyUsage),
};
static_assert(rows_complete<Kind::KeyUsage>(kRows));
}  // namespace rsa_oaep_decrypt

namespace raw_rsa_public_decrypt {
using Kind = RawRsaPublicDecryptErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Data),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_ROW(SignatureData, "{}", No, No),
};
static_assert(rows_complete<Kind::SignatureData>(kRows));
}  // namespace raw_rsa_public_decrypt

namespace ecb {
using Kind = EcbErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad), VELMORA_SHARED_ROW(Device),   VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Data),         VELMORA_SHARED_ROW(KeyUsage), VELMORA_SHARED_ROW(Authentication),
};
static_assert(rows_complete<Kind::Authentication>(kRows));
static_assert(static_cast<int>(AesCbcErrorKind::Authentication) == static_cast<int>(Kind::Authentication));
static_assert(static_cast<int>(Des3CbcErrorKind::Authentication) == static_cast<int>(Kind::Authentication));
}  // namespace ecb

namespace aes_ctr_op {
using Kind = AesCtrErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Data),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_ROW(CounterOverflowed, "Counter for AES CTR operation overflowed. Error: {}", No, No),
};
static_assert(rows_complete<Kind::CounterOverflowed>(kRows));
}  // namespace aes_ctr_op

namespace aes_gcm {
using Kind = AesGcmErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad),   VELMORA_SHARED_ROW(Device),   VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Data),           VELMORA_SHARED_ROW(KeyUsage), VELMORA_SHARED_ROW(InternalError),
    VELMORA_SHARED_ROW(Authentication),
};
static_assert(rows_complete<Kind::Authentication>(kRows));
}  // namespace aes_gcm

// ------------------------------------------------------------ digests
namespace digest {
using Kind = DigestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(GenericError, "Generic Digest Failure: '{}'", No, No),
    VELMORA_ROW(InvalidMechanismError, "The specified mechanism is not a valid Digest mechanism", No, No),
    VELMORA_ROW(InvalidSessionError, "Digest Failure: Invalid Session", No, No),
    VELMORA_ROW(ProviderError, "Provider-Specific Digest Failure: '{}'", No, No),
    VELMORA_ROW(UnsupportedMechanismError, "Unsupported Digest Mechanism: '{}'", No, No),
    VELMORA_ROW(UserNotLoggedIn,
                "The desired action cannot be performed because the appropriate user (or an appropriate user) is not "
                "logged in.",
                No, No),
};
static_assert(rows_complete<Kind::UserNotLoggedIn>(kRows));
}  // namespace digest

// ------------------------------------------------------------ wrapping, unwrapping, import, derivation
// The own variants of the wrap and unwrap errors are logged in debug form only; their
// texts are ours.
namespace wrap_key_op {
using Kind = WrapKeyErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(KeyUnextractable, "The key's attributes do not allow it to be extracted.", No, No),
    VELMORA_ROW(InvalidAesKeySize, "Invalid AES key size: {}", No, No),
    VELMORA_ROW(InvalidIV, "Invalid IV {} for {} wrapping", No, No),
    VELMORA_ROW(IvNotExpected, "An IV is not expected for {} wrapping", No, No),
    VELMORA_ROW(WrappingKeyInvalid, "The wrapping key is not valid", No, No),
    VELMORA_ROW(UnsupportedWrappingKeyType, "The type of the wrapping key is not supported", No, No),
    VELMORA_ROW(MismatchWrapTemplate, "The key does not match the wrapping key's wrap template", No, No),
    VELMORA_ROW(UnsupportedMaskGenerationFunctionForDigest, kMaskGeneration, No, No),
    VELMORA_ROW(UnsupportedPayloadKeyClass, "Keys of class {} cannot be wrapped", No, No),
    VELMORA_ROW(TagLengthRequired, "A tag length is required", No, No),
    VELMORA_ROW(TagLengthInvalid, "Invalid tag length: {}", No, No),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_ROW(Approval, "{}", Payload, Payload),
    VELMORA_ROW(TokenDeletion, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::TokenDeletion>(kRows));
}  // namespace wrap_key_op

namespace unwrap {
using Kind = UnwrapErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(IvRequired, "An IV is required for this unwrap", No, No),
    VELMORA_ROW(TagLengthRequired, "A tag length is required", No, No),
    VELMORA_ROW(TagLengthInvalid, "Invalid tag length: {}", No, No),
    VELMORA_ROW(InvalidAesKeySize, "Invalid AES key size {}. Expected {}", No, No),
    VELMORA_ROW(UnsupportedHashAlgorithm, kHashNotSupported, No, No),
    VELMORA_ROW(UnsupportedMaskGenerationFunctionForDigest, kMaskGeneration, No, No),
    VELMORA_ROW(InvalidIV, "{}", No, No),
    VELMORA_SHARED_ROW(Internal),
    VELMORA_SHARED_ROW(Attribute),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Data),
    VELMORA_ROW(KeyCreation, "{}", Yes, Yes),
    VELMORA_ROW(Approval, "{}", Payload, Payload),
    VELMORA_ROW(TokenDeletion, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::TokenDeletion>(kRows));
}  // namespace unwrap

namespace unwrap_target {
using Kind = UnwrapTargetErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Provider),
    VELMORA_ROW(KeyTypeObjectClassNotSupported,
                "The combination of KeyType {} and ObjectClass {} is not supported for {} Unwrap", No, No),
};
static_assert(rows_complete<Kind::KeyTypeObjectClassNotSupported>(kRows));
}  // namespace unwrap_target

// A new key that did not reach its HSMs counts and is worth another attempt.
namespace key_object_creation {
using Kind = KeyObjectCreationErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Attribute), VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),   VELMORA_ROW(KeyCreation, "{}", Yes, Yes),
    VELMORA_SHARED_ROW(Internal),  VELMORA_ROW(ReadOnlyConnection, kReadOnlyConnection, No, No),
};
static_assert(rows_complete<Kind::ReadOnlyConnection>(kRows));
}  // namespace key_object_creation

namespace ecdh_derive {
using Kind = EcdhDeriveErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(EcPointDerDecoding, "Failed to decode the peer's EC point: {}", Payload, Payload),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Provider),
};
static_assert(rows_complete<Kind::Provider>(kRows));
}  // namespace ecdh_derive

namespace ecdh_key_derivation {
using Kind = EcdhKeyDerivationErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(EcPointDerDecoding, "Failed to decode the peer's EC point: {}", Payload, Payload),
    VELMORA_SHARED_ROW(Attribute),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_ROW(KeyCreation, "{}", Yes, Yes),
};
static_assert(rows_complete<Kind::KeyCreation>(kRows));
}  // namespace ecdh_key_derivation

// Without an error inside, invalid parameter data is the caller's and does not count.
namespace sp800108_derive {
using Kind = Sp800108DeriveErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Attribute),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_ROW(KeyCreation, "{}", Yes, Yes),
    VELMORA_SHARED_ROW(Internal),
    VELMORA_ROW(InvalidSp800_108Data, "Invalid SP 800-108 derivation data {:?}", Payload, Payload),
};
static_assert(rows_complete<Kind::InvalidSp800_108Data>(kRows));
}  // namespace sp800108_derive

// ------------------------------------------------------------ attributes and deletion
namespace set_attribute {
using Kind = SetAttributeErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Attribute),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_ROW(PersistKeyError, "{}", Payload, Payload),
    VELMORA_SHARED_ROW(Session),
    VELMORA_ROW(Approval, "{}", Payload, Payload),
    VELMORA_ROW(TokenDeletion, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::TokenDeletion>(kRows));
}  // namespace set_attribute

namespace delete_object_op {
using Kind = DeleteObjectErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Device),  VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Provider),       VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace delete_object_op

}  // namespace

std::span<const Row> RsaPkcsSignError::table() noexcept { return rsa_pkcs_sign_op::kRows; }
std::span<const Row> RsaPkcsVerifyError::table() noexcept { return rsa_pkcs_verify_op::kRows; }
std::span<const Row> RsaPssSignError::table() noexcept { return rsa_pss_sign_op::kRows; }
std::span<const Row> RsaPssVerifyError::table() noexcept { return rsa_pss_verify_op::kRows; }
std::span<const Row> EcdsaSignError::table() noexcept { return ecdsa_sign_op::kRows; }
std::span<const Row> EcdsaVerifyError::table() noexcept { return ecdsa_verify_op::kRows; }
std::span<const Row> MldsaSignError::table() noexcept { return mldsa_sign_op::kRows; }
std::span<const Row> MldsaVerifyError::table() noexcept { return mldsa_verify_op::kRows; }
std::span<const Row> MacStreamError::table() noexcept { return mac_stream::kRows; }
std::span<const Row> MacVerifyError::table() noexcept { return mac_verify::kRows; }
std::span<const Row> RsaPkcsRecoverError::table() noexcept { return rsa_pkcs_recover::kRows; }
std::span<const Row> RsaKeyCheckError::table() noexcept { return rsa_key_check::kRows; }
std::span<const Row> RsaPkcsDecryptKeyCheckError::table() noexcept { return rsa_key_check::kRows; }
std::span<const Row> RawRsaDecryptKeyCheckError::table() noexcept { return rsa_key_check::kRows; }
std::span<const Row> RsaSignError::table() noexcept { return rsa_sign::kRows; }
std::span<const Row> EcKeyCheckError::table() noexcept { return ec_key_check::kRows; }
std::span<const Row> EcdsaSignSetupError::table() noexcept { return ec_key_check::kRows; }
std::span<const Row> EcdsaVerifySetupError::table() noexcept { return ec_key_check::kRows; }
std::span<const Row> RsaOaepKeyCheckError::table() noexcept { return rsa_oaep_key_check::kRows; }
std::span<const Row> RawRsaError::table() noexcept { return raw_rsa::kRows; }
std::span<const Row> RsaPkcsEncryptDecryptError::table() noexcept { return raw_rsa::kRows; }
std::span<const Row> RsaOaepDecryptError::table() noexcept { return rsa_oaep_decrypt::kRows; }
std::span<const Row> RawRsaPublicDecryptError::table() noexcept { return raw_rsa_public_decrypt::kRows; }
std::span<const Row> EcbError::table() noexcept { return ecb::kRows; }
std::span<const Row> AesCbcError::table() noexcept { return ecb::kRows; }
std::span<const Row> Des3CbcError::table() noexcept { return ecb::kRows; }
std::span<const Row> AesCtrError::table() noexcept { return aes_ctr_op::kRows; }
std::span<const Row> AesGcmError::table() noexcept { return aes_gcm::kRows; }
std::span<const Row> DigestError::table() noexcept { return digest::kRows; }
std::span<const Row> WrapKeyError::table() noexcept { return wrap_key_op::kRows; }
std::span<const Row> UnwrapError::table() noexcept { return unwrap::kRows; }
std::span<const Row> UnwrapTargetError::table() noexcept { return unwrap_target::kRows; }
std::span<const Row> KeyObjectCreationError::table() noexcept { return key_object_creation::kRows; }
std::span<const Row> EcdhDeriveError::table() noexcept { return ecdh_derive::kRows; }
std::span<const Row> EcdhKeyDerivationError::table() noexcept { return ecdh_key_derivation::kRows; }
std::span<const Row> Sp800108DeriveError::table() noexcept { return sp800108_derive::kRows; }
std::span<const Row> SetAttributeError::table() noexcept { return set_attribute::kRows; }
std::span<const Row> DeleteObjectError::table() noexcept { return delete_object_op::kRows; }

Sp800108DeriveError invalid_sp800_108_data(std::optional<InnerErrorBox> error) {
    return Sp800108DeriveError(Sp800108DeriveError::Kind::InvalidSp800_108Data, payload(std::move(error)));
}

UnwrapError unwrap_error_from(UnwrapTargetError error) {
    if (error.kind() == UnwrapTargetError::Kind::Provider)
        return UnwrapError(UnwrapError::Kind::Provider, error.fields());
    return to_operation_error<UnwrapError>(ProviderError::internal(std::move(error)));
}

std::expected<std::optional<std::array<std::uint8_t, kUnwrapIvLength>>, UnwrapError> to_unwrap_iv(
    std::optional<std::vector<std::uint8_t>> iv) {
    if (!iv) return std::nullopt;
    if (iv->size() != kUnwrapIvLength) {
        return std::unexpected(UnwrapError(UnwrapError::Kind::InvalidIV,
                                           payload(fmt::format("IV for unwrap must be {} bytes", kUnwrapIvLength))));
    }
    std::array<std::uint8_t, kUnwrapIvLength> out{};
    std::copy(iv->begin(), iv->end(), out.begin());
    return out;
}

}  // namespace velmora::provider
