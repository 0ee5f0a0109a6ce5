#pragma once
// The cluster provider: what one cluster entry of the configuration becomes once its
// HSMs are connected. It owns the connection pool, the load balancer and the state
// updater; sessions hold it weakly and take from it their HSM connections, the allowed
// features, the retry strategy and the option flags, all fixed when it is built.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/retry.hpp"
#include "async/rwlock.hpp"
#include "provider/availability_refreshes.hpp"
#include "cluster/client_data.hpp"
#include "cluster/connection_pool.hpp"
#include "cluster/load_balancer.hpp"
#include "cluster/state_updater.hpp"
#include "config/config_model.hpp"
#include "config/configuration_error.hpp"
#include "connection/connection_settings.hpp"
#include "connection/hsm_connection.hpp"
#include "connection/mitigation_tracker.hpp"
#include "core/client_info.hpp"
#include "core/error_catalog.hpp"
#include "core/session_errors.hpp"
#include "dispatcher/standard_retry.hpp"
#include "provider/operation_tracker.hpp"
#include "provider/session_errors.hpp"

namespace velmora::provider {

inline constexpr std::string_view kArk1ConnectionLogTarget = "velmora_provider::ark1::connection";
inline constexpr std::string_view kInitialConnectionPoolOperation = "initial_connection_pool";
// No attempt of the first pool starts later than this after the first one: the open that
// makes it holds every other open back. The default retries end well before it.
inline constexpr std::chrono::minutes kInitialConnectionDeadline{10};

// The per-cluster switches, defaults applied once: a missing key, a null one and a
// missing options object all give the default.
struct ClusterOptionFlags {
    bool disable_key_availability_check = false;
    bool check_key_availability_at_creation = false;
    bool validate_key_at_init = true;
    bool use_static_object_handle = false;
    // The negation of `clear_key_extraction`.
    bool clear_key_extraction_denied = true;
    bool triple_des_key_reuse = false;
    bool ecdh_without_kdf = false;
    bool ecdh_digest_kdf = false;
    bool certificate_storage = false;
    // Unset: allowed when an HSM answered and granted it. The fallback feature set,
    // used when none answered, never grants it.
    bool enable_ecdsa_with_weak_hash = false;

    bool operator==(const ClusterOptionFlags&) const = default;
};

[[nodiscard]] ClusterOptionFlags read_option_flags(const std::optional<config::Options>& options,
                                                   const cluster::ClientData& client_data);

// 0, and more than kMaxClientExecutionTimeoutSeconds, are refused as
// InvalidConfigurationValue("client_execution_timeout_in_seconds", the number).
[[nodiscard]] std::expected<void, config::ConfigurationError> check_client_execution_timeout(std::uint64_t seconds);
// More than kMaxInitialConnectionMaxRetries is refused as
// InvalidConfigurationValue("initial_connection_max_retries", the number).
[[nodiscard]] std::expected<void, config::ConfigurationError> check_initial_connection_max_retries(std::uint32_t retries);

// The entry as compact JSON, or "Serialization Error!" when it cannot be written.
[[nodiscard]] std::string cluster_configuration_text(const config::VelmoraCluster& entry);

// OpenSSL refused to initialise; carries the thread's OpenSSL error queue as text.
VELMORA_CATALOG_ERROR(OpensslInitError, InitFailed);
[[nodiscard]] OpensslInitError openssl_init_error();

struct ProviderSessionIdGenerator {
    std::atomic<std::uint64_t> counter{1};
    // The first id is 1; ids are never reused.
    std::uint64_t next() noexcept { return counter.fetch_add(1, std::memory_order_relaxed); }
};

// A session key the provider tracks by handle: the session that made it, and the tracker
// its requests and its repair share.
struct TrackedSessionKey {
    core::ProviderSessionId session;
    std::shared_ptr<OperationTracker> tracker = std::make_shared<OperationTracker>();
};
struct TrackedSessionKeys {
    async::RwLock lock;
    std::unordered_map<std::uint64_t, std::shared_ptr<TrackedSessionKey>> keys;  // guarded by `lock`
};

// What production leaves at its defaults and tests replace.
struct ProviderHooks {
    cluster::PoolHooks pool;
    // Null: OpenSSL's own initialisation without its configuration file. True: success.
    std::function<bool()> init_openssl;
    // Back-off of the initial pool attempts: min(maximum, initial * 2^n * random[0, 1)).
    async::RetryDuration pool_retry_initial{std::chrono::seconds(1)};
    async::RetryDuration pool_retry_maximum{std::chrono::seconds(10)};
    // The clock the first pool's deadline is read on; null: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // Wait between two looks for a usable connection.
    async::RetryDuration lookup_delay = async::kGetHsmConnectionDelay;
    // Trust list and client credential where the configuration names none; null: none.
    std::shared_ptr<const connection::DefaultTlsMaterial> default_tls;
};

using HsmConnections = std::vector<std::shared_ptr<connection::HsmConnection>>;

// Per-cluster values other parts of the provider keep by name; empty when built.
using AuxiliaryMap = connection::detail::ShardedMap<std::string, std::string>;

class Ark1Connection {
    struct Private {};

public:
    // Checks the entry, connects the pool (the whole creation retried as
    // "initial_connection_pool"), collects the allowed features and sets up the load
    // balancer. `single_connection`: every HSM carries both kinds of traffic on one
    // connection.
    [[nodiscard]] static boost::asio::awaitable<std::expected<std::shared_ptr<Ark1Connection>, config::ConfigurationError>>
    create(config::VelmoraCluster entry, std::optional<bool> validate_cluster_connection_at_init,
           core::ClientInfo client_info, bool single_connection, ProviderHooks hooks = {});

