#pragma once
// Authorising an HSM session that an end-to-end handshake produced, before it carries
// any other command. The command always travels through the management connection's
// end-to-end session and names the session to authorise as its target.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "connection/connected_hsm.hpp"
#include "connection/server_properties.hpp"
#include "core/device_errors.hpp"
#include "e2e/connection_metrics.hpp"

namespace velmora::connection {

inline constexpr std::string_view kHsmConnectionLogTarget =
    "velmora_provider::ark1::hsm_connection::hsm_connection_internal";

// Builds the command with `carrier`'s session handle and `target_session_handle`, sends
// it end to end on `carrier` within `limit` (the answer's metric is recorded, the
// in-flight count is left alone) and checks the answer's response code.
// Errors: AuthorizeSessionRequestFailed (building), E2eRequestProcessingError
// (formatting), AuthorizeSessionFailed (round trip or answer).
[[nodiscard]] boost::asio::awaitable<std::expected<void, core::HsmConnectionError>> authorize_session(
    const HsmServerConnection& carrier, e2e::HsmConnectionMetrics& metrics, std::uint32_t target_session_handle,
    std::chrono::nanoseconds limit = kBringUpRequestLimit);

}  // namespace velmora::connection
