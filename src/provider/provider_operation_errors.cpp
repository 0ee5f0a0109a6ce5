#include "provider/provider_operation_errors.hpp"

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::provider {

using core::Row;
using core::rows_in_order;

namespace {

namespace raw_rsa_sign {
using Kind = RawRsaSignErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Device), VELMORA_SHARED_ROW(Provider),       VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Data),   VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(KeyUsage),
};
static_assert(rows_in_order(kRows));
}  // namespace raw_rsa_sign

namespace sign_key_validation {
using Kind = SignKeyValidationErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad), VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),     VELMORA_SHARED_ROW(Provider),       VELMORA_SHARED_ROW(Session),
};
static_assert(rows_in_order(kRows));
}  // namespace sign_key_validation

namespace ec_sign_validation {
using Kind = EcSignValidationErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_ROW(UnexpectedFailure, "Unexpected failure validating EC key for sign and get prime length. Reason {}", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace ec_sign_validation

namespace rsa_verify_validation {
using Kind = RsaVerifyValidationErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_ROW(UnexpectedFailure, "Unexpected failure validating rsa key for verify and get modulus length. Reason {}",
                Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace rsa_verify_validation

namespace single_key_hash_op {
using Kind = GetSingleKeyHashErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(InternalError), VELMORA_SHARED_ROW(KeyUsage),       VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),      VELMORA_SHARED_ROW(Authentication),
};
static_assert(rows_in_order(kRows));
}  // namespace single_key_hash_op

namespace digest_stream {
using Kind = DigestStreamErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(InputStreamDrop, "Digest input stream is unexpectedly dropped", Yes, No),
    VELMORA_ROW(OutputStreamDrop, "Digest output stream is unexpectedly dropped", Yes, No),
    VELMORA_ROW(DigestedDataReceivedDuringUpdate, "Did not expect to receive digested data during update operation", Yes, No),
    VELMORA_ROW(DigestedDataRetrievalFailure, "Did not receive digested data during final operation", Yes, No),
    VELMORA_ROW(NotInitialized, "Digest streams are not initialized for use", Yes, No),
    VELMORA_ROW(Digest, "{}", No, No),
};
static_assert(rows_in_order(kRows));
}  // namespace digest_stream

namespace configuration_value {
using Kind = ConfigurationValueErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidConfigurationType, "Provided configuration type is invalid: {}", No, No),
    VELMORA_ROW(JsonParseError, "Failed to read JSON map", No, No),
    VELMORA_ROW(MissingConfigurationKey, "Configuration key {} not found.", No, No),
    VELMORA_ROW(InvalidConfigurationValue, "Config key {} has invalid value {}", No, No),
    VELMORA_ROW(InvalidConfigurationPath, "Could not read configuration-referenced file {} at location {}: {}", No, No),
    VELMORA_ROW(MissingExtendedKeyUsage, "{} is not available when extended key usage extension is set as critcal", No, No),
    VELMORA_ROW(InitializationError, "{}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace configuration_value

namespace attribute_type {
using Kind = AttributeTypeErrorKind;
constexpr Row kRows[] = {VELMORA_ROW(InvalidType, "UX000: Invalid attribute type retrieved {}.", Yes, No)};
static_assert(rows_in_order(kRows));
}  // namespace attribute_type

namespace digest_info {
using Kind = DigestInfoErrorKind;
// The signature-structure error answers for itself which of its failures count.
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidMaximumLength, "{}", Payload, Payload),
    VELMORA_ROW(InternalError, "{}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace digest_info

namespace derive_args {
using Kind = DeriveArgsErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(EmptyPublicKey, "EmptyPublicKey", No, No),
    VELMORA_ROW(TypeConversionToU32, "TypeConversionToU32({})", No, No),
};
static_assert(rows_in_order(kRows));
}  // namespace derive_args

}  // namespace

std::span<const Row> RawRsaSignError::table() noexcept { return raw_rsa_sign::kRows; }
std::span<const Row> SignKeyValidationError::table() noexcept { return sign_key_validation::kRows; }
std::span<const Row> EcSignValidationError::table() noexcept { return ec_sign_validation::kRows; }
std::span<const Row> RsaVerifyValidationError::table() noexcept { return rsa_verify_validation::kRows; }
std::span<const Row> GetSingleKeyHashError::table() noexcept { return single_key_hash_op::kRows; }
std::span<const Row> DigestStreamError::table() noexcept { return digest_stream::kRows; }
std::span<const Row> ConfigurationValueError::table() noexcept { return configuration_value::kRows; }
std::span<const Row> AttributeTypeError::table() noexcept { return attribute_type::kRows; }
std::span<const Row> DigestInfoError::table() noexcept { return digest_info::kRows; }
std::span<const Row> DeriveArgsError::table() noexcept { return derive_args::kRows; }

}  // namespace velmora::provider
