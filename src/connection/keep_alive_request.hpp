#pragma once
// The keep-alive probe of a connected HSM: a bare header of message type 3 sent plain on
// every server connection of the record, each answered by a message of the same type
// within 2 seconds; and, when the keep-alive worker gives up, the failing of every
// request still waiting on those connections.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "connection/connected_hsm.hpp"
#include "core/device_errors.hpp"
#include "dispatcher/keep_alive.hpp"
#include "marshaling/packet.hpp"

namespace velmora::connection {

inline constexpr std::uint8_t kKeepAliveMsgType = 3;
inline constexpr std::chrono::seconds kKeepAliveRequestLimit{2};

// Why one keep-alive attempt failed: the connection's error, or an answer of another
// message type ("message type {}").
class KeepAliveFailure final : public core::Error {
public:
    explicit KeepAliveFailure(core::HsmConnectionError error) : error_(std::move(error)) {}
    // The text of an answer of another message type.
    [[nodiscard]] static KeepAliveFailure wrong_message_type(std::string text) { return KeepAliveFailure(std::move(text)); }

    // Absent for a wrong message type.
    [[nodiscard]] const core::HsmConnectionError* connection_error() const noexcept {
        return error_ ? &*error_ : nullptr;
    }
    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;

private:
    explicit KeepAliveFailure(std::string text) : text_(std::move(text)) {}

    std::optional<core::HsmConnectionError> error_;
    std::string text_;
};

// Header all zero but msg_type 3; no extended header, no payload.
[[nodiscard]] marshaling::HsmRequest keep_alive_request();

// One attempt: both server connections at once when there are two (the first failure
// ends the attempt and abandons the other probe), else the single one.
[[nodiscard]] boost::asio::awaitable<std::expected<void, KeepAliveFailure>> send_keep_alive(
    std::shared_ptr<const ConnectedHsm> connected, std::chrono::nanoseconds limit = kKeepAliveRequestLimit);

// Fails every request waiting on the record's dispatchers (management first) with
// "All pending messages cleared".
void keep_alive_clear_pending(const ConnectedHsm& connected);

// The record as the keep-alive worker sees it.
class ConnectedHsmKeepAlive final : public dispatcher::KeepAliveTarget {
public:
    explicit ConnectedHsmKeepAlive(std::shared_ptr<const ConnectedHsm> connected,
                                   std::chrono::nanoseconds limit = kKeepAliveRequestLimit)
        : connected_(std::move(connected)), limit_(limit) {}

    // The HSM's address text, as every keep-alive line names it.
    [[nodiscard]] std::string keep_alive_name() const override { return connected_->hsm_info().ip(); }
    [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> keep_alive() override;
    void clear_pending() override { keep_alive_clear_pending(*connected_); }

private:
    std::shared_ptr<const ConnectedHsm> connected_;
    std::chrono::nanoseconds limit_;
};

}  // namespace velmora::connection
