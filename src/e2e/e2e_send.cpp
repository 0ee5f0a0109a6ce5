#include "e2e/e2e_send.hpp"

#include <utility>

#include "e2e/log_targets.hpp"
#include "platform/log.hpp"

namespace velmora::e2e {

using platform::LogLevel;

namespace {

// The command laid out as packet data; a secret command's stays in secret memory.
auto format_request(const HsmRequest& request) { return codec::prepare_e2e_request(request); }
auto format_request(const marshaling::SecretHsmRequest& request) { return codec::prepare_e2e_request_secret(request); }

// M2 to M8 around one round trip. `Held` is the request itself (a plain request, moved in,
// so that its caller needs no frame to hold it) or a reference to a secret one.
template <class Answer, class Held, class RoundTrip>
boost::asio::awaitable<std::expected<Answer, HsmConnectionError>> send_through(
    std::shared_ptr<const ConnectedServers> connected, ServerConnection& server, Held request,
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
    // Plain calls: the round trip's own frame holds the connection and the request.
    ServerConnection& server = connected->management();
    return send_through<HsmResponse, HsmRequest>(std::move(connected), server, std::move(request), limit,
                                                 send_e2e_request);
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_crypto_e2e_request(
    std::shared_ptr<const ConnectedServers> connected, HsmRequest request, std::chrono::nanoseconds limit) {
    ServerConnection& server = connected->cryptographic();
    return send_through<HsmResponse, HsmRequest>(std::move(connected), server, std::move(request), limit,
                                                 send_e2e_request);
}

boost::asio::awaitable<std::expected<marshaling::SecretHsmResponse, HsmConnectionError>>
send_crypto_e2e_request_with_secret_response(std::shared_ptr<const ConnectedServers> connected, HsmRequest request,
                                             std::chrono::nanoseconds limit) {
    ServerConnection& server = connected->cryptographic();
    return send_through<marshaling::SecretHsmResponse, HsmRequest>(std::move(connected), server, std::move(request),
                                                                   limit, send_e2e_request_with_secret_response);
}

boost::asio::awaitable<std::expected<marshaling::SecretHsmResponse, HsmConnectionError>>
send_management_e2e_request_with_secret_response(std::shared_ptr<const ConnectedServers> connected, HsmRequest request,
                                                 std::chrono::nanoseconds limit) {
    ServerConnection& server = connected->management();
    return send_through<marshaling::SecretHsmResponse, HsmRequest>(std::move(connected), server, std::move(request),
                                                                   limit, send_e2e_request_with_secret_response);
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_management_e2e_secret_request(
    std::shared_ptr<const ConnectedServers> connected, const marshaling::SecretHsmRequest& request,
    std::chrono::nanoseconds limit) {
    ServerConnection& server = connected->management();
    return send_through<HsmResponse, const marshaling::SecretHsmRequest&>(std::move(connected), server, request, limit,
                                                                          send_e2e_request);
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_crypto_e2e_secret_request(
    std::shared_ptr<const ConnectedServers> connected, const marshaling::SecretHsmRequest& request,
    std::chrono::nanoseconds limit) {
    ServerConnection& server = connected->cryptographic();
    return send_through<HsmResponse, const marshaling::SecretHsmRequest&>(std::move(connected), server, request, limit,
                                                                          send_e2e_request);
}

}  // namespace velmora::e2e
