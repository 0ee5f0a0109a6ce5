#pragma once
// The record of one successful bring-up of an HSM connection: the HSM's one or two TLS
// server connections, each with its dispatcher, end-to-end session and authorised HSM
// session, the metrics the load balancer reads, and what the HSM reported on the way.
// It never changes once made; whoever holds it keeps its connections open.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "codec/setup_commands.hpp"
#include "connection/hsm_info.hpp"
#include "core/device_errors.hpp"
#include "dispatcher/dispatcher.hpp"
#include "e2e/connection_metrics.hpp"
#include "e2e/e2e_channel.hpp"
#include "e2e/e2e_send.hpp"

namespace velmora::connection {

// Fires once: the first try_fire() answers true, every later one false.
class OnceGuard {
public:
    [[nodiscard]] bool try_fire() noexcept { return !fired_.exchange(true); }
    [[nodiscard]] bool fired() const noexcept { return fired_.load(); }

private:
    std::atomic<bool> fired_{false};
};

// One TLS connection to the HSM.
struct HsmServerConnection {
    std::shared_ptr<dispatcher::Dispatcher> dispatcher;
    // The end-to-end session on the socket, its sender (over `dispatcher`) and the HSM
    // session handle it produced and that was authorised.
    std::shared_ptr<e2e::ServerConnection> e2e;
    // At most one out-of-band task per management connection.
    std::shared_ptr<OnceGuard> out_of_band_guard = std::make_shared<OnceGuard>();

    [[nodiscard]] std::uint32_t session_handle() const noexcept { return e2e->e2e_session_handle; }
};

// One connection for both kinds of traffic, or a management and a cryptographic one.
class ServerConnectionSet {
public:
    struct Single {
        HsmServerConnection connection;
    };
    struct Separate {
        HsmServerConnection management;
        HsmServerConnection cryptographic;
    };

    explicit ServerConnectionSet(Single s) : set_(std::move(s)) {}
    explicit ServerConnectionSet(Separate s) : set_(std::move(s)) {}

    [[nodiscard]] bool is_single() const noexcept { return std::holds_alternative<Single>(set_); }
    [[nodiscard]] const std::variant<Single, Separate>& variant() const noexcept { return set_; }
    // Login, users, policies, key sharing and other management traffic.
    [[nodiscard]] const HsmServerConnection& management() const noexcept;
    // Key and cryptographic traffic.
    [[nodiscard]] const HsmServerConnection& cryptographic() const noexcept;

private:
    std::variant<Single, Separate> set_;
};

class ConnectedHsm {
public:
    ConnectedHsm(HsmInfo hsm_info, std::shared_ptr<e2e::HsmConnectionMetrics> metrics, codec::ServerInformation server_info,
                 codec::AppInitializeResult app_initialize, ServerConnectionSet connections, std::uint64_t partition_value,
                 std::uint32_t fips_state);
    ConnectedHsm(const ConnectedHsm&) = delete;
    ConnectedHsm& operator=(const ConnectedHsm&) = delete;

    [[nodiscard]] const HsmInfo& hsm_info() const noexcept { return hsm_info_; }
    [[nodiscard]] const std::shared_ptr<e2e::HsmConnectionMetrics>& metrics() const noexcept { return metrics_; }
    // The management connection's server information, as received but for the password
    // encryption key's bytes, which are zero.
    [[nodiscard]] const codec::ServerDetails& server_info() const noexcept { return server_info_; }
    // Bytes 24-55 of the server information, in secret storage.
    [[nodiscard]] std::span<const std::uint8_t> password_key() const noexcept { return password_key_.as_slice(); }
    // Bytes 16-19 and 20-23 of the server information, little-endian: the values a
    // connect stores as the HSM's node identifier and second identifier.
    [[nodiscard]] std::uint32_t server_info_node_id() const noexcept;
    [[nodiscard]] std::uint32_t server_info_second_id() const noexcept;
    [[nodiscard]] const codec::AppInitializeResult& app_initialize() const noexcept { return app_initialize_; }
    [[nodiscard]] const ServerConnectionSet& connections() const noexcept { return connections_; }
    [[nodiscard]] std::uint64_t partition_value() const noexcept { return partition_value_; }
    [[nodiscard]] std::uint32_t fips_state() const noexcept { return fips_state_; }

    // Handle of the session key and cryptographic requests are built with.
    [[nodiscard]] std::uint32_t session_handle() const noexcept { return connections_.cryptographic().session_handle(); }
    // Handle of the session management requests are built with.
    [[nodiscard]] std::uint32_t management_session_handle() const noexcept {
        return connections_.management().session_handle();
    }

    // The connections as the end-to-end sends (e2e_send.hpp) take them; the pointer keeps
    // the whole record alive.
    [[nodiscard]] static std::shared_ptr<const e2e::ConnectedServers> e2e_servers(
        const std::shared_ptr<const ConnectedHsm>& connected);

private:
    HsmInfo hsm_info_;
    std::shared_ptr<e2e::HsmConnectionMetrics> metrics_;
    codec::ServerDetails server_info_;
    secret_alloc::SecretVec password_key_;
    codec::AppInitializeResult app_initialize_;
    ServerConnectionSet connections_;
    std::uint64_t partition_value_;
    std::uint32_t fips_state_;
    e2e::ConnectedServers servers_;
};

// Reader then writer health of each dispatcher (management first); false at the first
// flag found clear.
[[nodiscard]] bool server_connection_is_healthy(const ConnectedHsm& connected) noexcept;

// One end-to-end request on a server connection handed over directly, without checking
// the request's session handle (for the bring-up, before its record exists): formats it,
// counts it in flight, and runs the round trip within `limit`.
[[nodiscard]] boost::asio::awaitable<std::expected<marshaling::HsmResponse, core::HsmConnectionError>>
send_on_server_connection(const HsmServerConnection& connection, e2e::HsmConnectionMetrics& metrics,
                          std::chrono::nanoseconds limit, marshaling::HsmRequest request);

}  // namespace velmora::connection
