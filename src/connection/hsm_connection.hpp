#pragma once
// One HSM of the cluster as the pool keeps it: what is needed to (re)connect to it, its
// identity, and its state. While connected, the state holds the record of the bring-up
// (ConnectedHsm) with the keep-alive of that connect; every request that took the record
// keeps it alive after the state moves on.
//
//   Disconnected -> Connecting -> Connected -> Ready            (connect)
//                                          -> FailedAuthentication (login refused)
//   any -> Disconnected                                        (clean-up)
//
// The rules of the transitions are LifecycleState's (lifecycle_fsm.hpp); the connection
// owns the one state object and applies them one at a time, under an asynchronous lock
// that only transitions take. Each transition publishes the kind and handles it leaves;
// readers copy what was published last under a short synchronous lock, so a read never
// waits for a transition (while a reconnect's clean-up holds the transitions, readers see
// the Disconnected it set). The operations built on them live in connection_lifecycle.hpp,
// the reconnect task in reconnect.hpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/notifier.hpp"
#include "async/rwlock.hpp"
#include "async/task.hpp"
#include "connection/bring_up.hpp"
#include "connection/connected_hsm.hpp"
#include "connection/connection_settings.hpp"
#include "connection/hsm_info.hpp"
#include "connection/lifecycle_fsm.hpp"
#include "connection/out_of_band.hpp"
#include "core/client_info.hpp"
#include "core/device_errors.hpp"
#include "dispatcher/keep_alive.hpp"
#include "dispatcher/standard_retry.hpp"
#include "platform/read_mostly_lock.hpp"
#include "tls/tls_settings.hpp"

namespace velmora::connection {

using BringUpResult = std::expected<std::shared_ptr<const ConnectedHsm>, core::HsmConnectionError>;

// The keep-alive worker of one connect with what it shares with the connection: the
// target it probes and the health flag it clears when it gives up. Releasing the last
// reference cancels the worker.
class KeepAliveTask {
public:
    KeepAliveTask(std::shared_ptr<dispatcher::KeepAliveTarget> target, std::shared_ptr<std::atomic<bool>> health,
                  async::TaskHandle task)
        : target_(std::move(target)), health_(std::move(health)), task_(std::move(task)) {}
    KeepAliveTask(const KeepAliveTask&) = delete;
    KeepAliveTask& operator=(const KeepAliveTask&) = delete;

    [[nodiscard]] bool is_finished() const { return task_.is_finished(); }
    // Cleared by the worker when it gives up.
    [[nodiscard]] std::atomic<bool>& health() const noexcept { return *health_; }

private:
    // The worker holds the target weakly: it lives as long as this record.
    std::shared_ptr<dispatcher::KeepAliveTarget> target_;
    std::shared_ptr<std::atomic<bool>> health_;
    async::TaskHandle task_;  // declared last: cancelled before the target goes
};

// Made once per successful connect and carried unchanged through Connected, Ready and
// FailedAuthentication.
struct ConnectionHandles {
    std::shared_ptr<const ConnectedHsm> connected;
    std::shared_ptr<const KeepAliveTask> keep_alive;
};

// A copy of the state of one connection: its kind, and the handles of the three kinds
// that hold a record.
class HsmConnectionState {
public:
    using Kind = StateKind;

