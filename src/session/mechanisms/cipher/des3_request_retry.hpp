#pragma once
// The retry loop around Triple-DES attempts: an attempt the retry decision would repeat is
// run again, on a connection chosen afresh, after the wait the session's strategy gives,
// until the strategy stops or the 255th attempt has failed. The cap is checked before
// the wait, so the last failure is returned at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/retry_decision.hpp"
#include "marshaling/packet.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/cipher/des3_usage_retry.hpp"

namespace velmora::session {

inline constexpr std::uint8_t kDes3LastAttempt = 255;

namespace des3_retry_detail {
void log_no_retries();
void log_calculating();
void log_exhausted(std::uint8_t attempt, config::RetryAction action);
void log_last_attempt(std::uint8_t attempt);
void log_waiting(config::RetryAction action, std::chrono::nanoseconds wait);
}  // namespace des3_retry_detail

template <class Err, class Out = marshaling::Bytes>
using Des3AttemptFn = std::function<boost::asio::awaitable<Des3Attempt<Err, Out>>()>;

template <class Err, class Out = marshaling::Bytes>
[[nodiscard]] boost::asio::awaitable<std::expected<Out, Err>> des3_request_with_retry(
    const BreltonSessionInternal& session, Des3AttemptFn<Err, Out> attempt_once, DriverIo io) {
    for (std::uint8_t attempt = 1;; ++attempt) {
        auto outcome = co_await attempt_once();
        auto& result = outcome.first;
        const auto& action = outcome.second;
        if (result) co_return std::move(*result);
        if (!action) co_return std::unexpected(std::move(result.error()));
        const dispatcher::RetryStrategy* strategy = session.retry_strategy.get();
        if (strategy == nullptr) {
            des3_retry_detail::log_no_retries();
            co_return std::unexpected(std::move(result.error()));
        }
        des3_retry_detail::log_calculating();
        const auto wait = strategy->retry_wait_for_attempt(attempt);
        if (!wait) {
            des3_retry_detail::log_exhausted(attempt, *action);
            co_return std::unexpected(std::move(result.error()));
        }
        if (attempt == kDes3LastAttempt) {
            des3_retry_detail::log_last_attempt(attempt);
            co_return std::unexpected(std::move(result.error()));
        }
        des3_retry_detail::log_waiting(*action, *wait);
        co_await io.sleep(*wait);
    }
}

}  // namespace velmora::session