    Ark1Connection(Private, config::VelmoraCluster entry, std::chrono::seconds request_timeout,
                   std::shared_ptr<cluster::SessionList> session_list,
                   std::shared_ptr<cluster::ClusterStateUpdater> state_updater,
                   std::shared_ptr<connection::PersistentKeyMitigationTracker> mitigation_trackers,
                   std::shared_ptr<const dispatcher::RetryStrategy> retry_strategy,
                   std::shared_ptr<cluster::ConnectionPool> pool, std::shared_ptr<cluster::ClientData> client_data,
                   std::unique_ptr<cluster::LoadBalancer> load_balancer, ClusterOptionFlags flags,
                   async::RetryDuration lookup_delay);
    Ark1Connection(const Ark1Connection&) = delete;
    Ark1Connection& operator=(const Ark1Connection&) = delete;

    // The usable connections, looking up to 8 times (7 waits) while there is none: what a
    // command waits for during a reconnect. Never fails: after the last empty look the list
    // is empty.
    [[nodiscard]] boost::asio::awaitable<HsmConnections> retry_get_hsm_connection() const;
    // As retry_get_hsm_connection; an empty list is HsmDisconnected.
    [[nodiscard]] boost::asio::awaitable<std::expected<HsmConnections, GetHsmConnectionError>> get_hsm_connection()
        const;
    // The load balancer's pick among `candidates`, ties broken by `drawn` where it was
    // drawn for these candidates; null when it could pick none. Never waits.
    [[nodiscard]] std::shared_ptr<connection::HsmConnection> choose_with_load_balancer(
        HsmConnections candidates, const cluster::DrawnShuffle* drawn = nullptr) const;

    // The next session id: 1 first.
    [[nodiscard]] std::uint64_t next_session_id() noexcept { return session_id_generator_.next(); }

    [[nodiscard]] const config::VelmoraCluster& cluster_config() const noexcept { return cluster_config_; }
    [[nodiscard]] const std::optional<std::string>& cluster_id() const noexcept { return cluster_config_.cluster.cluster_id; }
    [[nodiscard]] std::chrono::seconds request_timeout() const noexcept { return request_timeout_; }
    [[nodiscard]] const std::shared_ptr<cluster::ConnectionPool>& connection_pool() const noexcept { return pool_; }
    [[nodiscard]] cluster::LoadBalancer& load_balancer() const noexcept { return *load_balancer_; }
    [[nodiscard]] const std::shared_ptr<cluster::ClusterStateUpdater>& state_updater() const noexcept {
        return state_updater_;
    }
    [[nodiscard]] const std::shared_ptr<cluster::SessionList>& session_list() const noexcept { return session_list_; }
    [[nodiscard]] const std::shared_ptr<connection::PersistentKeyMitigationTracker>& mitigation_trackers()
        const noexcept {
        return mitigation_trackers_;
    }
    [[nodiscard]] const std::shared_ptr<cluster::ClientData>& client_data() const noexcept { return client_data_; }
    // Null when the cluster's retry mode is "off"; every session takes a copy.
    [[nodiscard]] const std::shared_ptr<const dispatcher::RetryStrategy>& retry_strategy() const noexcept {
        return retry_strategy_;
    }
    [[nodiscard]] const ClusterOptionFlags& flags() const noexcept { return flags_; }
    [[nodiscard]] TrackedSessionKeys& tracked_session_keys() noexcept { return tracked_session_keys_; }
    [[nodiscard]] AvailabilityRefreshes& availability_refreshes() noexcept { return availability_refreshes_; }
    [[nodiscard]] AuxiliaryMap& auxiliary_map() noexcept { return auxiliary_map_; }

private:
    config::VelmoraCluster cluster_config_;
    std::chrono::seconds request_timeout_;
    std::shared_ptr<cluster::SessionList> session_list_;
    // Members and the monitor hold it weakly: declared before the pool, released after it.
    std::shared_ptr<cluster::ClusterStateUpdater> state_updater_;
    std::shared_ptr<connection::PersistentKeyMitigationTracker> mitigation_trackers_;
    std::shared_ptr<const dispatcher::RetryStrategy> retry_strategy_;
    std::shared_ptr<cluster::ConnectionPool> pool_;
    std::shared_ptr<cluster::ClientData> client_data_;
    std::unique_ptr<cluster::LoadBalancer> load_balancer_;
    ClusterOptionFlags flags_;
    async::RetryDuration lookup_delay_;
    ProviderSessionIdGenerator session_id_generator_;
    TrackedSessionKeys tracked_session_keys_;
    AvailabilityRefreshes availability_refreshes_;
    AuxiliaryMap auxiliary_map_;
};

}  // namespace velmora::provider
