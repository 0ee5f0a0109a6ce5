/*
 * Turns one parsed cluster entry into the values a connection pool is built from, or into the
 * first ConfigurationError met. File bytes flow through one chain: read_whole_file applies the
 * size limit and turns a failure into text, read_file_for_key and read_ca_directory attach the
 * configuration key or entry name to that text, and load_tls_file_options judges the collected
 * results. Both sources of the address translation go through checked_entry, so a host name and
 * its target meet the same rules whichever field supplied them. The exported functions keep no
 * state between calls and do not depend on one another's order.
 */
#include "cluster/config_utils.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "platform/log.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "tls/certificate_checks.hpp"
#include "utils/utf16.hpp"

namespace velmora::cluster {
namespace {

using config::ConfigurationError;
using connection::ByteBuffer;
using secret_alloc::SecretVec;

constexpr std::string_view kTarget = kConfigUtilsLogTarget;

// The format string is checked against the arguments at compile time, so call sites must pass
// literals or constexpr strings.
template <class... Args>
void log_config(platform::LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    platform::log(level, kTarget, format, std::forward<Args>(args)...);
}

std::string os_error_text(int code) { return std::system_category().message(code); }

// Why a referenced file cannot be used, as the configuration error states it.
std::string reason_of(const platform::FileReadError& error) {
    using Kind = platform::FileReadError::Kind;
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a Kind is added. Os and the fallback after the switch take their text from os_error;
    // the other cases carry their own.
    switch (error.kind) {
        case Kind::Os: return os_error_text(error.os_error);
        case Kind::NulInPath: return "path contains a NUL byte";
        // Reported with the system's text for EISDIR, so it reads like the error a plain read of a
        // directory would give.
        case Kind::Directory: return os_error_text(EISDIR);
        case Kind::NotRegular: return "not a regular file";
        case Kind::RefusedMode: return "group or others may access it";
        case Kind::TooLarge:
            return fmt::format("file is larger than the limit of {} bytes", kMaxReferencedFileSize);
    }
    // Reached only when `kind` holds none of the listed values; it keeps the function from running
    // off its end without a result.
    return os_error_text(error.os_error);
}

// Reads the whole regular file `name` (relative to `dir_fd`) into a plain byte vector or
// secret storage; on failure, the reason.
template <class Buffer>
std::expected<Buffer, std::string> read_whole_file(int dir_fd, std::string_view name) {
    // The caller's choice of Buffer decides where the bytes land: private keys are read straight
    // into SecretVec, so this file makes no plain copy of them on the way.
    auto content = platform::read_regular_file<Buffer>(dir_fd, name, {.max_size = kMaxReferencedFileSize});
    if (!content) return std::unexpected(reason_of(content.error()));
    // The platform's result has another error type than this function's, so the value is moved
    // into a new expected rather than the whole result returned.
    return std::move(*content);
}

// `key` is the configuration field that named the path and serves the error alone. AT_FDCWD makes
// a relative path count from the process's working directory, not from where the configuration
// file lies.
template <class Buffer>
std::expected<Buffer, ConfigurationError> read_file_for_key(std::string_view path, std::string_view key) {
    auto content = read_whole_file<Buffer>(AT_FDCWD, path);
    if (!content) {
        return std::unexpected(
            ConfigurationError::invalid_path(std::string(key), std::string(path), std::move(content.error())));
    }
    return std::move(*content);
}

// Every entry of the directory, whole, in the order the listing yields them; an entry that
// is not UTF-8 text fails. The reason of a failed entry names the entry, since the error
// itself names only the directory.
std::expected<std::vector<ByteBuffer>, std::string> read_ca_directory(const std::string& path) {
    // c_str() ends at the first NUL, so without this check a path of "certs", NUL, "x" would
    // quietly open "certs".
    if (path.find('\0') != std::string::npos) return std::unexpected(std::string("path contains a NUL byte"));
    // O_DIRECTORY makes the open fail at once on anything but a directory, and O_CLOEXEC keeps the
    // descriptor out of programs the process later executes.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(os_error_text(errno));
    // fdopendir takes the descriptor over only when it succeeds. On failure `fd` still owns and
    // closes it; on success it must be released, or the descriptor would be closed twice, once by
    // closedir and once by `fd`.
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return std::unexpected(os_error_text(errno));
    (void)fd.release();  // the stream owns it now
    // Closes the stream, and with it the descriptor, on every return below, the failures inside
    // the loop included.
    const std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, ::closedir);

