#pragma once
// One HSM of the cluster as the pool keeps it: what is needed to (re)connect to it, its
// identity, and its state behind an asynchronous read-write lock. While connected, the
// state holds the record of the bring-up (ConnectedHsm) with the keep-alive of that
// connect; every request that took the record keeps it alive after the state moves on.
//
//   Disconnected -> Connecting -> Connected -> Ready            (connect)
//                                          -> FailedAuthentication (login refused)
//   any -> Disconnected                                        (clean-up)
//
// The transitions live in connection_lifecycle.hpp, the reconnect task in reconnect.hpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/rwlock.hpp"
#include "async/task.hpp"
#include "connection/bring_up.hpp"
#include "connection/connected_hsm.hpp"
#include "connection/connection_settings.hpp"
#include "connection/hsm_info.hpp"
#include "connection/out_of_band.hpp"
#include "core/client_info.hpp"
#include "core/device_errors.hpp"
#include "dispatcher/keep_alive.hpp"
#include "dispatcher/standard_retry.hpp"
#include "tls/tls_settings.hpp"

namespace velmora::connection {

inline constexpr std::string_view kHsmConnectionImplLogTarget =
    "velmora_provider::ark1::hsm_connection::hsm_connection_impl";

using BringUpResult = std::expected<std::shared_ptr<const ConnectedHsm>, core::HsmConnectionError>;

// The keep-alive task of one connect and the target it probes. Releasing the last
// reference cancels the task.
class KeepAliveTask {
public:
    KeepAliveTask(std::shared_ptr<dispatcher::KeepAliveTarget> target, async::TaskHandle task)
        : target_(std::move(target)), task_(std::move(task)) {}
    KeepAliveTask(const KeepAliveTask&) = delete;
    KeepAliveTask& operator=(const KeepAliveTask&) = delete;

    [[nodiscard]] bool is_finished() const { return task_.is_finished(); }

private:
    // The worker holds the target weakly: it lives as long as this record.
    std::shared_ptr<dispatcher::KeepAliveTarget> target_;
    async::TaskHandle task_;  // declared last: cancelled before the target goes
};

// Made once per successful connect and carried unchanged through Connected, Ready and
// FailedAuthentication.
struct ConnectionHandles {
    std::shared_ptr<const ConnectedHsm> connected;
    // Failed keep-alive attempts in a row, kept by the keep-alive worker.
    std::shared_ptr<std::atomic<std::uint64_t>> keep_alive_failures;
    std::shared_ptr<KeepAliveTask> keep_alive_task;
    // Cleared by the keep-alive worker when it gives up.
    std::shared_ptr<std::atomic<bool>> keep_alive_health;
};

// The state of one connection: its kind, and the handles of the three connected kinds.
class HsmConnectionState {
public:
    using Kind = core::HsmConnectionState;

    [[nodiscard]] static HsmConnectionState connecting() { return HsmConnectionState(Kind::Connecting); }
    [[nodiscard]] static HsmConnectionState disconnected() { return HsmConnectionState(Kind::Disconnected); }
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

private:
    explicit HsmConnectionState(Kind kind) : kind_(kind) {}
    HsmConnectionState(Kind kind, ConnectionHandles h) : kind_(kind), handles_(std::move(h)) {}

    Kind kind_;
    std::optional<ConnectionHandles> handles_;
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

// What every connection of one pool shares.
struct PoolConnectionSettings {
    // Immutable once the pool is built; shared rather than copied, so the key material
    // exists once.
    std::shared_ptr<const TlsFileOptions> connection_settings;
    std::shared_ptr<const DefaultTlsMaterial> default_tls;
    core::ClientInfo client_info;
    tls::AddressTranslation network_settings;
    dispatcher::HealthNotifier pool_notifier;
    // Absent: requests are never retried by the connection.
    const dispatcher::RetryStrategy* retry_strategy = nullptr;
};

class HsmConnection {
    struct Private {};

public:
    // A new connection in state Disconnected. The network backend refuses to bring up a
    // connection without `out_of_band_setup`. `backend` null: the network backend.
    [[nodiscard]] static std::shared_ptr<HsmConnection> create(const PoolConnectionSettings& pool, HsmInfo hsm_info,
                                                               std::shared_ptr<const OutOfBandSetup> out_of_band_setup,
                                                               std::chrono::nanoseconds request_time_limit,
                                                               bool single_connection,
                                                               std::shared_ptr<ConnectionBackend> backend = nullptr);

