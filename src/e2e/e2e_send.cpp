#include "e2e/e2e_send.hpp"

#include <type_traits>
#include <utility>

#include "e2e/log_targets.hpp"
#include "platform/log.hpp"

namespace velmora::e2e {

using platform::LogLevel;

namespace {

// The command laid out as packet data; a secret command's stays in secret memory.
// A plain request handed over lends its payload's buffer to the packet data.
auto format_request(HsmRequest&& request) { return codec::prepare_owned_e2e_request(std::move(request)); }
auto format_request(const marshaling::SecretHsmRequest& request) { return codec::prepare_e2e_request_secret(request); }

template <class Answer>
boost::asio::awaitable<std::expected<Answer, HsmConnectionError>> refused(HsmConnectionError error) {
    co_return std::unexpected(std::move(error));
}

// M2 to M8 around one round trip, as plain calls: the checks and the layout are made at
// once, and the round trip's own frame keeps the laid-out request and the connection
// record. `Held` is the request itself (a plain request, moved in) or a reference to a
// secret one.
template <class Answer, class Held, class RoundTrip>
boost::asio::awaitable<std::expected<Answer, HsmConnectionError>> send_through(
    std::shared_ptr<const ConnectedServers> connected, ServerConnection& server, Held request,
    std::chrono::nanoseconds limit, RoundTrip round_trip) {
    if (request.header().session_handle != server.e2e_session_handle) {
        return refused<Answer>(HsmConnectionError(HsmConnectionErrorKind::E2eSessionHandleMismatch));
    }
    auto formatted = format_request(std::forward<Held>(request));
    if (!formatted) {
        return refused<Answer>(
            HsmConnectionError::boxing(HsmConnectionErrorKind::E2eRequestProcessingError, formatted.error()));
    }
    platform::log(LogLevel::trace, kHsmConnectionInternalLogTarget, "Successfully formatted e2e request.");
    HsmConnectionMetrics& metrics = *connected->metrics;
    using Prepared = std::decay_t<decltype(*formatted)>;
    return round_trip(limit, HandedOverRequest<Prepared>{std::move(connected), std::move(*formatted)}, server, metrics);
}

// The round trips of a request handed over, by the kind of answer.
constexpr auto kSend = [](auto&&... args) { return send_e2e_request(std::forward<decltype(args)>(args)...); };
constexpr auto kSendWithSecretResponse = [](auto&&... args) {
    return send_e2e_request_with_secret_response(std::forward<decltype(args)>(args)...);
};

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
    return send_through<HsmResponse, HsmRequest>(std::move(connected), server, std::move(request), limit, kSend);
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_crypto_e2e_request(
    std::shared_ptr<const ConnectedServers> connected, HsmRequest request, std::chrono::nanoseconds limit) {
    ServerConnection& server = connected->cryptographic();
    return send_through<HsmResponse, HsmRequest>(std::move(connected), server, std::move(request), limit, kSend);
}

boost::asio::awaitable<std::expected<marshaling::SecretHsmResponse, HsmConnectionError>>
send_crypto_e2e_request_with_secret_response(std::shared_ptr<const ConnectedServers> connected, HsmRequest request,
                                             std::chrono::nanoseconds limit) {
    ServerConnection& server = connected->cryptographic();
    return send_through<marshaling::SecretHsmResponse, HsmRequest>(std::move(connected), server, std::move(request),
                                                                   limit, kSendWithSecretResponse);
}

boost::asio::awaitable<std::expected<marshaling::SecretHsmResponse, HsmConnectionError>>
send_management_e2e_request_with_secret_response(std::shared_ptr<const ConnectedServers> connected, HsmRequest request,
                                                 std::chrono::nanoseconds limit) {
    ServerConnection& server = connected->management();
    return send_through<marshaling::SecretHsmResponse, HsmRequest>(std::move(connected), server, std::move(request),
                                                                   limit, kSendWithSecretResponse);
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_management_e2e_secret_request(
    std::shared_ptr<const ConnectedServers> connected, const marshaling::SecretHsmRequest& request,
    std::chrono::nanoseconds limit) {
    ServerConnection& server = connected->management();
    return send_through<HsmResponse, const marshaling::SecretHsmRequest&>(std::move(connected), server, request, limit,
                                                                          kSend);
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_crypto_e2e_secret_request(
    std::shared_ptr<const ConnectedServers> connected, const marshaling::SecretHsmRequest& request,
    std::chrono::nanoseconds limit) {
    ServerConnection& server = connected->cryptographic();
    return send_through<HsmResponse, const marshaling::SecretHsmRequest&>(std::move(connected), server, request, limit,
                                                                          kSend);
}

}  // namespace velmora::e2e