    std::vector<ByteBuffer> out;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on every round because the file reads of the previous round may have left
        // a value in it.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(os_error_text(errno));
            break;
        }
        const std::string name(entry->d_name);
        // These two are directories and would fail the read below. Nothing else is skipped: hidden
        // files are read like the others, and one entry that cannot be read fails the whole
        // directory.
        if (name == "." || name == "..") continue;
        // Opening relative to the stream's own descriptor ties each read to the directory that was
        // listed, even if the path is renamed or replaced during the loop.
        auto content = read_whole_file<ByteBuffer>(::dirfd(dir), name);
        if (!content) return std::unexpected(fmt::format("{}: {}", name, content.error()));
        // Only text can hold PEM certificates; anything else is a mistake of the deployment.
        if (!utils::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(content->data()), content->size()))) {
            return std::unexpected(fmt::format("{}: stream did not contain valid UTF-8", name));
        }
        out.push_back(std::move(*content));
    }
    // An empty directory is no error here: it gives an empty list.
    return out;
}

// A certificate file and its key file must be configured together.
enum class Pairing { Both, Neither, CertificateOnly, KeyOnly };

// Judges presence alone: a file that was read but holds no bytes still counts as given.
Pairing pairing_of(const std::optional<ByteBuffer>& certificate, const std::optional<SecretVec>& key) {
    if (certificate && key) return Pairing::Both;
    if (certificate) return Pairing::CertificateOnly;
    if (key) return Pairing::KeyOnly;
    return Pairing::Neither;
}

// The end-to-end session presents this certificate as a TLS client: a critical extended
// key usage extension that leaves out client authentication would have it refused.
std::expected<void, ConfigurationError> check_client_auth_usage(const ByteBuffer& certificate) {
    // The view borrows the certificate's bytes, so the buffer must not be moved away before the
    // check is done.
    const std::string_view pem(reinterpret_cast<const char*>(certificate.data()), certificate.size());
    auto usage = tls::client_certificate_usage(pem);
    if (!usage) return std::unexpected(ConfigurationError::initialization(tls::CertificateInnerError(std::move(usage.error()))));
    // Both conditions have to hold for a refusal. An extension that leaves out client
    // authentication but is not marked critical passes.
    if (usage->extension_critical && !usage->allows_tls_client()) {
        return std::unexpected(ConfigurationError::missing_extended_key_usage("ClientAuth"));
    }
    return {};
}

// Keeps three outcomes apart: an empty optional means no path was configured, a filled one holds
// the content, and an error means a configured path could not be read. An unreadable file is thus
// not mistaken for an absent setting.
template <class Buffer>
std::expected<std::optional<Buffer>, ConfigurationError> read_optional(const std::optional<std::string>& path,
                                                                       std::string_view key) {
    if (!path) return std::optional<Buffer>();
    auto content = read_file_for_key<Buffer>(*path, key);
    if (!content) return std::unexpected(std::move(content.error()));
    return std::optional<Buffer>(std::move(*content));
}

// Checks one mapping (host name key, target) and adds it; a later key replaces an earlier one.
std::expected<void, ConfigurationError> checked_entry(
    std::map<std::string, config::TranslatedAddress>& map, const std::string& host_key, std::string_view invalid_key_name,
    const std::string& target) {
    // The two failures blame different things. A bad host name is reported as the value of
    // `invalid_key_name`, while a bad target is reported under the host name it belongs to: host
    // "hsm1" with target "proxy:0" gives invalid_value("hsm1", "proxy:0").
    if (!config::is_valid_hostname(host_key)) {
        return std::unexpected(ConfigurationError::invalid_value(std::string(invalid_key_name), host_key));
    }
    auto address = config::parse_host_port(target);
    // Nothing can be dialled on port 0.
    if (!address || address->port == std::uint16_t{0}) {
        return std::unexpected(ConfigurationError::invalid_value(host_key, target));
    }
    map.insert_or_assign(host_key, std::move(*address));
    return {};
}

}  // namespace

