/*
 * Works out how long the retry loop pauses after a failed attempt, whether a deadline still leaves
 * room for the next one, and writes the loop's log lines. A wait function turns the zero-based
 * attempt number into a delay, RetryDeadline::allows() may refuse it, and TimerSleep then sleeps
 * it. No state is kept here between calls.
 */
#include "async/retry.hpp"

#include <cmath>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log.hpp"
#include "utils/random.hpp"

namespace velmora::async {

namespace {
constexpr std::string_view kTarget = "velmora_utils::retry";
}

RetryDuration exponential_wait(std::uint32_t attempt, RetryDuration initial, RetryDuration maximum) noexcept {
    const std::uint64_t factor = attempt >= 32 ? std::numeric_limits<std::uint32_t>::max() : (std::uint64_t{1} << attempt);
    const auto base = initial.count();
    RetryDuration::rep product = 0;
    // An initial of 3 s times 4294967295 is about 1.29e19 ns, past the signed 64-bit limit of
    // about 9.22e18, so the overflow check answers maximum. A negative initial does too.
    if (base < 0 || __builtin_mul_overflow(base, static_cast<RetryDuration::rep>(factor), &product)) return maximum;
    return std::min(RetryDuration(product), maximum);
}

RetryDuration randomized_wait(std::uint32_t attempt, RetryDuration initial, RetryDuration maximum, double r) noexcept {
    const double factor = attempt >= 32 ? static_cast<double>(std::numeric_limits<std::uint32_t>::max())
                                        : static_cast<double>(std::uint64_t{1} << attempt);
    const double seconds = r * factor * (static_cast<double>(initial.count()) / 1e9);
    const double max_seconds = static_cast<double>(maximum.count()) / 1e9;
    // Negated so that a NaN also ends as maximum. For example, r 0.5, attempt 2 and initial 100 ms
    // give 0.5 * 4 * 0.1 = 0.2 s.
    if (!(seconds < max_seconds)) return maximum;
    return RetryDuration(static_cast<RetryDuration::rep>(std::llround(seconds * 1e9)));
}

RetryDuration randomized_wait(std::uint32_t attempt, RetryDuration initial, RetryDuration maximum) {
    return randomized_wait(attempt, initial, maximum, utils::random_unit());
}

bool RetryDeadline::allows(RetryDuration wait) const {
    const auto now = clock ? clock() : std::chrono::steady_clock::now();
    // Compares with the time left because now + wait could overflow for a huge wait. A start
    // exactly at the deadline is allowed.
    return now <= at && wait <= at - now;
}

namespace detail {

// With 7 retries the lines run from 0/7 to 6/7; the eighth failure goes to log_gave_up().
void log_going_to_retry(std::string_view error, std::string_view operation, std::uint32_t attempt,
                        std::uint32_t retries) {
    platform::log(platform::LogLevel::warn, kTarget, "Receive error: {}. For Operation {}. Going to retry. Attempts {}/{}",
                  error, operation, attempt, retries);
}

void log_gave_up(std::string_view operation, std::uint32_t retries, std::string_view error) {
    platform::log(platform::LogLevel::err, kTarget, "Operation {} failed after {} retries with error: {}", operation,
                  retries, error);
}

void log_not_retryable(std::string_view error, std::string_view operation) {
    platform::log(platform::LogLevel::err, kTarget,
                  "Received non-retryable error: {}. For Operation {}. Not going to retry.", error, operation);
}

}  // namespace detail

boost::asio::awaitable<void> TimerSleep::operator()(RetryDuration wait) const {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
    // A cancelled wait throws here, which ends the retry loop without another attempt.
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace velmora::async
