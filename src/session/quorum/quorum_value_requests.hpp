#pragma once
// The quorum value (M) of a service and the two token time limits on one HSM
// connection, and the quorum value the whole cluster agrees on.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/quorum_commands.hpp"
#include "connection/hsm_connection.hpp"
#include "core/firmware_error.hpp"
#include "session/quorum/quorum_token_errors.hpp"

namespace velmora::session {

[[nodiscard]] boost::asio::awaitable<std::expected<void, session::SetQuorumValueError>> set_quorum_value_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, std::uint32_t service, std::uint8_t value);

[[nodiscard]] boost::asio::awaitable<std::expected<std::uint8_t, session::ListQuorumValuesError>>
list_quorum_values_on_connection(std::shared_ptr<connection::HsmConnection> connection, std::uint32_t service);

// Every connection's value at once: the first failure in list order, Device(Disconnected)
// for no connections, Inconsistent when two differ, else the one value.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint8_t, session::ListQuorumValuesError>>
list_quorum_value_on_all_connections(std::vector<std::shared_ptr<connection::HsmConnection>> connections,
                                     std::uint32_t service);

// `first` chooses the first time limit (the approval's), else the second. 0 seconds:
// InvalidTimeout(0, 1); 2^31 or more: TimeoutTooLarge; nothing is sent for either.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::SetTokenTimeoutError>>
set_quorum_token_timeout_on_connection(std::shared_ptr<connection::HsmConnection> connection, std::uint64_t seconds,
                                       bool first);

[[nodiscard]] boost::asio::awaitable<std::expected<codec::TokenTimeouts, session::ListTokenTimeoutsError>>
list_quorum_token_timeouts_on_connection(std::shared_ptr<connection::HsmConnection> connection);

// The HSM's refusals of the quorum value and token time-limit commands. A throttled answer
// is Device(Throttled); what has no reading of its own is boxed.
[[nodiscard]] SetQuorumValueError set_quorum_value_error_from(core::FirmwareError error);
[[nodiscard]] SetTokenTimeoutError set_timeout_error_from(core::FirmwareError error);

}  // namespace velmora::session
