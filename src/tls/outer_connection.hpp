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
#include "tls/tls_settings.hpp"

namespace velmora::tls {

// One connection attempt: context, address translation, TCP connect (every resolved
// address in turn), TLS handshake naming and checking the server "Velmora". No time
// limit of its own; abandoning it closes whatever it opened.
[[nodiscard]] boost::asio::awaitable<std::expected<BufferedTlsStream, ServerConnectionError>> connect_tls_to_server(
    const ServerTlsConfig& tls, const AddressTranslation& translation, const HsmAddress& hsm,
    std::size_t write_capacity = kDispatcherWriteCapacity);

// Runs connect_tls_to_server under the schedule: each attempt raced against its time
// limit (ConnectionTimeout), configuration faults final at once, other failures retried
// after min(max_delay, base_delay * 2^n). Fails with ConnectionInternal(last error).
[[nodiscard]] boost::asio::awaitable<std::expected<BufferedTlsStream, ConnectionSetupError>> connect_with_time_limit(
    const ServerTlsConfig& tls, const AddressTranslation& translation, const HsmAddress& hsm,
    std::size_t write_capacity = kDispatcherWriteCapacity, ConnectSchedule schedule = {});

}  // namespace velmora::tls