    [[nodiscard]] static HsmConnectionState connecting() { return HsmConnectionState(Kind::Connecting, std::nullopt); }
    [[nodiscard]] static HsmConnectionState disconnected() { return HsmConnectionState(Kind::Disconnected, std::nullopt); }
    [[nodiscard]] static HsmConnectionState connected(ConnectionHandles h) { return {Kind::Connected, std::move(h)}; }
    [[nodiscard]] static HsmConnectionState ready(ConnectionHandles h) { return {Kind::Ready, std::move(h)}; }
    [[nodiscard]] static HsmConnectionState failed_authentication(ConnectionHandles h) {
        return {Kind::FailedAuthentication, std::move(h)};
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // "Connected", "Connecting", "Disconnected", "Ready", "FailedAuthentication".
    [[nodiscard]] std::string_view name() const noexcept { return core::name_of(kind_); }
    // Present exactly in Connected, Ready and FailedAuthentication.
    [[nodiscard]] const ConnectionHandles* handles() const noexcept { return handles_ ? &*handles_ : nullptr; }
    // The epoch of the connect that had last begun when this copy was taken.
    [[nodiscard]] std::uint64_t epoch() const noexcept { return epoch_; }

private:
    friend class HsmConnection;
    HsmConnectionState(Kind kind, std::optional<ConnectionHandles> h) : kind_(kind), handles_(std::move(h)) {}

    Kind kind_;
    std::optional<ConnectionHandles> handles_;
    std::uint64_t epoch_ = 0;
};

class HsmConnection;

// What a connection does with the network: the bring-up, the keep-alive target of a
// connected record and the health of its dispatchers. Tests replace it to drive the
// state machine without sockets.
class ConnectionBackend {
public:
    virtual ~ConnectionBackend() = default;
    [[nodiscard]] virtual boost::asio::awaitable<BringUpResult> bring_up(const HsmConnection& connection) = 0;
    [[nodiscard]] virtual std::shared_ptr<dispatcher::KeepAliveTarget> keep_alive_target(
        std::shared_ptr<const ConnectedHsm> connected) = 0;
    [[nodiscard]] virtual bool servers_healthy(const ConnectedHsm& connected) const = 0;
    // Period and tolerated failures of every keep-alive worker a connect starts.
    [[nodiscard]] virtual dispatcher::KeepAliveSettings keep_alive_settings() const { return {}; }
};

// The production backend: establish_hsm_connection, the keep-alive request of
// keep_alive_request.hpp, server_connection_is_healthy. `timings` and `keep_alive` are
// fixed in production and shortened by tests.
[[nodiscard]] std::shared_ptr<ConnectionBackend> make_network_backend(BringUpTimings timings = {},
                                                                      dispatcher::KeepAliveSettings keep_alive = {});

// What every connection of one pool shares: made once by the pool and never changed
// after. Each member holds it, as a member outlives its pool while a request holds it;
// the key material exists once.
struct PoolConnectionSettings {
    TlsFileOptions connection_settings;
    // The same for every cluster of the provider; null: none.
    std::shared_ptr<const DefaultTlsMaterial> default_tls;
    core::ClientInfo client_info;
    tls::AddressTranslation network_settings;
    dispatcher::HealthNotifier pool_notifier;
    // Absent: requests are never retried by the connection. Each member retries with its
    // own copy.
    std::shared_ptr<const dispatcher::RetryStrategy> retry_strategy;
};

class HsmConnection : public std::enable_shared_from_this<HsmConnection> {
    struct Private {};

public:
    // A new connection in state Disconnected. The network backend refuses to bring up a
    // connection without `out_of_band_setup`. `pool` null: settings left empty;
    // `backend` null: the network backend.
    [[nodiscard]] static std::shared_ptr<HsmConnection> create(std::shared_ptr<const PoolConnectionSettings> pool,
                                                               HsmInfo hsm_info,
                                                               std::shared_ptr<const OutOfBandSetup> out_of_band_setup,
                                                               std::chrono::nanoseconds request_time_limit,
                                                               bool single_connection,
                                                               std::shared_ptr<ConnectionBackend> backend = nullptr);

    HsmConnection(Private, std::shared_ptr<const PoolConnectionSettings> pool, HsmInfo hsm_info,
                  std::shared_ptr<const OutOfBandSetup> out_of_band_setup, std::chrono::nanoseconds request_time_limit,
                  bool single_connection, std::shared_ptr<ConnectionBackend> backend);
    HsmConnection(const HsmConnection&) = delete;
    HsmConnection& operator=(const HsmConnection&) = delete;

    // ---- Accessors: what the last transition published, read at once ----

    // The connected record in Connected, Ready and FailedAuthentication; else Disconnected.
    [[nodiscard]] BringUpResult get_server_connection() const;
    // Handle for key and cryptographic requests (the single connection's when there is one).
    [[nodiscard]] std::expected<std::uint32_t, core::HsmConnectionError> get_session_handle() const;
    // Handle for management requests (the single connection's when there is one).
    [[nodiscard]] std::expected<std::uint32_t, core::HsmConnectionError> get_management_session_handle() const;
    [[nodiscard]] std::expected<std::shared_ptr<e2e::HsmConnectionMetrics>, core::HsmConnectionError>
    get_connection_metrics() const;
    // The node identifier of the last successful connect, whatever the state now.
    [[nodiscard]] std::optional<std::uint32_t> read_node_id() const;
    // get_connection_metrics and is_healthy from one look at the state, for a caller that
    // reads them together.
    struct MetricsAndHealth {
        std::expected<std::shared_ptr<e2e::HsmConnectionMetrics>, core::HsmConnectionError> metrics;
        bool healthy = false;
    };
    [[nodiscard]] MetricsAndHealth metrics_and_health() const;
    // is_healthy, and for a healthy connection the metrics of its connected record, from one
    // look at the state, for a caller that weighs the connections it finds usable.
    struct UsableRead {
        bool usable = false;
        std::shared_ptr<e2e::HsmConnectionMetrics> metrics;  // null unless usable
    };
    [[nodiscard]] UsableRead usable_read() const;
    // Ready, dispatchers healthy and keep-alive healthy.
    [[nodiscard]] bool is_healthy() const;
    // A copy of the state (the handles are shared, so holding it keeps the keep-alive).
    [[nodiscard]] HsmConnectionState state() const;
    // Completes once the connection is in `kind`: at once when it is.
    [[nodiscard]] boost::asio::awaitable<void> state_reached(StateKind kind) const;
    // Keeps every transition waiting while the guard lives, for a caller that must see
    // the state unchanged across several steps.
    [[nodiscard]] boost::asio::awaitable<async::ReadGuard> hold_state() const;

