#pragma once
// Asynchronous retry routine and the retried lookup of usable HSM connections.
//
// An operation is a callable returning boost::asio::awaitable<std::expected<T, E>>;
// it is called afresh for every attempt. Attempts are numbered 0..retries, so an
// operation runs at most retries + 1 times; between failed attempts the routine sleeps
// on a timer of the calling coroutine's executor (never blocking a thread), or through
// the sleep the caller gives (tests keep a clock of their own that way). Cancelling the
// caller cancels the running attempt or the pending sleep.
//
// Events (target "velmora_utils::retry"):
//   warn  "Receive error: {}. For Operation {}. Going to retry. Attempts {}/{}"
//   error "Operation {} failed after {} retries with error: {}"
//   error "Received non-retryable error: {}. For Operation {}. Not going to retry."
// The error text is e.display() (or e->display() for boxed errors), else fmt's "{}".

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "async/join.hpp"

namespace velmora::async {

using RetryDuration = std::chrono::nanoseconds;

// min(initial * 2^attempt, maximum); 2^attempt saturates at 4294967295 and a product
// beyond the duration's range is the maximum.
[[nodiscard]] RetryDuration exponential_wait(std::uint32_t attempt, RetryDuration initial, RetryDuration maximum) noexcept;
// min(r * 2^attempt * initial, maximum) in double precision, r in [0, 1).
[[nodiscard]] RetryDuration randomized_wait(std::uint32_t attempt, RetryDuration initial, RetryDuration maximum,
                                            double r) noexcept;
// As above with r drawn uniformly from [0, 1).
[[nodiscard]] RetryDuration randomized_wait(std::uint32_t attempt, RetryDuration initial, RetryDuration maximum);

namespace detail {

template <class R>
struct RetryResult;
template <class T, class E>
struct RetryResult<boost::asio::awaitable<std::expected<T, E>>> {
    using type = std::expected<T, E>;
    using error = E;
};

template <class Op>
using retry_result_t = typename RetryResult<std::invoke_result_t<Op&>>::type;
template <class Op>
using retry_error_t = typename RetryResult<std::invoke_result_t<Op&>>::error;

template <class E>
std::string error_text(const E& e) {
    if constexpr (requires { { e.display() } -> std::convertible_to<std::string>; })
        return e.display();
    else if constexpr (requires { { e->display() } -> std::convertible_to<std::string>; })
        return e->display();
    else
        return fmt::format("{}", e);
}

template <class E>
bool error_is_retryable(const E& e) {
    if constexpr (requires { { e.is_retryable() } -> std::convertible_to<bool>; })
        return e.is_retryable();
    else
        return e->is_retryable();
}

void log_going_to_retry(std::string_view error, std::string_view operation, std::uint32_t attempt,
                        std::uint32_t retries);
void log_gave_up(std::string_view operation, std::uint32_t retries, std::string_view error);
void log_not_retryable(std::string_view error, std::string_view operation);

}  // namespace detail

// The sleep between attempts in production: a timer of the calling coroutine's executor.
struct TimerSleep {
    boost::asio::awaitable<void> operator()(RetryDuration wait) const;
};

// A time after which no attempt of an operation starts, read on `clock` (null: the steady
// clock). An attempt under way runs to its own end.
struct RetryDeadline {
    std::chrono::steady_clock::time_point at;
    std::function<std::chrono::steady_clock::time_point()> clock;