std::expected<ByteBuffer, ConfigurationError> read_referenced_file(std::string_view path, std::string_view key) {
    return read_file_for_key<ByteBuffer>(path, key);
}

std::expected<connection::TlsFileOptions, ConfigurationError> load_tls_file_options(
    const config::ClusterDetails& cluster) {
    connection::TlsFileOptions out;
    out.hsm_ca_file = cluster.hsm_ca_file;
    // Without an options block the defaults of TlsFileOptions stand; within one, a switch left
    // unset counts as false, so validation is turned off only by an explicit true.
    if (cluster.options) {
        out.disable_basic_constraints_validation = cluster.options->disable_basic_constraints_validation.value_or(false);
        out.disable_ca_key_size_validation = cluster.options->disable_ca_key_size_validation.value_or(false);
    }

    if (cluster.ca_cert_path) {
        auto certificates = read_ca_directory(*cluster.ca_cert_path);
        if (!certificates) {
            return std::unexpected(
                ConfigurationError::invalid_path("ca_cert_path", *cluster.ca_cert_path, std::move(certificates.error())));
        }
        out.ca_certificates = std::move(*certificates);
    }

    // Every file is read before any pairing is judged.
    auto client_cert = read_optional<ByteBuffer>(cluster.client_cert_path, "client_cert_path");
    // The outer expected is settled here, which is what allows the single dereference in the
    // switches below. A second dereference reaches the bytes and is valid only under
    // Pairing::Both.
    if (!client_cert) return std::unexpected(std::move(client_cert.error()));
    auto client_key = read_optional<SecretVec>(cluster.client_key_path, "client_key_path");
    if (!client_key) return std::unexpected(std::move(client_key.error()));
    auto e2e_cert = read_optional<ByteBuffer>(cluster.client_cert_hsm_tls_path, "client_cert_hsm_tls_path");
    if (!e2e_cert) return std::unexpected(std::move(e2e_cert.error()));
    auto e2e_key = read_optional<SecretVec>(cluster.client_key_hsm_tls_path, "client_key_hsm_tls_path");
    if (!e2e_key) return std::unexpected(std::move(e2e_key.error()));

    // Neither is accepted and leaves the option unset. A half pair fails, and the error names the
    // missing field rather than the one that was given.
    switch (pairing_of(*client_cert, *client_key)) {
        case Pairing::CertificateOnly:
            log_config(spdlog::level::err, "Client certificate was provided but the associated private key was not provided.");
            return std::unexpected(ConfigurationError::missing_key("client_key_path"));
        case Pairing::KeyOnly:
            log_config(spdlog::level::err, "Client private key was provided but the associated certificate was not provided.");
            return std::unexpected(ConfigurationError::missing_key("client_cert_path"));
        case Pairing::Both:
            out.client_cert_and_key =
                connection::CertificateAndKey::decoded(std::move(**client_cert), std::move(**client_key));
            break;
        case Pairing::Neither: break;
    }

    switch (pairing_of(*e2e_cert, *e2e_key)) {
        case Pairing::CertificateOnly:
            return std::unexpected(ConfigurationError::missing_key("client_key_hsm_tls_path"));
        case Pairing::KeyOnly:
            return std::unexpected(ConfigurationError::missing_key("client_cert_hsm_tls_path"));
        case Pairing::Both:
            // Has to run before the move below, which empties the certificate buffer. This check
            // applies to the end-to-end pair alone; the other client certificate is taken without
            // it.
            if (auto checked = check_client_auth_usage(**e2e_cert); !checked) {
                return std::unexpected(std::move(checked.error()));
            }
            out.hsm_tls_client_cert_and_key =
                connection::CertificateAndKey::decoded(std::move(**e2e_cert), std::move(**e2e_key));
            break;
        case Pairing::Neither: break;
    }
    return out;
}

