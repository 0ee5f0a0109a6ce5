/*
 * Sends requests over one HSM connection, either once or again while the HSM is throttled. The
 * functions at the end choose a route and a time limit, then go straight to `attempt_on` or
 * through `send_with_retry`, which wraps it in a closure for `send_while_throttled`. That loop
 * decides little itself: it performs the action the attempt machine names, reports back what
 * happened and gets the next one. The coroutines pass requests and flags by reference, so the
 * outermost one has to own them until the answer is there.
 */
#include "connection/throttled_send.hpp"

#include <optional>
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

asio::awaitable<SendResult> send_once(std::shared_ptr<const ConnectedHsm> connected, marshaling::HsmRequest request,
                                      std::chrono::nanoseconds limit, Route route) {
    // `connected` is a by-value parameter and so lives in this coroutine's frame. The record
    // therefore stays alive until the send ends, even if the connection lets go of its own
    // reference meanwhile.
    auto servers = ConnectedHsm::e2e_servers(connected);
    if (route == Route::Management) co_return co_await e2e::send_management_e2e_request(servers, std::move(request), limit);
    co_return co_await e2e::send_crypto_e2e_request(servers, std::move(request), limit);
}

// A secret request is formatted anew from the caller's copy at every attempt; it never
// passes through an ordinary buffer.
asio::awaitable<SendResult> send_once(std::shared_ptr<const ConnectedHsm> connected,
                                      const marshaling::SecretHsmRequest& request, std::chrono::nanoseconds limit,
                                      Route route) {
    // The request is held by reference across the await, so the caller must keep it alive and
    // unchanged until the attempt ends.
    auto servers = ConnectedHsm::e2e_servers(connected);
    if (route == Route::Management) co_return co_await e2e::send_management_e2e_secret_request(servers, request, limit);
    co_return co_await e2e::send_crypto_e2e_secret_request(servers, request, limit);
}

// Reads the record and sends once; the record is let go when the attempt ends. A single
// attempt hands its plain request on without a copy; a retry copies it from the caller's.
// `handed_over` is cleared when there was no connected record to send on.
template <class Request>
asio::awaitable<SendResult> attempt_on(HsmConnection& connection, Request&& request, Route route,
                                       std::chrono::nanoseconds limit, bool& handed_over) {
    auto connected = connection.get_server_connection();
    if (!connected) {
        // Only ever cleared here, never set, so the caller has to pass in a flag that is already
        // true. It tells a request that never left from one that was sent and failed, which the
        // error alone does not settle.
        handed_over = false;
        co_return std::unexpected(std::move(connected.error()));
    }
    // The forward chooses between move and copy: a temporary plain request is moved into
    // `send_once`, while one passed as a named object is copied and stays usable for the next
    // attempt. A secret request binds to the overload that takes a reference.
    co_return co_await send_once(std::move(*connected), std::forward<Request>(request), limit, route);
}

// A plain request is copied from the caller's for every attempt, a secret one laid out anew.
template <class Request>
asio::awaitable<SendResult> send_with_retry(HsmConnection& connection, const Request& request, Route route) {
    // Read once before the first attempt, so a resend runs under the same limit as the first send.
    // The limit applies to one attempt; waits and resends come on top.
    const auto limit = connection.request_time_limit();
    // The references stay valid because this coroutine awaits the whole loop, and its own caller
    // keeps the request in its frame until then.
    ThrottledAttempt<SendResult> attempt = [&connection, &request, route, limit](bool& handed_over) {
        return attempt_on(connection, request, route, limit, handed_over);
    };
    std::function<std::string()> name = [&connection] { return connection.display(); };
    co_return co_await send_while_throttled(connection.retry_strategy(), std::move(name), std::move(attempt), sleep_for);
}

}  // namespace