    // Whether an attempt that starts after `wait` from now starts by the deadline.
    [[nodiscard]] bool allows(RetryDuration wait) const;
};

namespace detail {

// The common loop. `retryable` is nullptr-like (std::nullptr_t) for "retry every error".
// `name` is a std::string, or a std::string_view of text that outlives the loop.
// With a deadline, a retry that would start after it is not made: the loop ends as when
// the count runs out, naming the retries made.
template <class Name, class Op, class Retryable, class Wait, class Sleep = TimerSleep>
boost::asio::awaitable<retry_result_t<Op>> retry_loop(Name name, std::uint32_t retries, Op op, Retryable retryable,
                                                      Wait wait, Sleep sleep = {},
                                                      std::optional<RetryDeadline> deadline = std::nullopt) {
    for (std::uint32_t attempt = 0;; ++attempt) {
        auto result = co_await op();
        if (result) co_return result;
        const auto& error = result.error();
        if constexpr (!std::is_same_v<Retryable, std::nullptr_t>) {
            if (!retryable(error)) {
                log_not_retryable(error_text(error), name);
                co_return result;
            }
        }
        if (attempt >= retries) {
            log_gave_up(name, retries, error_text(error));
            co_return result;
        }
        const RetryDuration delay = wait(attempt);
        if (deadline && !deadline->allows(delay)) {
            log_gave_up(name, attempt, error_text(error));
            co_return result;
        }
        log_going_to_retry(error_text(error), name, attempt, retries);
        co_await sleep(delay);
    }
}

}  // namespace detail

// Retries every error, sleeping `delay` after each failed attempt.
template <class Op, class Sleep = TimerSleep>
boost::asio::awaitable<detail::retry_result_t<Op>> retry_fixed_delay(std::string name, std::uint32_t retries,
                                                                     RetryDuration delay, Op op, Sleep sleep = {}) {
    return detail::retry_loop(std::move(name), retries, std::move(op), nullptr,
                              [delay](std::uint32_t) { return delay; }, std::move(sleep));
}

// Stops at once on an error that `retryable(error)` refuses; exponential waits.
template <class Op, class Retryable>
boost::asio::awaitable<detail::retry_result_t<Op>> retry_exponential(std::string name, std::uint32_t retries,
                                                                     RetryDuration initial, RetryDuration maximum,
                                                                     Op op, Retryable retryable) {
    return detail::retry_loop(std::move(name), retries, std::move(op), std::move(retryable),
                              [initial, maximum](std::uint32_t a) { return exponential_wait(a, initial, maximum); });
}

// Stops at once on an error that `retryable(error)` refuses; after failed attempt n
// waits `wait(n)`.
template <class Op, class Retryable, class Wait>
boost::asio::awaitable<detail::retry_result_t<Op>> retry_with_waits(std::string name, std::uint32_t retries, Op op,
                                                                    Retryable retryable, Wait wait) {
    return detail::retry_loop(std::move(name), retries, std::move(op), std::move(retryable), std::move(wait));
}

// As retry_exponential with randomised waits.
template <class Op, class Retryable>
boost::asio::awaitable<detail::retry_result_t<Op>> retry_randomized(std::string name, std::uint32_t retries,
                                                                    RetryDuration initial, RetryDuration maximum,
                                                                    Op op, Retryable retryable) {
    return detail::retry_loop(std::move(name), retries, std::move(op), std::move(retryable),
                              [initial, maximum](std::uint32_t a) { return randomized_wait(a, initial, maximum); });
}

// As above, and no attempt starts after `deadline`.
template <class Op, class Retryable>
boost::asio::awaitable<detail::retry_result_t<Op>> retry_randomized(std::string name, std::uint32_t retries,
                                                                    RetryDuration initial, RetryDuration maximum,
                                                                    Op op, Retryable retryable, RetryDeadline deadline) {
    return detail::retry_loop(
        std::move(name), retries, std::move(op), std::move(retryable),
        [initial, maximum](std::uint32_t a) { return randomized_wait(a, initial, maximum); }, TimerSleep{},
        std::optional<RetryDeadline>(std::move(deadline)));
}

// The generic form the layers use: exponential waits, stopping on an error whose
// is_retryable() answers false (e.g. any velmora::core::VelmoraInnerError, or a box).
template <class Op>
boost::asio::awaitable<detail::retry_result_t<Op>> retry(std::string name, std::uint32_t retries,
                                                         RetryDuration base_delay, RetryDuration max_delay, Op op) {
    return retry_exponential(std::move(name), retries, base_delay, max_delay, std::move(op),
                             [](const detail::retry_error_t<Op>& e) { return detail::error_is_retryable(e); });
}

// ---- Retried lookup of usable HSM connections ------------------------------------

inline constexpr std::string_view kGetHsmConnectionOperation = "get_hsm_connection";
inline constexpr std::uint32_t kGetHsmConnectionRetries = 7;
inline constexpr RetryDuration kGetHsmConnectionDelay = std::chrono::milliseconds(500);

// The failure of one look that found no usable connection.
struct NoUsableConnection {
    [[nodiscard]] std::string display() const { return "Connection retry attempts on HSM failed"; }
};

// One look at a pool: runs every connection's readiness query together and keeps the
// connections that answered with themselves, in query order.
template <class C>
boost::asio::awaitable<std::vector<C>> ready_connections(std::vector<boost::asio::awaitable<std::optional<C>>> queries) {
    auto answers = co_await join_all(std::move(queries));
    std::vector<C> ready;
    for (auto& a : answers)
        if (a) ready.push_back(std::move(*a));
    co_return ready;
}

// Looks at the pool up to 8 times, `delay` apart (500 ms in production), until a look
// finds a usable connection. `look` is a callable returning awaitable<std::vector<C>>:
// one look at the pool (take its read lock, run ready_connections, release the lock).
// Never fails: after the last empty look the result is the empty list.
template <class Look, class Sleep = TimerSleep>
auto retry_get_hsm_connection(Look look, RetryDuration delay = kGetHsmConnectionDelay, Sleep sleep = {})
    -> std::invoke_result_t<Look&> {
    using List = typename std::invoke_result_t<Look&>::value_type;
    auto attempt = [look = std::move(look)]() mutable -> boost::asio::awaitable<std::expected<List, NoUsableConnection>> {
        List found = co_await look();
        if (found.empty()) co_return std::unexpected(NoUsableConnection{});
        co_return found;
    };
    // Every request looks: the constant name costs no heap block.
    auto result = co_await detail::retry_loop(kGetHsmConnectionOperation, kGetHsmConnectionRetries, std::move(attempt),
                                              nullptr, [delay](std::uint32_t) { return delay; }, std::move(sleep));
    co_return result ? std::move(*result) : List{};
}

}  // namespace velmora::async