std::expected<config::AddressTranslator, ConfigurationError> build_address_translation(
    const config::ClusterDetails& cluster) {
    // Tested first, so the conflict is reported even when one of the two fields would be invalid
    // by itself.
    if (cluster.proxy_hostnames && cluster.network_data) {
        return std::unexpected(ConfigurationError::invalid_type(fmt::format(
            "The fields {} and {} can not be present together in configuration.", "network_data", "proxy_hostnames")));
    }
    std::map<std::string, config::TranslatedAddress> map;
    if (cluster.proxy_hostnames) {
        const config::ProxyType mode = cluster.proxy_hostnames->proxy_type;
        // Returns before the map is looked at, so entries listed beside a passthrough type are
        // neither checked nor reported.
        if (mode == config::ProxyType::Passthrough) return config::AddressTranslator::passthrough();
        for (const config::ProxyEntry& entry : cluster.proxy_hostnames->proxy_map) {
            if (auto ok = checked_entry(map, entry.hsm_hostname, "hsm_hostname", entry.proxy_hostname); !ok) {
                return std::unexpected(std::move(ok.error()));
            }
        }
        return config::AddressTranslator(std::move(map), mode);
    }
    if (cluster.network_data) {
        log_config(spdlog::level::info,
                   "The field network_data is deprecated. Please use {} to provide proxy hostnames mapping information.",
                   "proxy_hostnames");
        // Here the type is still text and may be unknown, unlike the one in proxy_hostnames, which
        // arrives as an enumerator.
        auto mode = config::parse_proxy_type(cluster.network_data->translation_type);
        if (!mode) return std::unexpected(ConfigurationError::invalid_type(mode.error().display()));
        if (*mode == config::ProxyType::Passthrough) return config::AddressTranslator::passthrough();
        for (const auto& [key, value] : cluster.network_data->address_map) {
            if (auto ok = checked_entry(map, key, "", value); !ok) return std::unexpected(std::move(ok.error()));
        }
        return config::AddressTranslator(std::move(map), *mode);
    }
    return config::AddressTranslator::passthrough();
}

std::expected<std::vector<connection::HsmInfo>, ConfigurationError> build_server_info_list(
    const std::vector<config::HsmDetails>& servers) {
    // Only a list without entries fails here. If all servers are disabled the result is an empty
    // list, which ConnectionPool::create then refuses with not_enough_hsm.
    if (servers.empty()) {
        auto error = ConfigurationError::invalid_value("servers", "[]");
        log_config(spdlog::level::err, "Invalid configuration. Error: {}", error.debug());
        return std::unexpected(std::move(error));
    }

    // Distinct configured texts stay distinct here; the pool, which compares host names
    // without regard to case, makes one member of names that differ only in case.
    std::set<std::pair<std::string, std::uint16_t>> server_info_map;
    std::vector<connection::HsmInfo> list;
    for (const config::HsmDetails& server : servers) {
        // The level is tested first so that servers are not serialised to JSON when the line would
        // be dropped.
        if (platform::log_enabled(spdlog::level::debug)) {
            auto json = server.to_json();
            log_config(spdlog::level::debug, "server_info_map: {}", json ? *json : std::string("Serialization Error!"));
        }
        if (!config::check_server_hostname(server.hostname)) {
            return std::unexpected(ConfigurationError::invalid_value("hostname", server.hostname));
        }
        if (server.port == 0) return std::unexpected(ConfigurationError::invalid_value("port", "0"));
        if (!server.enable) {
            log_config(spdlog::level::trace, "Skipping connection initialization for disabled server with address {}",
                       server.hostname);
            continue;
        }
        log_config(spdlog::level::trace, "Found server with address: {}", server.hostname);
        // Entries for "h1" on ports 2223, 2224 and 2223 give two records, and the third is skipped
        // with a warning. Disabled entries never enter the set, so a disabled entry does not
        // suppress an enabled one with the same address.
        if (!server_info_map.emplace(server.hostname, server.port).second) {
            log_config(spdlog::level::warn, "Duplicate addresses found in config. Please remove duplicate HSMs from the config.");
            continue;
        }
        list.emplace_back(server.hostname, server.port, std::uint8_t{1});
    }
    return list;
}

std::shared_ptr<const dispatcher::RetryStrategy> build_retry_strategy(const config::ClusterDetails& cluster) {
    // "Off" is expressed as a null pointer, so whoever holds the result has to test it before use.
    const auto settings = config::retry_policy(cluster.retries);
    if (!settings) return nullptr;
    return std::make_shared<dispatcher::StandardRetry>(settings->max_retry_duration, settings->max_retry_count);
}

}  // namespace velmora::cluster
