/*
 * Keeps the message tables of five error types and returns them through their table() functions as
 * views of constant arrays. Rows with fixed wording carry their own flags. Rows whose text is just
 * {} with Payload in both columns leave the text and both answers to the wrapped error.
 */
#include "provider/provider_operation_errors.hpp"

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::provider {

using core::Row;
using core::rows_in_order;

namespace {

namespace sign_key_validation {
using Kind = SignKeyValidationErrorKind;
// These rows are all shared ones, so their wording and flags are not set in this table.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad), VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),     VELMORA_SHARED_ROW(Provider),       VELMORA_SHARED_ROW(Session),
};
static_assert(rows_in_order(kRows));
}  // namespace sign_key_validation

namespace configuration_value {
using Kind = ConfigurationValueErrorKind;
// Payload values fill the placeholders from left to right. InvalidConfigurationValue takes the key
// and then the value: initial_connection_max_retries and 101 give "Config key
// initial_connection_max_retries has invalid value 101". InvalidConfigurationPath needs three
// values.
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
// A single row is still an array, so the same compile-time check and span return work for it.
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
// The texts repeat the kind names; TypeConversionToU32 adds its payload in parentheses.
constexpr Row kRows[] = {
    VELMORA_ROW(EmptyPublicKey, "EmptyPublicKey", No, No),
    VELMORA_ROW(TypeConversionToU32, "TypeConversionToU32({})", No, No),
};
static_assert(rows_in_order(kRows));
}  // namespace derive_args

}  // namespace

// Static storage keeps these five spans valid after the call, and no table is copied.
std::span<const Row> SignKeyValidationError::table() noexcept { return sign_key_validation::kRows; }
std::span<const Row> ConfigurationValueError::table() noexcept { return configuration_value::kRows; }
std::span<const Row> AttributeTypeError::table() noexcept { return attribute_type::kRows; }
std::span<const Row> DigestInfoError::table() noexcept { return digest_info::kRows; }
std::span<const Row> DeriveArgsError::table() noexcept { return derive_args::kRows; }

}  // namespace velmora::provider
