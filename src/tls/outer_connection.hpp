#pragma once
// The outer, mutually authenticated TLS connection to one HSM server, and the connect
// step that runs it under a time limit with retries.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tls/buffered_tls_stream.hpp"
#include "tls/server_connection_context.hpp"
#include "tls/server_connection_error.hpp"

namespace velmora::tls {

// Address of one HSM server connection as configured.
struct HsmAddress {
    std::string ip;  // numeric address or host name
    std::uint16_t port = 0;
    // HSM { IP: "10.0.0.1", Port: 1792 }
    [[nodiscard]] std::string debug() const;
};

// Host and port translation of the cluster (proxies, port forwards). Each function
// answers nothing when a strict mapping has no entry for the host.
struct AddressTranslation {
    std::function<std::optional<std::string>(std::string_view host)> host;
    std::function<std::optional<std::uint16_t>(std::string_view host, std::uint16_t port)> port;

    [[nodiscard]] static AddressTranslation passthrough();
};

// Capacity of the write buffers of the dispatcher's stream.
inline constexpr std::size_t kDispatcherWriteCapacity = 56;

// One connection attempt: context, address translation, TCP connect (every resolved
// address in turn), TLS handshake naming and checking the server "Velmora". No time
// limit of its own; abandoning it closes whatever it opened.
[[nodiscard]] boost::asio::awaitable<std::expected<BufferedTlsStream, ServerConnectionError>> connect_tls_to_server(
    const ServerTlsConfig& tls, const AddressTranslation& translation, const HsmAddress& hsm,
    std::size_t write_capacity = kDispatcherWriteCapacity);

// How patiently connections are attempted.
struct ConnectSchedule {
    std::chrono::nanoseconds attempt_limit = std::chrono::seconds(20);
    std::uint32_t retries = 3;  // attempts after the first
    std::chrono::nanoseconds base_delay = std::chrono::seconds(1);
    std::chrono::nanoseconds max_delay = std::chrono::seconds(8);
    // Told each wait before it starts (tests check the schedule with it).
    std::function<void(std::chrono::nanoseconds)> on_wait;
};

inline constexpr std::string_view kConnectOperation = "tls_connect_with_timeout";

// Runs connect_tls_to_server under the schedule: each attempt raced against its time
// limit (ConnectionTimeout), configuration faults final at once, other failures retried
// after min(max_delay, base_delay * 2^n). Fails with ConnectionInternal(last error).
[[nodiscard]] boost::asio::awaitable<std::expected<BufferedTlsStream, ConnectionSetupError>> connect_with_time_limit(
    const ServerTlsConfig& tls, const AddressTranslation& translation, const HsmAddress& hsm,
    std::size_t write_capacity = kDispatcherWriteCapacity, ConnectSchedule schedule = {});

}  // namespace velmora::tls
