#include "config/configuration_error.hpp"

#include "core/error_payload.hpp"

namespace velmora::config {
namespace {

using core::payload;

namespace configuration_rows {
using Kind = ConfigurationErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(InvalidConfigurationType, "Provided configuration type is invalid: {}", No, No),
    VELMORA_ROW(JsonParseError, "Failed to read JSON map", No, No),
    VELMORA_ROW(MissingConfigurationKey, "Configuration key {} not found.", No, No),
    VELMORA_ROW(InvalidConfigurationValue, "Config key {} has invalid value {}", No, No),
    VELMORA_ROW(InvalidConfigurationPath, "Could not read configuration-referenced file {} at location {}: {}", No, No),
    VELMORA_ROW(MissingExtendedKeyUsage, "{} is not available when extended key usage extension is set as critcal", No,
                No),
    VELMORA_ROW(InitializationError, "{}", No, Payload),
};
static_assert(core::rows_complete<Kind::InitializationError>(kRows));
}  // namespace configuration_rows

}  // namespace

std::span<const core::Row> ConfigurationError::table() noexcept { return configuration_rows::kRows; }

ConfigurationError ConfigurationError::invalid_type(std::string text) {
    return ConfigurationError(Kind::InvalidConfigurationType, payload(std::move(text)));
}

ConfigurationError ConfigurationError::json_parse() { return ConfigurationError(Kind::JsonParseError); }

ConfigurationError ConfigurationError::missing_key(std::string key) {
    return ConfigurationError(Kind::MissingConfigurationKey, payload(std::move(key)));
}

ConfigurationError ConfigurationError::invalid_value(std::string key, std::string value) {
    return ConfigurationError(Kind::InvalidConfigurationValue, payload(std::move(key), std::move(value)));
}

ConfigurationError ConfigurationError::invalid_path(std::string key, std::string path, std::string reason) {
    return ConfigurationError(Kind::InvalidConfigurationPath,
                              payload(std::move(key), std::move(path), std::move(reason)));
}

ConfigurationError ConfigurationError::missing_extended_key_usage(std::string usage) {
    return ConfigurationError(Kind::MissingExtendedKeyUsage, payload(std::move(usage)));
}

ConfigurationError ConfigurationError::initialization(core::InnerErrorBox inner) {
    return ConfigurationError(Kind::InitializationError, payload(std::move(inner)));
}

}  // namespace velmora::config
