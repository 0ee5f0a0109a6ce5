#pragma once
// The error of checking a cluster's configuration and of building the cluster provider
// from it. Every variant is a fault of the configuration and does not heal by retrying;
// only an initialisation failure answers the retry question through the error it carries.

#include <cstdint>
#include <span>
#include <string>

#include "core/error_catalog.hpp"

namespace velmora::config {

enum class ConfigurationErrorKind : std::uint8_t {
    InvalidConfigurationType,   // text
    JsonParseError,             // none
    MissingConfigurationKey,    // key name
    InvalidConfigurationValue,  // key name, value
    InvalidConfigurationPath,   // key name, path, reason
    MissingExtendedKeyUsage,    // usage name
    InitializationError,        // inner error
};

class ConfigurationError final : public core::CatalogError<ConfigurationError, ConfigurationErrorKind> {
public:
    using CatalogError::CatalogError;

    [[nodiscard]] static ConfigurationError invalid_type(std::string text);
    [[nodiscard]] static ConfigurationError json_parse();
    [[nodiscard]] static ConfigurationError missing_key(std::string key);
    [[nodiscard]] static ConfigurationError invalid_value(std::string key, std::string value);
    [[nodiscard]] static ConfigurationError invalid_path(std::string key, std::string path, std::string reason);
    [[nodiscard]] static ConfigurationError missing_extended_key_usage(std::string usage);
    [[nodiscard]] static ConfigurationError initialization(core::InnerErrorBox inner);

    [[nodiscard]] static std::span<const core::Row> table() noexcept;
};

}  // namespace velmora::config
