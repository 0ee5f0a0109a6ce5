#pragma once
// Whether one attempt of an HSM request is worth another, and why: the retry decision
// of the configuration layer applied to what came back from an HSM connection, an
// answer or a connection error.

#include <expected>
#include <optional>

#include "config/retry_decision.hpp"
#include "core/device_errors.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"

namespace velmora::connection {

using SendResult = std::expected<marshaling::HsmResponse, core::HsmConnectionError>;
// The same for an answer decrypted straight into secret memory.
using SecretSendResult = std::expected<marshaling::SecretHsmResponse, core::HsmConnectionError>;

// The firmware error an answer reports: its mapped status (187 is Throttled; 261, a full
// audit log, is not); for a successful JSON-extension reply (message type 0xAB, opcode 1)
// an error reply of kind ThroughputLimitExceeded is Throttled and an unreadable one
// HsmResponseProcessing.
[[nodiscard]] std::optional<core::FirmwareError> firmware_error_of(const marshaling::HsmResponse& response);

[[nodiscard]] std::optional<config::RetryAction> get_retry_action(const marshaling::HsmResponse& response);
[[nodiscard]] std::optional<config::RetryAction> get_retry_action(const core::HsmConnectionError& error);
[[nodiscard]] std::optional<config::RetryAction> get_retry_action(const SendResult& result);

// An answer holding key material: its status alone decides (no JSON-extension command
// answers with a secret), and the payload is never read.
[[nodiscard]] std::optional<config::RetryAction> get_retry_action(const marshaling::SecretHsmResponse& response);
[[nodiscard]] std::optional<config::RetryAction> get_retry_action(const SecretSendResult& result);

}  // namespace velmora::connection