    HsmConnection(Private, const PoolConnectionSettings& pool, HsmInfo hsm_info,
                  std::shared_ptr<const OutOfBandSetup> out_of_band_setup, std::chrono::nanoseconds request_time_limit,
                  bool single_connection, std::shared_ptr<ConnectionBackend> backend);
    HsmConnection(const HsmConnection&) = delete;
    HsmConnection& operator=(const HsmConnection&) = delete;

    // ---- Accessors (each takes the state lock for reading only for a copy) ----

    // The connected record in Connected, Ready and FailedAuthentication; else Disconnected.
    [[nodiscard]] boost::asio::awaitable<BringUpResult> get_server_connection() const;
    // Handle for key and cryptographic requests (the single connection's when there is one).
    [[nodiscard]] boost::asio::awaitable<std::expected<std::uint32_t, core::HsmConnectionError>> get_session_handle()
        const;
    // Handle for management requests (the single connection's when there is one).
    [[nodiscard]] boost::asio::awaitable<std::expected<std::uint32_t, core::HsmConnectionError>>
    get_management_session_handle() const;
    [[nodiscard]] boost::asio::awaitable<
        std::expected<std::shared_ptr<e2e::HsmConnectionMetrics>, core::HsmConnectionError>>
    get_connection_metrics() const;
    // The node identifier of the last successful connect, whatever the state now.
    [[nodiscard]] boost::asio::awaitable<std::optional<std::uint32_t>> read_node_id() const;
    // Ready, dispatchers healthy and keep-alive healthy.
    [[nodiscard]] boost::asio::awaitable<bool> is_healthy() const;
    // A copy of the state (the handles are shared, so holding it keeps the keep-alive).
    [[nodiscard]] boost::asio::awaitable<HsmConnectionState> state() const;

    // ---- What the bring-up and the sends read ----

    [[nodiscard]] const HsmInfo& hsm_info() const noexcept { return hsm_info_; }
    [[nodiscard]] const TlsFileOptions& connection_settings() const noexcept { return *connection_settings_; }
    [[nodiscard]] const DefaultTlsMaterial& default_tls() const noexcept { return *default_tls_; }
    [[nodiscard]] const core::ClientInfo& client_info() const noexcept { return client_info_; }
    [[nodiscard]] const tls::AddressTranslation& network_settings() const noexcept { return network_settings_; }
    [[nodiscard]] const dispatcher::HealthNotifier& pool_notifier() const noexcept { return pool_notifier_; }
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
    friend class StateAccess;

    std::shared_ptr<const TlsFileOptions> connection_settings_;
    std::shared_ptr<const DefaultTlsMaterial> default_tls_;
    core::ClientInfo client_info_;
    HsmInfo hsm_info_;
    std::shared_ptr<const OutOfBandSetup> out_of_band_setup_;
    std::chrono::nanoseconds request_time_limit_;
    tls::AddressTranslation network_settings_;
    dispatcher::HealthNotifier pool_notifier_;
    std::unique_ptr<dispatcher::RetryStrategy> retry_strategy_;
    bool single_connection_;
    std::shared_ptr<ConnectionBackend> backend_;

    mutable async::RwLock state_lock_;
    HsmConnectionState state_ = HsmConnectionState::disconnected();  // guarded by state_lock_
    // Which connect set the current Connecting; guarded by state_lock_.
    std::uint64_t connect_epoch_ = 0;
};

// The transitions' way into the state, for the lifecycle operations only.
class StateAccess {
public:
    [[nodiscard]] static async::RwLock& lock(HsmConnection& c) noexcept { return c.state_lock_; }
    // Only while holding lock(c) for writing.
    [[nodiscard]] static HsmConnectionState& state(HsmConnection& c) noexcept { return c.state_; }
    [[nodiscard]] static std::uint64_t& connect_epoch(HsmConnection& c) noexcept { return c.connect_epoch_; }
};

}  // namespace velmora::connection
