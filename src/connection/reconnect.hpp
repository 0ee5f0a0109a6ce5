#pragma once
// The reconnect task: one look at one connection and, when it is unhealthy, a
// disconnect and a new connect. The pool's monitor starts one for every connection on
// each of its passes; that is what makes reconnection periodic. Whether it acts and what
// it logs is ReconnectFsm's (lifecycle_fsm.hpp).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "connection/connection_lifecycle.hpp"
#include "connection/hsm_connection.hpp"
#include "core/device_errors.hpp"

namespace velmora::connection {

// Disconnected: yes. Ready: when a dispatcher or the keep-alive is unhealthy.
// Connected, Connecting, FailedAuthentication: no (a connect is under way, or only a
// clean-up may undo the state).
[[nodiscard]] bool needs_reconnect(const HsmConnection& connection);

// Guarded clean-up: Connected or Connecting answer ConnectingInProgress and are left
// alone, and so is a Ready that a connect begun after `looked_epoch` (the epoch of the
// state the caller decided on) reached; any other state becomes Disconnected, and the
// cluster clean-up runs while the transition lock is still held (readers see
// Disconnected meanwhile).
[[nodiscard]] boost::asio::awaitable<std::expected<void, core::HsmConnectionError>> disconnect_for_reconnect(
    HsmConnection& connection, StateUpdaterRef updater, std::optional<std::uint64_t> looked_epoch = std::nullopt);

// disconnect_for_reconnect, then connect with the same state updater (a share, as
// connect takes one).
[[nodiscard]] boost::asio::awaitable<std::expected<void, core::HsmConnectionError>> try_reconnect(
    std::shared_ptr<HsmConnection> connection, StateUpdaterRef updater);

// INFO "Connection {} is unhealthy, attempting to reconnect" when it acts, WARN
// "CC000: Failed to reconnect {}. Error: {}" when that fails; silent otherwise. It holds
// a share of the connection: the pool's monitor starts it and does not wait for it.
boost::asio::awaitable<void> reconnect_task(std::shared_ptr<HsmConnection> connection, StateUpdaterRef updater);

}  // namespace velmora::connection
