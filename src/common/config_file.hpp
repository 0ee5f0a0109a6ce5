#pragma once
// Locating, reading and parsing the configuration file, and the errors of bringing a
// configuration into use.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/key_files.hpp"
#include "config/config_model.hpp"
#include "core/inner_error.hpp"

namespace velmora::common {

class ConfigFileError final : public core::VelmoraInnerError {
public:
    enum class Kind {
        FileNameInvalid,        // the variable's value is not valid text
        FileNotFound,
        IoOtherError,
        PermissionDeniedError,
        IntializationError,     // the runtime could not be created
        Deserialization,
        ParentFilePath,
        Filename,
        LogThreadSpawn,         // the log thread could not be started
        RelativePath,           // the variable names a relative path, which the working directory would decide
    };

    [[nodiscard]] static ConfigFileError file_name_invalid(std::string raw_value);
    [[nodiscard]] static ConfigFileError file_not_found(std::string path);
    [[nodiscard]] static ConfigFileError io_other(std::string path, IoError error);
    [[nodiscard]] static ConfigFileError permission_denied(std::string path);
    [[nodiscard]] static ConfigFileError initialization();
    [[nodiscard]] static ConfigFileError deserialization(std::string message);
    [[nodiscard]] static ConfigFileError parent_file_path(std::string path);
    [[nodiscard]] static ConfigFileError filename(std::string path);
    [[nodiscard]] static ConfigFileError log_thread_spawn();
    [[nodiscard]] static ConfigFileError relative_path(std::string path);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] bool should_track_error_metric() const noexcept override { return false; }
    [[nodiscard]] bool is_retryable() const noexcept override { return false; }
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<ConfigFileError>(*this);
    }

private:
    ConfigFileError(Kind kind, std::string text, std::optional<IoError> io = std::nullopt)
        : kind_(kind), text_(std::move(text)), io_(std::move(io)) {}

    Kind kind_;
    std::string text_;  // the path, message or raw value the variant carries
    std::optional<IoError> io_;
};

// The failure of a provider start as the provider open sees it.
class ConfigurationInitError final : public core::VelmoraInnerError {
public:
    enum class Kind { ConfigInitialization, NoClusterConfiguration, MultipleClusterConfigurations, Unexpected, Provider, Session };

    [[nodiscard]] static ConfigurationInitError config_initialization(ConfigFileError e);
    [[nodiscard]] static ConfigurationInitError no_cluster_configuration();
    [[nodiscard]] static ConfigurationInitError multiple_cluster_configurations();
    [[nodiscard]] static ConfigurationInitError unexpected();
    // Provider and Session carry the provider's or session's error, shown as it is.
    [[nodiscard]] static ConfigurationInitError provider(core::InnerErrorBox e);
    [[nodiscard]] static ConfigurationInitError session(core::InnerErrorBox e);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const ConfigFileError* config_file_error() const noexcept { return config_ ? &*config_ : nullptr; }

    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] const core::Error* source() const noexcept override;
    [[nodiscard]] bool should_track_error_metric() const noexcept override;
    [[nodiscard]] bool is_retryable() const noexcept override;
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<ConfigurationInitError>(*this);
    }

private:
    explicit ConfigurationInitError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::optional<ConfigFileError> config_;
    std::optional<core::InnerErrorBox> inner_;
};

// The parsed configuration; exists only during a provider start.
class SdkConfig {
public:
    // Logs "Initializing SdkConfig"; a reader failure is logged and returned as
    // Deserialization carrying the reader's message.
    [[nodiscard]] static std::expected<SdkConfig, ConfigFileError> create(std::string_view text);

    [[nodiscard]] const config::VelmoraConfig& config() const noexcept { return config_; }
    [[nodiscard]] config::VelmoraConfig& config() noexcept { return config_; }

private:
    explicit SdkConfig(config::VelmoraConfig c) : config_(std::move(c)) {}
    config::VelmoraConfig config_;
};

// /etc/orlinde/velmora/velmora-ksp.cfg, built once per process.
[[nodiscard]] const std::filesystem::path& default_config_path();

// The whole file as text: VELMORA_CONFIG_FILENAME when set and not empty (read with
// secure_getenv; it must be an absolute path), else `default_path`. `read_from`, when
// given, receives the path of the file read.
[[nodiscard]] std::expected<std::string, ConfigFileError> read_config_file(std::filesystem::path default_path,
                                                                         std::filesystem::path* read_from = nullptr);

}  // namespace velmora::common
