#pragma once
// The HSM connections of one cluster. Creation connects every configured server at
// once, insists on at least one connected HSM, asks a usable HSM for the other members
// of the cluster and adds those the configuration lacks, then starts the pool monitor.
// Afterwards members come and go only through the cluster information that HSMs push
// (cluster_message_handler.hpp); members that lose their connection stay members and
// the monitor reconnects them.
//
// Members, their message handlers and the monitor hold the pool weakly: it lives as long
// as the cluster provider holds it, and releasing it cancels the monitor.

#include <atomic>
#include <chrono>
#include <cstddef>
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

#include "async/mutex.hpp"
#include "async/rwlock.hpp"
#include "async/task.hpp"
#include "cluster/load_balancer.hpp"
#include "cluster/pool_monitor.hpp"
#include "codec/hsm_info_commands.hpp"
#include "config/address_translation.hpp"
#include "connection/cluster_info.hpp"
#include "connection/connection_lifecycle.hpp"
#include "connection/connection_settings.hpp"
#include "connection/hsm_connection.hpp"
#include "connection/hsm_info.hpp"
#include "connection/mitigation_tracker.hpp"
#include "core/client_info.hpp"
#include "core/error_catalog.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dispatcher/standard_retry.hpp"
#include "platform/read_mostly_lock.hpp"

namespace velmora::cluster {

inline constexpr std::string_view kConnectionPoolLogTarget = "velmora_provider::ark1::connection::connection_pool";

// Members that must be connected at the end of the first connect pass.
inline constexpr std::size_t MIN_CONNECTED_HSMS = 1;

// NotEnoughHsm (provided count, required count): never retryable.
// Internal (the inner error, e.g. a member's HsmConnectionError): answers as its inner error.
VELMORA_CATALOG_ERROR(ConnectionPoolError, NotEnoughHsm, Internal);

[[nodiscard]] ConnectionPoolError not_enough_hsm(std::size_t provided, std::size_t required);
[[nodiscard]] ConnectionPoolError pool_internal(core::InnerErrorBox inner);

using PoolMembers =
    std::unordered_map<connection::HsmInfo, std::shared_ptr<connection::HsmConnection>, connection::HsmInfoHash>;

// Asks one connected member for the nodes of its cluster.
using ClusterDiscovery = std::function<
    boost::asio::awaitable<std::expected<std::vector<codec::NodeInfo>, core::InnerErrorBox>>(
        std::shared_ptr<connection::HsmConnection>)>;

// The cluster information request (message type 0x21, header only) on the member's
// management connection, within the member's request time limit.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<codec::NodeInfo>, core::InnerErrorBox>>
request_cluster_nodes(std::shared_ptr<connection::HsmConnection> member);

// The header-only cluster information request, as sent.
[[nodiscard]] marshaling::HsmRequest cluster_nodes_request();

// What the pool is built from; one set per creation attempt.
struct ConnectionPoolArgs {
    // The cluster's TLS files; the pool keeps the one copy its members share.
    connection::TlsFileOptions tls_file_options;
    // The configured servers; each distinct (host, port) becomes one member.
    std::vector<connection::HsmInfo> servers;
    core::ClientInfo client_info;
    // Where each applied cluster information message is written; none: not written.
    std::optional<std::string> cluster_info_file;
    // Every member's time limit for one request, also that of the discovery request.
    std::chrono::nanoseconds request_timeout{std::chrono::seconds(20)};
    config::AddressTranslator address_translation = config::AddressTranslator::passthrough();
    // The cluster's state updater: handed to message handlers and the monitor, never to
    // the connects of creation.
    connection::StateUpdaterRef state_updater;
    std::weak_ptr<connection::PersistentKeyMitigationTracker> mitigation_trackers;
    // Only false changes anything: creation then accepts zero connected members.
    std::optional<bool> validate_cluster_connection_at_init;
    // None: members never retry requests. Every member gets its own copy.
    std::shared_ptr<const dispatcher::RetryStrategy> retry_strategy;
    // Every member's HSM carries both kinds of traffic on one connection.
    bool single_connection = false;
    // The trust list and client credential used where the configuration names none.
    std::shared_ptr<const connection::DefaultTlsMaterial> default_tls;
};

// What production fixes and tests replace.
struct PoolHooks {
    // Null: the network.
    std::shared_ptr<connection::ConnectionBackend> backend;
    // Null: request_cluster_nodes.
    ClusterDiscovery discover;
    PoolMonitorSettings monitor;
};

// Text of a member list as the logs show it: [HSM { IP: "a", Port: 1 }, ...].
[[nodiscard]] std::string hsm_list_text(const std::vector<connection::HsmInfo>& hsms);

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
    struct Private {};

public:
    // Builds and connects the members, discovers the rest of the cluster and starts the
    // monitor on the caller's executor. Fails with NotEnoughHsm for an empty server
    // list, and, when no member connected (and the check is on), with the error of the
    // first server in list order that failed.
    [[nodiscard]] static boost::asio::awaitable<std::expected<std::shared_ptr<ConnectionPool>, ConnectionPoolError>>
    create(ConnectionPoolArgs args, PoolHooks hooks = {});

