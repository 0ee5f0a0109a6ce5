#pragma once
// The retry policy sessions and HSM connections ask how long to wait before the next
// attempt of a failed request: a random wait below an exponential bound.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::dispatcher {

class RetryStrategy {
public:
    virtual ~RetryStrategy() = default;
    [[nodiscard]] virtual std::string debug() const = 0;
    // Wait before attempt `attempt` (1 after the first failure), or nothing: stop retrying.
    [[nodiscard]] virtual std::optional<std::chrono::nanoseconds> retry_wait_for_attempt(std::uint8_t attempt) const = 0;
    [[nodiscard]] virtual std::unique_ptr<RetryStrategy> clone_box() const = 0;
};

class StandardRetry final : public RetryStrategy {
public:
    // The program's built-in values for mode "standard".
    static constexpr std::uint64_t kDefaultMaxRetryCount = 2;
    static constexpr std::chrono::seconds kDefaultMaxRetryDuration{20};

    StandardRetry(std::chrono::nanoseconds max_retry_duration, std::uint64_t max_retry_count)
        : max_retry_duration_(max_retry_duration), max_retry_count_(max_retry_count) {}

    [[nodiscard]] std::chrono::nanoseconds max_retry_duration() const noexcept { return max_retry_duration_; }
    [[nodiscard]] std::uint64_t max_retry_count() const noexcept { return max_retry_count_; }

    // StandardRetry { max_retry_duration: 20s, max_retry_count: 2 }
    [[nodiscard]] std::string debug() const override;
    // Attempts above max_retry_count get none; otherwise j * 2^attempt seconds with j
    // uniform in [0, 1), capped at max_retry_duration.
    [[nodiscard]] std::optional<std::chrono::nanoseconds> retry_wait_for_attempt(std::uint8_t attempt) const override;
    // The same rule with j given (0 <= j < 1); what the random draw feeds.
    [[nodiscard]] std::optional<std::chrono::nanoseconds> wait_for_attempt_with(std::uint8_t attempt, double j) const;
    [[nodiscard]] std::unique_ptr<RetryStrategy> clone_box() const override { return std::make_unique<StandardRetry>(*this); }

private:
    std::chrono::nanoseconds max_retry_duration_;
    std::uint64_t max_retry_count_;
};

// The strategy of a configured retry mode: "standard" gives StandardRetry with the
// built-in values, "off" (or anything else) gives none.
[[nodiscard]] std::unique_ptr<RetryStrategy> retry_strategy_for_mode(std::string_view mode);

// A uniform draw in [0, 1) from the library's generator (utils::random_unit): 53 random
// bits scaled by 2^-53, 0 if the generator fails.
[[nodiscard]] double thread_random_unit();

}  // namespace velmora::dispatcher