    // ---- Transitions, for the operations of connection_lifecycle.hpp and reconnect.hpp ----
    // Each applies one LifecycleState rule under the transition lock and publishes the
    // kind with the handles in line with it. Handles a transition drops are released after
    // the lock (the old keep-alive is cancelled; a request that took the record keeps it).

    [[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, core::HsmConnectionError>> begin_connect();
    // Refused: `handles` are released with the call.
    [[nodiscard]] boost::asio::awaitable<ConnectResult> install(std::uint64_t epoch, ConnectionHandles handles);
    [[nodiscard]] boost::asio::awaitable<ConnectResult> become_ready();
    [[nodiscard]] boost::asio::awaitable<ConnectResult> mark_failed();
    boost::asio::awaitable<void> disconnect();
    // Success hands back the transition lock still held, the connection already
    // Disconnected (what readers see meanwhile) and its old handles released: the caller's
    // clean-up runs before any other transition. `looked_epoch`: as LifecycleState's.
    [[nodiscard]] boost::asio::awaitable<std::expected<async::WriteGuard, core::HsmConnectionError>>
    disconnect_for_reconnect(std::optional<std::uint64_t> looked_epoch = std::nullopt);
    // A connect of `epoch` was abandoned half-way: settled at once when no transition holds
    // the lock, and true; else false, and a task on `executor` settles it as soon as the lock
    // is free, keeping the connection until then. Never waits: a destructor may call it.
    bool abandon_connect(std::uint64_t epoch, const boost::asio::any_io_executor& executor);

    // ---- What the bring-up and the sends read ----

    [[nodiscard]] const HsmInfo& hsm_info() const noexcept { return hsm_info_; }
    [[nodiscard]] const TlsFileOptions& connection_settings() const noexcept { return pool_->connection_settings; }
    [[nodiscard]] const DefaultTlsMaterial& default_tls() const noexcept;
    [[nodiscard]] const core::ClientInfo& client_info() const noexcept { return pool_->client_info; }
    [[nodiscard]] const tls::AddressTranslation& network_settings() const noexcept { return pool_->network_settings; }
    [[nodiscard]] const dispatcher::HealthNotifier& pool_notifier() const noexcept { return pool_->pool_notifier; }
    [[nodiscard]] const OutOfBandSetup* out_of_band_setup() const noexcept { return out_of_band_setup_.get(); }
    [[nodiscard]] std::chrono::nanoseconds request_time_limit() const noexcept { return request_time_limit_; }
    [[nodiscard]] const dispatcher::RetryStrategy* retry_strategy() const noexcept { return retry_strategy_.get(); }
    [[nodiscard]] bool single_connection() const noexcept { return single_connection_; }
    [[nodiscard]] ConnectionBackend& backend() const noexcept { return *backend_; }

    // HsmConnection { hsm_info: HSM { IP: "10.0.0.1", Port: 1792 } }
    [[nodiscard]] std::string debug() const;
    // 10.0.0.1:1792
    [[nodiscard]] std::string display() const { return hsm_info_.display(); }

private:
    // The wait of abandon_connect for a busy lock.
    static boost::asio::awaitable<void> settle_abandoned(std::shared_ptr<HsmConnection> self, std::uint64_t epoch);
    // Publishes a transition of `machine_` already made, with `installed` as its handles
    // when given: drops the handles when the new kind holds no record (handing them back
    // for release after the lock) and wakes the waiters of state_reached. Only under the
    // transition lock.
    std::optional<ConnectionHandles> publish(std::optional<ConnectionHandles> installed = std::nullopt);
    // Ready, dispatchers and keep-alive healthy. Only under published_lock_.
    [[nodiscard]] bool healthy_published() const;
    // The connected record, or Disconnected. Only under published_lock_.
    [[nodiscard]] BringUpResult server_connection_published() const;

    std::shared_ptr<const PoolConnectionSettings> pool_;
    HsmInfo hsm_info_;
    std::shared_ptr<const OutOfBandSetup> out_of_band_setup_;
    std::chrono::nanoseconds request_time_limit_;
    std::unique_ptr<dispatcher::RetryStrategy> retry_strategy_;
    bool single_connection_;
    std::shared_ptr<ConnectionBackend> backend_;

    // Taken for writing by every transition, for reading by hold_state; no reader of the
    // state takes it.
    mutable async::RwLock transition_lock_;
    LifecycleState machine_;  // guarded by transition_lock_

    // Held for a copy or a look only, never across a suspension. Every request of every
    // caller looks, a transition writes: readers share no line they write.
    mutable platform::ReadMostlyLock published_lock_;
    // machine_'s kind, with the handles exactly when it holds a record.
    HsmConnectionState published_ = HsmConnectionState::disconnected();
    // One notifier per waiter of state_reached, registered under published_lock_ and woken
    // by the next transition.
    mutable std::vector<std::shared_ptr<async::Notifier>> watchers_;  // guarded by published_lock_
};

}  // namespace velmora::connection
