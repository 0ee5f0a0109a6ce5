/*
 * Locates and reads the configuration text, parses it into an SdkConfig, and defines how failures
 * on that path and later in a provider start are carried and shown. read_config_file chooses the
 * path, has read_whole_file fetch the bytes, and sorts a failure by its errno into a
 * ConfigFileError. SdkConfig::create is a separate step that takes text already in memory and
 * turns a parser failure into a Deserialization error. ConfigurationInitError then wraps either a
 * ConfigFileError or a provider or session error, so a failed start travels as one type.
 */
#include "common/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "config/log_safe.hpp"
#include "platform/file_read.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "utils/format.hpp"
#include "utils/utf16.hpp"

namespace velmora::common {

namespace {

// Log target of read_config_file; SdkConfig::create logs under its own longer target, so a filter
// can tell reading from parsing.
constexpr std::string_view kConfigFileTarget = "velmora_sdk_common::config";
using spdlog::level::level_enum;
using config::log_safe;

// Far larger than any cluster's configuration.
constexpr std::size_t kMaxConfigFileSize = std::size_t{1} << 20;

// The whole file: a regular file within the bound, opened without waiting, so a FIFO
// or a device at the path cannot hang the provider open. The I/O error otherwise.
std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
    using Kind = platform::FileReadError::Kind;
    // AT_FDCWD matters just for a relative path, which would resolve against the working
    // directory; an absolute path ignores it.
    auto read = platform::read_regular_file<std::string>(AT_FDCWD, path.native(), {.max_size = kMaxConfigFileSize});
    if (read) return std::move(*read);
    switch (read.error().kind) {
        // The errno must survive unchanged here, because read_config_file tells a missing file
        // from a denied one by this number alone.
        case Kind::Os: return std::unexpected(IoError(read.error().os_error));
        // The errno values picked for this and the next refusals (EINVAL, EISDIR, EFBIG) lie
        // outside the not-found and permission groups of read_config_file, so they end as
        // IoOtherError with their text kept.
        case Kind::NulInPath: return std::unexpected(IoError(EINVAL, "path contains a NUL byte"));
        case Kind::Directory: return std::unexpected(IoError(EISDIR));
        case Kind::NotRegular: return std::unexpected(IoError(EINVAL, "not a regular file"));
        // No message of its own: it leaves the switch and returns the reader's os_error as it
        // stands, like the Os case.
        case Kind::RefusedMode: break;
        case Kind::TooLarge:
            // The limit is 1 << 20, so the message reads "file is larger than the limit of 1048576
            // bytes".
            return std::unexpected(IoError(EFBIG, fmt::format("file is larger than the limit of {} bytes", kMaxConfigFileSize)));
    }
    return std::unexpected(IoError(read.error().os_error));
}

}  // namespace

// ---- ConfigFileError ----------------------------------------------------------------------

ConfigFileError ConfigFileError::file_name_invalid(std::string raw_value) { return {Kind::FileNameInvalid, std::move(raw_value)}; }
ConfigFileError ConfigFileError::file_not_found(std::string path) { return {Kind::FileNotFound, std::move(path)}; }
// The one factory that fills io_. display() and debug() dereference io_ for this kind without a
// check, so an IoOtherError must not be built any other way; the private constructor confines that
// to this class.
ConfigFileError ConfigFileError::io_other(std::string path, IoError error) {
    return {Kind::IoOtherError, std::move(path), std::move(error)};
}
ConfigFileError ConfigFileError::permission_denied(std::string path) { return {Kind::PermissionDeniedError, std::move(path)}; }
// Carries no text, as does log_thread_spawn; both renderings of these kinds are fixed strings and
// don't look at text_.
ConfigFileError ConfigFileError::initialization() { return {Kind::IntializationError, {}}; }
ConfigFileError ConfigFileError::deserialization(std::string message) { return {Kind::Deserialization, std::move(message)}; }
ConfigFileError ConfigFileError::parent_file_path(std::string path) { return {Kind::ParentFilePath, std::move(path)}; }
ConfigFileError ConfigFileError::filename(std::string path) { return {Kind::Filename, std::move(path)}; }
ConfigFileError ConfigFileError::log_thread_spawn() { return {Kind::LogThreadSpawn, {}}; }
ConfigFileError ConfigFileError::relative_path(std::string path) { return {Kind::RelativePath, std::move(path)}; }