    ConnectionPool(Private, ConnectionPoolArgs args, PoolHooks hooks);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Members that can carry requests now (Ready, dispatchers and keep-alive healthy),
    // in map order, from the member list the last change of membership published. Possibly
    // empty; never fails, never waits.
    [[nodiscard]] std::vector<std::shared_ptr<connection::HsmConnection>> get_usable_connections() const;
    // The same into `out`, each member with the metrics that its usable check read in the
    // same look at its state, for a choice that weighs them next.
    void usable_read(ReadCandidates& out) const;
    // Every member whatever its state, in map order.
    [[nodiscard]] boost::asio::awaitable<std::vector<std::shared_ptr<connection::HsmConnection>>> get_all_connections()
        const;

    [[nodiscard]] const dispatcher::HealthNotifier& health_notify() const noexcept {
        return member_settings_->pool_notifier;
    }
    [[nodiscard]] const std::weak_ptr<connection::PersistentKeyMitigationTracker>& mitigation_trackers() const noexcept {
        return mitigation_trackers_;
    }
    // Version of the last cluster information applied; 0 until one is.
    [[nodiscard]] std::uint32_t cluster_info_version() const noexcept { return cluster_info_version_.load(); }

    // Brings the membership in line with one cluster information message newer than
    // the last one applied, ignoring any other: records its version, writes the cluster
    // info file when `cluster_info_file` names one, cleans up and drops the members the
    // message does not list as enabled, and adds the new ones, each connected in a task
    // of its own with `state_updater`. Logs under kClusterInfoMessageLogTarget.
    boost::asio::awaitable<void> apply_cluster_info(connection::ClusterInfoMessage message,
                                                    const std::optional<std::string>& cluster_info_file,
                                                    connection::StateUpdaterRef state_updater);

private:
    // Hands out the member list as it stands now, in map order, to the readers. Only by a
    // holder of the write lock of connections_lock_, so that publications keep its order.
    void publish_members();
    // Adds every entry that is not yet a member and connects the new members at once;
    // one result per new member, in input order. The caller holds the write lock.
    boost::asio::awaitable<std::vector<std::expected<void, ConnectionPoolError>>> add_connections(
        PoolMembers& members, const std::vector<connection::HsmInfo>& entries);
    // A new member built with the pool's shared settings (state Disconnected).
    [[nodiscard]] std::shared_ptr<connection::HsmConnection> make_member(const connection::HsmInfo& info);
    // Adds the members a usable one reports (announced names that fail the host name
    // check are skipped); returns the entries it tried to add, in the answer's order.
    boost::asio::awaitable<std::vector<connection::HsmInfo>> discover_cluster_members(PoolMembers& members);
    // Members that turn out to be one HSM (same node id) under different names: the
    // first of them in `order` stays, the others are dropped and disconnected.
    boost::asio::awaitable<void> drop_duplicate_nodes(PoolMembers& members, const std::vector<connection::HsmInfo>& order);
    // Connects a member that cluster information added; drops it when it turns out to be
    // a node already in the pool under another name. Holds the pool only weakly.
    static boost::asio::awaitable<void> connect_joining_member(std::weak_ptr<ConnectionPool> pool,
                                                               std::shared_ptr<connection::HsmConnection> member,
                                                               connection::StateUpdaterRef updater);

    // What every member shares, the health notifier the monitor waits on included.
    std::shared_ptr<const connection::PoolConnectionSettings> member_settings_;
    std::optional<std::string> cluster_info_file_;
    std::chrono::nanoseconds request_timeout_;
    connection::StateUpdaterRef state_updater_;
    std::weak_ptr<connection::PersistentKeyMitigationTracker> mitigation_trackers_;
    bool single_connection_;
    PoolHooks hooks_;

    // Changes of membership run one at a time under this lock; readers take the list they
    // publish instead, under a short synchronous lock, so a read never waits for a change.
    mutable async::RwLock connections_lock_;
    PoolMembers connections_;  // guarded by connections_lock_
    // Every choice of a connection reads the list: readers count themselves in stripes of
    // their own rather than all in one word.
    mutable platform::ReadMostlyLock published_lock_;
    std::vector<std::shared_ptr<connection::HsmConnection>> published_;  // guarded by published_lock_
    // Only changed under the write lock of connections_lock_.
    std::atomic<std::uint32_t> cluster_info_version_{0};

    async::Mutex background_tasks_lock_;
    std::vector<async::TaskHandle> background_tasks_;  // guarded by background_tasks_lock_
};

}  // namespace velmora::cluster
