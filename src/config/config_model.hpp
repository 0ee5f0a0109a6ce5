#pragma once
// The configuration model: one JSON document listing the HSM clusters, a few global
// options and the logging settings. Every optional key is kept as "not set"; the
// consumers apply the defaults (the kDefault* constants and the *_or_default helpers).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_error.hpp"
#include "config/log_details.hpp"

namespace velmora::config {

enum class RetryMode : std::uint8_t { Off, Standard };
enum class ProxyType : std::uint8_t { Passthrough, Strict, Loose };

// "off"/"standard" and "passthrough"/"strict"/"loose".
[[nodiscard]] std::string_view retry_mode_name(RetryMode mode) noexcept;
[[nodiscard]] std::string_view proxy_type_name(ProxyType type) noexcept;

// Ordered string map; a repeated key in the file keeps the later value.
using StringMap = std::vector<std::pair<std::string, std::string>>;

struct HsmDetails {
    std::string hostname;
    std::uint16_t port = 0;
    bool enable = false;

    bool operator==(const HsmDetails&) const = default;
    // {"hostname":..,"port":..,"enable":..}; fails only on text that is not UTF-8.
    [[nodiscard]] std::expected<std::string, ConfigError> to_json() const;
};

struct RetryDetails {
    RetryMode mode = RetryMode::Standard;
    bool operator==(const RetryDetails&) const = default;
};

struct Retries {
    std::optional<RetryDetails> default_policy;  // key "default"
    bool operator==(const Retries&) const = default;
};

struct OldNetworkData {
    std::string translation_type;
    StringMap address_map;
    bool operator==(const OldNetworkData&) const = default;
};

struct ProxyEntry {
    std::string hsm_hostname;
    std::string proxy_hostname;
    bool operator==(const ProxyEntry&) const = default;
};

struct ProxyHostnames {
    ProxyType proxy_type = ProxyType::Passthrough;
    std::vector<ProxyEntry> proxy_map;
    bool operator==(const ProxyHostnames&) const = default;
};

inline constexpr bool kDefaultValidateKeyAtInit = true;
inline constexpr std::uint64_t kDefaultClientExecutionTimeoutSeconds = 20;
inline constexpr std::uint32_t kDefaultInitialConnectionMaxRetries = 5;
// The largest values the cluster set-up accepts. A request limit of an hour and a hundred
// retries of the first connection (each waiting at most 10 seconds) are beyond any real
// cluster; more would only hold every other open provider back for years.
inline constexpr std::uint64_t kMaxClientExecutionTimeoutSeconds = 3600;
inline constexpr std::uint32_t kMaxInitialConnectionMaxRetries = 100;

struct Options {
    std::optional<std::string> cluster_info_file;
    std::optional<bool> disable_key_availability_check;
    std::optional<bool> validate_key_at_init;
    std::optional<bool> use_static_object_handle;
    std::optional<std::uint64_t> client_execution_timeout_in_seconds;
    std::optional<bool> check_key_availability_at_creation;
    std::optional<bool> triple_des_key_reuse;
    std::optional<bool> ecdh_without_kdf;
    std::optional<bool> clear_key_extraction;
    std::optional<bool> certificate_storage;
    std::optional<bool> legacy_compatibility_mode;
    std::optional<bool> disable_basic_constraints_validation;
    std::optional<bool> disable_ca_key_size_validation;
    std::optional<bool> enable_ecdsa_with_weak_hash;  // three states kept apart
    std::optional<bool> ecdh_digest_kdf;
    std::optional<StringMap> pkcs_aes_key_wrap_mapping;
    std::optional<bool> ephemeral_software_keys_for_tls;
    std::optional<bool> standalone_mode_for_tls;
    std::optional<std::uint32_t> initial_connection_max_retries;

    bool operator==(const Options&) const = default;

    [[nodiscard]] bool validate_key_at_init_or_default() const {
        return validate_key_at_init.value_or(kDefaultValidateKeyAtInit);
    }
    [[nodiscard]] std::uint64_t client_execution_timeout_or_default() const {
        return client_execution_timeout_in_seconds.value_or(kDefaultClientExecutionTimeoutSeconds);
    }
    [[nodiscard]] std::uint32_t initial_connection_max_retries_or_default() const {
        return initial_connection_max_retries.value_or(kDefaultInitialConnectionMaxRetries);
    }
    [[nodiscard]] bool legacy_compatibility_mode_or_default() const { return legacy_compatibility_mode.value_or(false); }
};

struct ClusterDetails {
    std::optional<std::string> client_cert_path;
    std::optional<std::string> ca_cert_path;
    std::optional<std::string> client_key_path;
    std::optional<std::string> client_cert_hsm_tls_path;
    std::optional<std::string> client_key_hsm_tls_path;
    std::string hsm_ca_file;
    std::optional<std::string> cluster_id;
    std::vector<HsmDetails> servers;
    std::optional<Options> options;
    std::optional<Retries> retries;
    std::optional<OldNetworkData> network_data;
    std::optional<ProxyHostnames> proxy_hostnames;

    bool operator==(const ClusterDetails&) const = default;
};

// The standard retry policy of HSM requests.
struct StandardRetrySettings {
    std::chrono::seconds max_retry_duration{20};
    std::uint32_t max_retry_count = 2;
    bool operator==(const StandardRetrySettings&) const = default;
};

// The retry policy a cluster's `retries` selects: none for mode "off", else the
// standard policy (also when `retries` or its `default` is not set).
[[nodiscard]] std::optional<StandardRetrySettings> retry_policy(const std::optional<Retries>& retries);

struct VelmoraCluster {
    std::string type;
    ClusterDetails cluster;

    bool operator==(const VelmoraCluster&) const = default;
    // Compact JSON, keys in declaration order, unset keys of ClusterDetails and
    // Options omitted, "default" of Retries written as null when not set.
    [[nodiscard]] std::expected<std::string, ConfigError> to_json() const;
};

struct GlobalOptions {
    std::optional<bool> validate_cluster_connection_at_init;
    bool operator==(const GlobalOptions&) const = default;
};

struct VelmoraConfig {
    std::vector<VelmoraCluster> clusters;
    std::optional<GlobalOptions> options;
    std::optional<LogDetails> logging;

    bool operator==(const VelmoraConfig&) const = default;

    // The whole configuration, or the reader's message (with its position).
    [[nodiscard]] static std::expected<VelmoraConfig, ConfigError> from_json(std::string_view text);
};

}  // namespace velmora::config