// The switch has no default, so a compiler can warn when a new Kind lacks a case. The empty string
// after it is reached just for a value outside the enum.
std::string ConfigFileError::display() const {
    switch (kind_) {
        case Kind::FileNameInvalid:
            // The value failed the UTF-8 check, so it is rendered through debug_variant as a
            // nested NotUnicode value instead of being printed as a path.
            return fmt::format("Invalid Configuration FileName Error: '{}'", utils::debug_variant("NotUnicode", text_));
        // Paths come from the environment: shown with control characters escaped.
        case Kind::FileNotFound: return fmt::format("Configuration File '{}' not found", log_safe(text_));
        case Kind::IoOtherError:
            return fmt::format("Configuration File '{}' error. Error: '{}'", log_safe(text_), io_->display());
        case Kind::PermissionDeniedError: return fmt::format("Configuration File '{}' Permission error", log_safe(text_));
        case Kind::IntializationError: return "Failed to initialize the Boost.Asio runtime";
        case Kind::Deserialization: return fmt::format("Configuration Deserialization Error: {}", text_);
        case Kind::ParentFilePath:
            return fmt::format("Could not determine parent file path for log_file field {}", log_safe(text_));
        case Kind::Filename: return fmt::format("Could not determine filename for log_file field {}", log_safe(text_));
        case Kind::LogThreadSpawn: return "failed to spawn thread";
        case Kind::RelativePath: return fmt::format("Configuration File '{}' is not an absolute path", log_safe(text_));
    }
    return {};
}

// Names the variant and its fields, where display() gives a sentence. A new Kind needs a case in
// both, or it renders as an empty string.
std::string ConfigFileError::debug() const {
    switch (kind_) {
        case Kind::FileNameInvalid:
            return utils::DebugTuple("FileNameInvalid").field_raw(utils::debug_variant("NotUnicode", text_)).finish();
        case Kind::FileNotFound: return utils::debug_variant("FileNotFound", text_);
        case Kind::IoOtherError: return utils::debug_variant("IoOtherError", text_, *io_);
        case Kind::PermissionDeniedError: return utils::debug_variant("PermissionDeniedError", text_);
        case Kind::IntializationError: return "IntializationError";
        case Kind::Deserialization: return utils::debug_variant("Deserialization", text_);
        case Kind::ParentFilePath: return utils::debug_variant("ParentFilePath", text_);
        case Kind::Filename: return utils::debug_variant("Filename", text_);
        case Kind::LogThreadSpawn: return "LogThreadSpawn";
        case Kind::RelativePath: return utils::debug_variant("RelativePath", text_);
    }
    return {};
}

// ---- ConfigurationInitError -------------------------------------------------------------

ConfigurationInitError ConfigurationInitError::config_initialization(ConfigFileError e) {
    // The payload has to be set before the object leaves: display() and debug() dereference
    // config_ for this kind unchecked, and config_file_error() is non-null for this kind alone.
    ConfigurationInitError out(Kind::ConfigInitialization);
    out.config_ = std::move(e);
    return out;
}
ConfigurationInitError ConfigurationInitError::no_cluster_configuration() { return ConfigurationInitError(Kind::NoClusterConfiguration); }
ConfigurationInitError ConfigurationInitError::multiple_cluster_configurations() {
    return ConfigurationInitError(Kind::MultipleClusterConfigurations);
}
ConfigurationInitError ConfigurationInitError::unexpected() { return ConfigurationInitError(Kind::Unexpected); }
// Provider and Session are the two kinds that fill inner_. source(), should_track_error_metric()
// and is_retryable() test for that payload and not for the kind, so a new kind that sets inner_
// joins them without further change.
ConfigurationInitError ConfigurationInitError::provider(core::InnerErrorBox e) {
    ConfigurationInitError out(Kind::Provider);
    out.inner_ = std::move(e);
    return out;
}
ConfigurationInitError ConfigurationInitError::session(core::InnerErrorBox e) {
    ConfigurationInitError out(Kind::Session);
    out.inner_ = std::move(e);
    return out;
}

std::string ConfigurationInitError::display() const {
    switch (kind_) {
        case Kind::ConfigInitialization: return fmt::format("Failed to initializing configuration: {}", config_->display());
        case Kind::NoClusterConfiguration: return "No Cluster configuration present in configuration file";
        case Kind::MultipleClusterConfigurations: return "Multiple Cluster configurations present in configuration file";
        case Kind::Unexpected: return "Unexpected Initialization Error";
        case Kind::Provider:
        // The first dereference opens the optional, the arrow then goes through the box. No prefix
        // is added, so a provider and a session failure with the same inner error read alike here;
        // debug() keeps them apart by variant name.
        case Kind::Session: return (*inner_)->display();
    }
    return {};
}

std::string ConfigurationInitError::debug() const {
    switch (kind_) {
        case Kind::ConfigInitialization: return utils::debug_variant("ConfigInitialization", *config_);
        case Kind::NoClusterConfiguration: return "NoClusterConfiguration";
        case Kind::MultipleClusterConfigurations: return "MultipleClusterConfigurations";
        case Kind::Unexpected: return "Unexpected";
        case Kind::Provider: return utils::DebugTuple("Provider").field_raw((*inner_)->debug()).finish();
        case Kind::Session: return utils::DebugTuple("Session").field_raw((*inner_)->debug()).finish();
    }
    return {};
}