// Runs until the machine asks for something other than a send, a wait or a sleep, then returns the
// latest result, be it an answer or an error. With a strategy that allows one retry, a throttled
// HSM gives send, compute wait, sleep, send, compute wait, finish.
template <class Result>
asio::awaitable<Result> send_while_throttled(const dispatcher::RetryStrategy* strategy, std::function<std::string()> name,
                                             ThrottledAttempt<Result> attempt, RetrySleep sleep) {
    using Kind = AttemptAction::Kind;
    AttemptMachine machine = AttemptMachine::on_connection();
    // Empty until the first send. Finishing reads it without a check, which relies on the machine
    // asking for a send first.
    std::optional<Result> last;
    bool first = true;
    // The request is the caller's, made already.
    AttemptAction action = machine.start(std::move(name));
    action = machine.next(attempt_event::Made{});
    for (;;) {
        // Written before the action is performed, so the line announcing a wait appears when the
        // wait begins and not after it.
        dispatcher::write_lines(action.lines);
        switch (action.kind) {
            case Kind::Send: {
                // The last resend's verdict is never asked: nothing follows it.
                const bool last_resend = machine.attempt() == AttemptMachine::kLastAttempt;
                // Set anew for every attempt, since an attempt only clears it.
                bool handed_over = true;
                Result result = co_await attempt(handed_over);
                last.emplace(std::move(result));
                // The result is judged only when a resend could follow. Without a strategy there
                // is none, and a first attempt that found no connected record ends the call. If
                // the record is missing at a later attempt, `first` is already false and the error
                // is judged like any other.
                const bool verdict = strategy != nullptr && !last_resend && (handed_over || !first);
                first = false;
                action = machine.next(attempt_event::Sent{.status = std::nullopt,
                                                          .retry_action = verdict ? get_retry_action(*last) : std::nullopt,
                                                          .handed_over = handed_over,
                                                          .retries_configured = strategy != nullptr});
                break;
            }
            case Kind::ComputeWait:
                // The strategy is dereferenced unchecked. The machine was told through
                // `retries_configured` whether there is one, and must ask for a wait only if so.
                action = machine.next(attempt_event::WaitComputed{strategy->retry_wait_for_attempt(action.attempt)});
                break;
            case Kind::Sleep:
                co_await sleep(action.wait);
                action = machine.next(attempt_event::Slept{});
                break;
            default: co_return std::move(*last);  // Finish: this policy ends only with the last result
        }
    }
}

// The template's body is in this source file alone, so other files can link only against the two
// instantiations given here. Another result type needs its own line, and a `get_retry_action` that
// accepts it.
template asio::awaitable<SendResult> send_while_throttled<SendResult>(const dispatcher::RetryStrategy*,
                                                                      std::function<std::string()>,
                                                                      ThrottledAttempt<SendResult>, RetrySleep);
template asio::awaitable<SecretSendResult> send_while_throttled<SecretSendResult>(const dispatcher::RetryStrategy*,
                                                                                  std::function<std::string()>,
                                                                                  ThrottledAttempt<SecretSendResult>,
                                                                                  RetrySleep);

// The timer runs on the executor of the calling coroutine, so waiting suspends that coroutine and
// does not block its thread. If the wait is cancelled, `use_awaitable` reports it as an exception.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(wait));
    co_await timer.async_wait(asio::use_awaitable);
}

// `request` is taken by value so that this frame owns it: the retry loop below holds only a
// reference and copies from it at each attempt.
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
    // Required by `attempt_on` but not read afterwards: with no resend to decide on, the returned
    // error is enough.
    bool handed_over = true;
    co_return co_await attempt_on(connection, std::move(request), Route::Cryptographic, connection.request_time_limit(),
                                  handed_over);
}

asio::awaitable<SendResult> send_request_with_timeout(HsmConnection& connection,
                                                      marshaling::HsmRequest request, std::chrono::nanoseconds limit) {
    bool handed_over = true;
    co_return co_await attempt_on(connection, std::move(request), Route::Cryptographic, limit, handed_over);
}

asio::awaitable<SendResult> send_secret_request(HsmConnection& connection,
                                                marshaling::SecretHsmRequest request) {
    bool handed_over = true;
    // Passed as a named object and not moved, as the secret overload of `send_once` takes a
    // reference. The request stays in this frame until the answer has come.
    co_return co_await attempt_on(connection, request, Route::Cryptographic, connection.request_time_limit(), handed_over);
}

// Does not use `attempt_on`, whose result is a plain answer; the steps are the same, with the
// record fetched first and its error returned if there is none.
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
    // A reference into the record. It stays valid across the await because the by-value
    // `connected` keeps the record alive.
    const auto& dispatcher = connected->connections().cryptographic().dispatcher;
    auto answer = co_await dispatcher->send_dispatched_request(std::move(request), connection.request_time_limit());
    // The dispatcher reports its own error type, which is translated so that callers see the same
    // kind of error as from the end-to-end sends.
    if (!answer) co_return std::unexpected(e2e::hsm_connection_error_from_dispatcher_error(answer.error()));
    co_return std::move(*answer);
}

}  // namespace velmora::connection
