#pragma once
// What one cluster entry of the configuration turns into before any HSM is contacted:
// the TLS files it names, the translation of HSM host names into dialled addresses, the
// list of servers to connect and the retry strategy of requests. Every check is local;
// files are read, nothing is dialled.

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "config/address_translation.hpp"
#include "config/config_model.hpp"
#include "config/configuration_error.hpp"
#include "connection/connection_settings.hpp"
#include "connection/hsm_info.hpp"
#include "dispatcher/standard_retry.hpp"

namespace velmora::cluster {

inline constexpr std::string_view kConfigUtilsLogTarget = "velmora_provider::ark1::connection::config_utils";

// Largest certificate or key file read on behalf of the configuration (each file, and
// each entry of the CA directory). PEM credentials are a few KiB; anything near this is
// a wrong path, and reading it whole would only cost memory.
inline constexpr std::size_t kMaxReferencedFileSize = std::size_t{1} << 20;

// The TLS files the cluster entry names, read whole, with the pairing of certificates and
// keys checked and the end-to-end client certificate allowed for TLS client
// authentication. Fails with the first fault, files in the order the entry lists them.
[[nodiscard]] std::expected<connection::TlsFileOptions, config::ConfigurationError> load_tls_file_options(
    const config::ClusterDetails& cluster);

// The whole content of a regular file named by configuration key `key`, at most
// kMaxReferencedFileSize bytes. InvalidConfigurationPath (key, path, reason) otherwise.
[[nodiscard]] std::expected<connection::ByteBuffer, config::ConfigurationError> read_referenced_file(
    std::string_view path, std::string_view key);

// From `proxy_hostnames`, else the deprecated `network_data`, else passthrough; the two
// together are refused. A passthrough translation keeps no map; a mapped target on
// port 0 is refused.
[[nodiscard]] std::expected<config::AddressTranslator, config::ConfigurationError> build_address_translation(
    const config::ClusterDetails& cluster);

// One record for every enabled, distinct (host name text, port) server, first
// occurrences in configuration order. Every entry's host name and port are checked, a
// disabled one's too; port 0 is refused.
[[nodiscard]] std::expected<std::vector<connection::HsmInfo>, config::ConfigurationError> build_server_info_list(
    const std::vector<config::HsmDetails>& servers);

// No strategy for retry mode "off", else the standard one (2 retries, 20 s ceiling).
[[nodiscard]] std::shared_ptr<const dispatcher::RetryStrategy> build_retry_strategy(
    const config::ClusterDetails& cluster);

}  // namespace velmora::cluster
