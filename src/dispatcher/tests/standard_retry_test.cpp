/*
 * Checks the waits StandardRetry gives, first with the random factor passed in so that results are
 * exact, then with its own draws, where range and spread are what can be checked. The other tests
 * cover running out of retries, very large attempt numbers, copies made through clone_box and
 * picking a strategy by mode name.
 */
#include "dispatcher/standard_retry.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace velmora::dispatcher {
namespace standard_retry_test {

using namespace std::chrono_literals;
using spdlog::level::debug;

TEST(StandardRetry, WaitRule) {
    const StandardRetry standard(20s, 2);
    const StandardRetry short_cap(1s, 2);
    struct Case {
        const char* name;
        // A reference, so the policies are declared before the table and must outlive it.
        const StandardRetry& policy;
        std::uint8_t attempt;
        double j;
        std::optional<std::chrono::nanoseconds> wait;
        const char* logged;
    };
    // The wait is j times 2^attempt seconds, cut to the cap. Attempt 2 with 0.25 gives 0.25 * 4 s
    // = 1 s; with 0.5 it gives 2 s, which the 1 s cap cuts to 1 s. The rounding case is
    // 0.0000000012 * 2 s = 2.4 ns, which becomes 2 ns.
    const std::vector<Case> cases = {
        {"attempt 1, half", standard, 1, 0.5, 1s, "(i=1,j=0.5) = 1000ms"},
        {"attempt 2, quarter", standard, 2, 0.25, 1s, "(i=2,j=0.25) = 1000ms"},
        {"attempt 0 stays below 1 s", standard, 0, 0.75, 750ms, "(i=0,j=0.75) = 750ms"},
        {"nanosecond rounding", standard, 1, 0.0000000012, 2ns, "= 0ms"},
        {"cap applies", short_cap, 2, 0.5, 1s, "(i=2,j=0.5) = 1000ms"},
        {"logged ms are the capped wait", short_cap, 1, 0.9, 1s, "(i=1,j=0.9) = 1000ms"},
        {"attempt 3 exhausted", standard, 3, 0.5, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture logs;
        EXPECT_EQ(c.policy.wait_for_attempt_with(c.attempt, c.j), c.wait);
        if (c.logged) {
            EXPECT_TRUE(logs.contains(debug, c.logged)) << c.logged;
        }
    }
}

TEST(StandardRetry, RandomWaitsSpreadBelowTheBound) {
    const StandardRetry policy(20s, 2);
    for (std::uint8_t attempt : {std::uint8_t{1}, std::uint8_t{2}}) {
        // 2 s for attempt 1 and 4 s for attempt 2. Both lie below the 20 s cap, which would
        // otherwise pile draws up at one value and spoil the spread.
        const auto bound = std::chrono::nanoseconds(1'000'000'000LL << attempt);
        int low_half = 0;
        constexpr int kDraws = 2000;
        for (int i = 0; i < kDraws; ++i) {
            const auto wait = policy.retry_wait_for_attempt(attempt);
            ASSERT_TRUE(wait.has_value());
            ASSERT_GE(wait->count(), 0);
            ASSERT_LT(*wait, bound);
            if (*wait < bound / 2) ++low_half;
        }
        // Even spread: about half below the midpoint (binomial, 2000 draws: far beyond 5 sigma).
        EXPECT_GT(low_half, kDraws * 4 / 10);
        EXPECT_LT(low_half, kDraws * 6 / 10);
    }
}

TEST(StandardRetry, ExhaustionAndLargeAttempts) {
    test_support::LogCapture logs;
    const StandardRetry policy(20s, 2);
    // The count is inclusive: attempt 2 of 2 still gets a wait.
    EXPECT_TRUE(policy.retry_wait_for_attempt(2).has_value());
    EXPECT_FALSE(policy.retry_wait_for_attempt(3).has_value());
    EXPECT_TRUE(logs.contains(debug, "Retries exhausted. i = 3"));
    // Attempt numbers far beyond the range of a duration are capped, not overflowed.
    const StandardRetry wide(5s, 255);
    // Half of 2^200 seconds does not fit a 64-bit count of nanoseconds, so the cap has to apply
    // before the conversion.
    EXPECT_EQ(wide.wait_for_attempt_with(200, 0.5), 5s);
}

TEST(StandardRetry, CopiesAndModes) {
    const StandardRetry policy(1500ms, 4);
    const auto copy = policy.clone_box();
    EXPECT_EQ(copy->debug(), "StandardRetry { max_retry_duration: 1.5s, max_retry_count: 4 }");
    EXPECT_TRUE(copy->retry_wait_for_attempt(4).has_value());
    EXPECT_FALSE(copy->retry_wait_for_attempt(5).has_value());

    const auto standard = retry_strategy_for_mode("standard");
    ASSERT_NE(standard, nullptr);
    EXPECT_EQ(standard->debug(), "StandardRetry { max_retry_duration: 20s, max_retry_count: 2 }");
    // This mode gives a null pointer, so whoever uses the result must check it before asking for a
    // wait.
    EXPECT_EQ(retry_strategy_for_mode("off"), nullptr);
}

}  // namespace standard_retry_test
}  // namespace velmora::dispatcher