// A wrapped ConfigFileError is not reported as a source; callers reach it through
// config_file_error(). The pointer comes from the box held here, so it should not be used after
// this object is gone.
const core::Error* ConfigurationInitError::source() const noexcept {
    if (inner_) return &inner_->get();
    return nullptr;
}

// Without an inner error the answer is false, here and in is_retryable(), which agrees with
// ConfigFileError answering false to both. With one, the inner error decides.
bool ConfigurationInitError::should_track_error_metric() const noexcept {
    return inner_ && (*inner_)->should_track_error_metric();
}

bool ConfigurationInitError::is_retryable() const noexcept { return inner_ && (*inner_)->is_retryable(); }

// ---- loading --------------------------------------------------------------------------------

std::expected<SdkConfig, ConfigFileError> SdkConfig::create(std::string_view text) {
    platform::log(level_enum::debug, "velmora_sdk_common::config::sdk_config", "Initializing SdkConfig");
    auto parsed = config::VelmoraConfig::from_json(text);
    if (!parsed) {
        platform::log(level_enum::err, "velmora_sdk_common::config::sdk_config", "Error deserializing Json config: {}",
                      log_safe(parsed.error().display()));
        // The error keeps the parser's message as text, since the parser's own error object ends
        // with this call.
        return std::unexpected(ConfigFileError::deserialization(parsed.error().display()));
    }
    // The constructor is private, so holding an SdkConfig implies that its text was parsed
    // successfully.
    return SdkConfig(std::move(*parsed));
}

// The static is built on the first call, which the language makes safe between threads, and the
// reference stays valid until static destruction. read_config_file takes its path by value, so
// passing this one copies it.
const std::filesystem::path& default_config_path() {
    static const std::filesystem::path path = std::filesystem::path(platform::kConfigDirectory) / platform::kConfigFileName;
    return path;
}

std::expected<std::string, ConfigFileError> read_config_file(std::filesystem::path default_path,
                                                             std::filesystem::path* read_from) {
    const std::string var(platform::kConfigFileEnvVar);
    // Starts from the default and is replaced only once the variable's value has passed both
    // checks below.
    std::filesystem::path path = std::move(default_path);
    // secure_getenv: a set-user-id host must not take its configuration from the caller.
    if (const char* value = ::secure_getenv(var.c_str()); value != nullptr && *value != '\0') {
        // A value that is set but unusable ends the call; it does not fall back to the default. So
        // "" keeps default_path, "/tmp/a.cfg" replaces it, and "a.cfg" yields RelativePath.
        // Encoding is checked first because the later steps log the value as text.
        if (!utils::is_valid_utf8(value)) return std::unexpected(ConfigFileError::file_name_invalid(value));
        if (!std::filesystem::path(value).is_absolute()) {
            platform::log(level_enum::err, kConfigFileTarget, "{} must name an absolute path, not {}", var, log_safe(value));
            return std::unexpected(ConfigFileError::relative_path(value));
        }
        platform::log(level_enum::debug, kConfigFileTarget, "{} is set. Looking for configuration file from {}", var, log_safe(value));
        path = value;
    }
    const std::string shown = path.string();
    platform::log(level_enum::debug, kConfigFileTarget, "Reading configuration from {}", log_safe(shown));

    auto text = read_whole_file(path);
    // Code 0 matches neither errno group below, so text in a wrong encoding ends as IoOtherError
    // with this message.
    if (text && !utils::is_valid_utf8(*text)) text = std::unexpected(IoError(0, "stream did not contain valid UTF-8"));
    if (text) {
        // Written on success alone; after a failure the caller's path is untouched.
        if (read_from != nullptr) *read_from = std::move(path);
        return std::move(*text);
    }

    IoError io = std::move(text.error());
    // Taken out now because io itself is moved into the returned error at the end.
    const int err = io.os_error();
    // ENOTDIR arises when a component in the middle of the path is a file, as in
    // "/etc/passwd/x.cfg"; nothing can exist there, so it counts as not found.
    if (err == ENOENT || err == ENOTDIR) {
        platform::log(level_enum::err, kConfigFileTarget, "Config file, {}, was not found!", log_safe(shown));
        return std::unexpected(ConfigFileError::file_not_found(shown));
    }
    if (err == EACCES || err == EPERM) {
        platform::log(level_enum::err, kConfigFileTarget, "Permission denied while reading, {}!", log_safe(shown));
        return std::unexpected(ConfigFileError::permission_denied(shown));
    }
    // Whatever is left lands here, such as a directory, an oversized file or bad encoding. The
    // message is logged before io is moved away on the next line.
    platform::log(level_enum::err, kConfigFileTarget, "An error occurred while reading the config file, {}", io.display());
    return std::unexpected(ConfigFileError::io_other(shown, std::move(io)));
}

}  // namespace velmora::common
