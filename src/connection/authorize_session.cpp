/*
 * Authorises a target session by a request that is built, formatted, sent and checked in turn, all
 * with the carrier's session and its end-to-end channel. Each stage needs the value of the one
 * before it, so the first failure ends the coroutine with that stage's error boxed under its own
 * kind. The trace lines between the stages show how far a call got.
 */
#include "connection/authorize_session.hpp"

#include "codec/e2e_commands.hpp"
#include "platform/log.hpp"

namespace velmora::connection {

namespace {

void trace_authorize(std::string_view message) { platform::log(platform::LogLevel::trace, kHsmConnectionLogTarget, "{}", message); }

}  // namespace

// The carrier and the metrics are references that must stay alive until the awaitable completes.
// When the management session authorises itself, both handles are the same number.
boost::asio::awaitable<std::expected<void, core::HsmConnectionError>> authorize_session(
    const HsmServerConnection& carrier, e2e::HsmConnectionMetrics& metrics, std::uint32_t target_session_handle,
    std::chrono::nanoseconds limit) {
    using Kind = core::HsmConnectionErrorKind;
    auto request = codec::create_authorize_session_request(carrier.session_handle(), target_session_handle);
    if (!request) {
        co_return std::unexpected(core::HsmConnectionError::boxing(Kind::AuthorizeSessionRequestFailed,
                                                                   std::move(request.error())));
    }
    trace_authorize("Sending authorize request to HSM.");
    auto formatted = codec::prepare_e2e_request(*request);
    if (!formatted) {
        co_return std::unexpected(
            core::HsmConnectionError::boxing(Kind::E2eRequestProcessingError, std::move(formatted.error())));
    }
    trace_authorize("Successfully formatted e2e request.");
    auto response = co_await e2e::send_e2e_request(limit, formatted->request, formatted->lengths, *carrier.e2e, metrics);
    if (!response) {
        co_return std::unexpected(core::HsmConnectionError::boxing(Kind::AuthorizeSessionFailed, std::move(response.error())));
    }
    trace_authorize("Received authorize session response from the HSM using e2e.");
    // A completed round trip is not yet success: the answer itself can refuse the command. That
    // refusal gets the same kind as a failed send, so only the boxed cause tells them apart.
    if (auto checked = codec::process_authorize_session_response(std::move(*response)); !checked) {
        co_return std::unexpected(core::HsmConnectionError::boxing(Kind::AuthorizeSessionFailed, std::move(checked.error())));
    }
    trace_authorize("Authorization command succeeded on HSM.");
    co_return std::expected<void, core::HsmConnectionError>{};
}

}  // namespace velmora::connection
