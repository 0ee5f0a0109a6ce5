#include "connection/throttled_send.hpp"

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "e2e/e2e_errors.hpp"
#include "e2e/e2e_send.hpp"
#include "platform/log.hpp"

namespace velmora::connection {

namespace asio = boost::asio;

// Named rather than anonymous: the coroutine frames of the templates below hold a Route,
// and a batch build refuses frames whose members have internal linkage.
namespace throttled_send_detail {
enum class Route : std::uint8_t { Management, Cryptographic };
}
using throttled_send_detail::Route;

namespace {

using platform::LogLevel;

constexpr std::uint8_t kLastAttempt = 255;

asio::awaitable<SendResult> send_once(std::shared_ptr<const ConnectedHsm> connected, marshaling::HsmRequest request,
                                      std::chrono::nanoseconds limit, Route route) {
    auto servers = ConnectedHsm::e2e_servers(connected);
    if (route == Route::Management) co_return co_await e2e::send_management_e2e_request(servers, std::move(request), limit);
    co_return co_await e2e::send_crypto_e2e_request(servers, std::move(request), limit);
}

// A secret request is formatted anew from the caller's copy at every attempt; it never
// passes through an ordinary buffer.
asio::awaitable<SendResult> send_once(std::shared_ptr<const ConnectedHsm> connected,
                                      const marshaling::SecretHsmRequest& request, std::chrono::nanoseconds limit,
                                      Route route) {
    auto servers = ConnectedHsm::e2e_servers(connected);
    if (route == Route::Management) co_return co_await e2e::send_management_e2e_secret_request(servers, request, limit);
    co_return co_await e2e::send_crypto_e2e_secret_request(servers, request, limit);
}

// Reads the record and sends once; the record is let go when the attempt ends. A single
// attempt hands its plain request on without a copy; a retry copies it from the caller's.
template <class Request>
asio::awaitable<SendResult> attempt_on(HsmConnection& connection, Request&& request, Route route,
                                       std::chrono::nanoseconds limit) {
    auto connected = connection.get_server_connection();
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    co_return co_await send_once(std::move(*connected), std::forward<Request>(request), limit, route);
}

template <class Request>
asio::awaitable<SendResult> send_with_retry(HsmConnection& connection, const Request& request,
                                            Route route) {
    const auto limit = connection.request_time_limit();
    auto connected = connection.get_server_connection();
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    SendResult first = co_await send_once(std::move(*connected), request, limit, route);
    // The connection's own address: an answer in hand is never traded for a failed
    // re-read of the state.
    std::string address = connection.display();
    const dispatcher::RetryStrategy* strategy = connection.retry_strategy();
    SendAttempt again = [&connection, &request, route, limit]() { return attempt_on(connection, request, route, limit); };
    co_return co_await retry_while_throttled(strategy, std::move(address), std::move(first), std::move(again), sleep_for);
}


}  // namespace

template <class Result>
asio::awaitable<Result> retry_while_throttled(const dispatcher::RetryStrategy* strategy, std::string address, Result first,
                                      std::function<asio::awaitable<Result>()> attempt, RetrySleep sleep) {
    Result last = std::move(first);
    for (std::uint8_t attempts = 1;; ++attempts) {
        if (strategy == nullptr) co_return last;
        const auto action = get_retry_action(last);
        if (!action) co_return last;
        const auto wait = strategy->retry_wait_for_attempt(attempts);
        if (!wait) {
            platform::log(LogLevel::warn, kHsmConnectionImplLogTarget,
                          "Retries exhausted after {} attempt(s) due to {} on {}. Will not retry further.", attempts,
                          config::retry_action_name(*action), address);
            co_return last;
        }
        if (*action != config::RetryAction::Throttled) co_return last;
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*wait).count();
        platform::log(LogLevel::warn, kHsmConnectionImplLogTarget,
                      "HL001: Throttling request and waiting {}ms for retry #{} on {}. For more information, refer to "
                      "the Tarsel Velmora user guide\u2019s troubleshooting section on receiving messages indicating an "
                      "HSM is throttled.",
                      wait_ms, attempts, address);
        co_await sleep(*wait);
        last = co_await attempt();
        if (attempts == kLastAttempt) {
            platform::log(LogLevel::warn, kHsmConnectionImplLogTarget, "Max retry #{} reached. Will not retry further.",
                          attempts);
            co_return last;
        }
    }
}

template asio::awaitable<SendResult> retry_while_throttled<SendResult>(const dispatcher::RetryStrategy*, std::string,
                                                                       SendResult, SendAttempt, RetrySleep);
template asio::awaitable<SecretSendResult> retry_while_throttled<SecretSendResult>(const dispatcher::RetryStrategy*,
                                                                                   std::string, SecretSendResult,
                                                                                   SecretSendAttempt, RetrySleep);

asio::awaitable<void> sleep_for(std::chrono::nanoseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(wait));
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<SendResult> send_with_throttling_retry(HsmConnection& connection,
                                                       marshaling::HsmRequest request) {
    co_return co_await send_with_retry(connection, request, Route::Management);
}

asio::awaitable<SendResult> send_crypto_with_throttling_retry(HsmConnection& connection,
                                                              marshaling::HsmRequest request) {
    co_return co_await send_with_retry(connection, request, Route::Cryptographic);
}

asio::awaitable<SendResult> send_secret_with_throttling_retry(HsmConnection& connection,
                                                              marshaling::SecretHsmRequest request) {
    co_return co_await send_with_retry(connection, request, Route::Management);
}

asio::awaitable<SendResult> send_request(HsmConnection& connection, marshaling::HsmRequest request) {
    const auto limit = connection.request_time_limit();
    co_return co_await attempt_on(connection, std::move(request), Route::Cryptographic, limit);
}

asio::awaitable<SendResult> send_request_with_timeout(HsmConnection& connection,
                                                      marshaling::HsmRequest request, std::chrono::nanoseconds limit) {
    co_return co_await attempt_on(connection, std::move(request), Route::Cryptographic, limit);
}

asio::awaitable<SendResult> send_secret_request(HsmConnection& connection,
                                                marshaling::SecretHsmRequest request) {
    const auto limit = connection.request_time_limit();
    co_return co_await attempt_on(connection, request, Route::Cryptographic, limit);
}

asio::awaitable<std::expected<marshaling::SecretHsmResponse, core::HsmConnectionError>> send_request_with_secret_response(
    HsmConnection& connection, marshaling::HsmRequest request) {
    auto connected = connection.get_server_connection();
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    auto servers = ConnectedHsm::e2e_servers(*connected);
    co_return co_await e2e::send_crypto_e2e_request_with_secret_response(std::move(servers), std::move(request),
                                                                         connection.request_time_limit());
}

asio::awaitable<SendResult> send_without_e2e(HsmConnection& connection, marshaling::HsmRequest request) {
    auto connected = connection.get_server_connection();
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    co_return co_await send_without_e2e(connection, std::move(*connected), std::move(request));
}

asio::awaitable<SendResult> send_without_e2e(const HsmConnection& connection,
                                             std::shared_ptr<const ConnectedHsm> connected,
                                             marshaling::HsmRequest request) {
    const auto& dispatcher = connected->connections().cryptographic().dispatcher;
    auto answer = co_await dispatcher->send_dispatched_request(std::move(request), connection.request_time_limit());
    if (!answer) co_return std::unexpected(e2e::hsm_connection_error_from_dispatcher_error(answer.error()));
    co_return std::move(*answer);
}

}  // namespace velmora::connection
