#include "e2e/e2e_send.hpp"

#include "e2e/log_targets.hpp"
#include "platform/log.hpp"

namespace velmora::e2e {

using platform::LogLevel;

namespace {

// The command laid out as packet data; a secret command's stays in secret memory.
auto format_request(const HsmRequest& request) { return codec::prepare_e2e_request(request); }
auto format_request(const marshaling::SecretHsmRequest& request) { return codec::prepare_e2e_request_secret(request); }

// M2 to M8 around one round trip.
template <class Answer, class Request, class RoundTrip>
boost::asio::awaitable<std::expected<Answer, HsmConnectionError>> send_through(
    std::shared_ptr<const ConnectedServers> connected, ServerConnection& server, const Request& request,
    std::chrono::nanoseconds limit, RoundTrip round_trip) {
    if (request.header().session_handle != server.e2e_session_handle) {
        co_return std::unexpected(HsmConnectionError(HsmConnectionErrorKind::E2eSessionHandleMismatch));
    }
    auto formatted = format_request(request);
    if (!formatted) {
        co_return std::unexpected(
            HsmConnectionError::boxing(HsmConnectionErrorKind::E2eRequestProcessingError, formatted.error()));
    }
    platform::log(LogLevel::trace, kHsmConnectionInternalLogTarget, "Successfully formatted e2e request.");
    // Lowered again on every way out, an abandoned send included.
    PendingRequestGuard pending(*connected->metrics);
    co_return co_await round_trip(limit, formatted->request, formatted->lengths, server, *connected->metrics);
}

}  // namespace

ServerConnection& ConnectedServers::management() const {
    if (const auto* single = std::get_if<std::shared_ptr<ServerConnection>>(&servers)) return **single;
    return *std::get<Separate>(servers).management;
}

ServerConnection& ConnectedServers::cryptographic() const {
    if (const auto* single = std::get_if<std::shared_ptr<ServerConnection>>(&servers)) return **single;
    return *std::get<Separate>(servers).cryptographic;
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_management_e2e_request(
    std::shared_ptr<const ConnectedServers> connected, HsmRequest request, std::chrono::nanoseconds limit) {
    ServerConnection& server = connected->management();
    co_return co_await send_through<HsmResponse>(connected, server, request, limit, send_e2e_request);
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_crypto_e2e_request(
    std::shared_ptr<const ConnectedServers> connected, HsmRequest request, std::chrono::nanoseconds limit) {
    ServerConnection& server = connected->cryptographic();
    co_return co_await send_through<HsmResponse>(connected, server, request, limit, send_e2e_request);
}

boost::asio::awaitable<std::expected<marshaling::SecretHsmResponse, HsmConnectionError>>
send_crypto_e2e_request_with_secret_response(std::shared_ptr<const ConnectedServers> connected, HsmRequest request,
                                             std::chrono::nanoseconds limit) {
    ServerConnection& server = connected->cryptographic();
    co_return co_await send_through<marshaling::SecretHsmResponse>(connected, server, request, limit,
                                                                   send_e2e_request_with_secret_response);
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_management_e2e_secret_request(
    std::shared_ptr<const ConnectedServers> connected, const marshaling::SecretHsmRequest& request,
    std::chrono::nanoseconds limit) {
    ServerConnection& server = connected->management();
    co_return co_await send_through<HsmResponse>(connected, server, request, limit, send_e2e_request);
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_crypto_e2e_secret_request(
    std::shared_ptr<const ConnectedServers> connected, const marshaling::SecretHsmRequest& request,
    std::chrono::nanoseconds limit) {
    ServerConnection& server = connected->cryptographic();
    co_return co_await send_through<HsmResponse>(connected, server, request, limit, send_e2e_request);
}

}  // namespace velmora::e2e
