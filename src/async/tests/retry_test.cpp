/*
 * Pins down the waits, attempt counts, outcomes and log lines of the retry templates. Scripted
 * operations fail a set number of times and then return their attempt index, and they hold
 * pointers to state the test owns, so the calls can be counted after the run. Where the waits
 * matter, functors that note them or move a fake clock replace the real sleep, so long delays cost
 * no time. The connection lookup at the end is tested the same way, with a fake pool in place of
 * the operation.
 */
#include "async/retry.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "async/tests/support.hpp"

namespace velmora::async {
namespace retry_test {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Attempts count from 0 and the wait is the initial one times 2 to the attempt, cut to the
// maximum: from 1 s, attempt 2 gives 4 s, and attempt 4 would give 16 s but stops at 8 s.
TEST(RetryWaits, ExponentialDoublesUpToTheMaximumAndSaturates) {
    struct Case {
        std::uint32_t attempt;
        RetryDuration initial;
        RetryDuration maximum;
        RetryDuration expected;
    };
    const Case cases[] = {
        {0, seconds(1), seconds(8), seconds(1)},
        {1, seconds(1), seconds(8), seconds(2)},
        {2, seconds(1), seconds(8), seconds(4)},
        {3, seconds(1), seconds(8), seconds(8)},
        {4, seconds(1), seconds(8), seconds(8)},
        // 2^40 saturates to 4294967295; 1 ms times that still fits, capped by the maximum
        {40, milliseconds(1), seconds(10), seconds(10)},
        {40, milliseconds(1), RetryDuration::max(), milliseconds(4294967295)},
        // the product leaves the duration's range: the maximum
        {31, seconds(10'000'000), seconds(30), seconds(30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attempt);
        EXPECT_EQ(exponential_wait(c.attempt, c.initial, c.maximum), c.expected);
    }
}

// The last argument is the draw that scales the exponential wait: attempt 2 from 1500 ms is 6 s,
// and a draw of 0.25 makes it 1500 ms. The maximum applies after scaling: attempt 5 gives 32 s,
// times 0.9 is 28.8 s, cut to 10 s, where cutting first would have given 9 s.
TEST(RetryWaits, RandomizedScalesByTheDrawAndStaysUnderTheMaximum) {
    EXPECT_EQ(randomized_wait(3, seconds(1), seconds(10), 0.0), RetryDuration(0));
    EXPECT_EQ(randomized_wait(1, seconds(1), seconds(10), 0.5), seconds(1));
    EXPECT_EQ(randomized_wait(2, milliseconds(1500), seconds(10), 0.25), milliseconds(1500));
    EXPECT_EQ(randomized_wait(5, seconds(1), seconds(10), 0.9), seconds(10));
    EXPECT_EQ(randomized_wait(40, seconds(1), seconds(10), 0.5), seconds(10));
    // Without a draw argument the function draws for itself, so only the range can be checked.
    // Attempt 3 from 100 ms scales up to 800 ms, and the strict bound requires a draw below 1.
    for (int i = 0; i < 100; ++i) {
        auto w = randomized_wait(3, milliseconds(100), seconds(10));
        EXPECT_GE(w, RetryDuration(0));
        EXPECT_LT(w, milliseconds(800));
    }
}

// An error in the shape the layers' errors have: display text and is_retryable().
class TestError {
public:
    TestError(std::string text, bool retryable) : text_(std::move(text)), retryable_(retryable) {}
    std::string display() const { return text_; }
    bool is_retryable() const noexcept { return retryable_; }

private:
    std::string text_;
    bool retryable_;
};

// Fails with the scripted errors in turn, then succeeds with the attempt count.
struct Script {
    std::vector<TestError> failures;
    // Counts attempts begun and doubles as the index of the next scripted failure, so a script
    // serves one run only.
    int calls = 0;

    // The frame of this member coroutine refers to the script through its this pointer, so the
    // script must outlive the awaited operation.
    asio::awaitable<std::expected<int, TestError>> attempt() {
        // The index is taken before the yield, so it stays tied to this attempt. With two failures
        // scripted, attempts 0 and 1 fail and attempt 2 returns 2.
        const int n = calls++;
        co_await yield();
        if (n < static_cast<int>(failures.size())) co_return std::unexpected(failures[static_cast<std::size_t>(n)]);
        co_return n;
    }
};

// The retried operation as a named type: a lambda's type has no linkage, which the
// coroutine frames of the retry templates may not hold when the file shares a batch.
struct ScriptAttempt {
    // A pointer, so that copies of this functor made by the retry templates still count their
    // calls in the one script the test looks at.
    Script* script;
    asio::awaitable<std::expected<int, TestError>> operator()() const { return script->attempt(); }
};

// Keeps only the records of the retry target, so that lines logged by other code during the run do
// not disturb the exact comparisons.
std::vector<Record> retry_records(LogCapture& logs) {
    std::vector<Record> out;
    for (auto& r : logs.records())
        if (r.target == "velmora_utils::retry") out.push_back(r);
    return out;
}

// The loop's lines as "warn:..." / "error:...", in order.
std::vector<std::string> retry_events(LogCapture& logs) {
    std::vector<std::string> events;
    // A record at another level gets the prefix "?:", which no expected line has, so a wrong level
    // fails the comparison as a wrong text would.
    for (const auto& r : retry_records(logs))
        events.push_back((r.level == spdlog::level::warn ? "warn:" : r.level == spdlog::level::err ? "error:" : "?:") +
                         r.message);
    return events;
}

// The value, or the error's text.
void expect_outcome(const std::expected<int, TestError>& result, const std::expected<int, std::string>& expected) {
    if (expected) {
        EXPECT_EQ(result, *expected);
    } else {
        // Stops the helper before error() is read on a success, which would be undefined. The
        // assertion returns from this function only, so the calling test goes on with its other
        // checks.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), expected.error());
    }
}

TEST(Retry, OutcomesAndEventsOfTheGenericForm) {
    const TestError transient("link down", true);
    const TestError fatal("bad key", false);
    struct Case {
        const char* name;
        std::vector<TestError> failures;
        // Counts the attempts after the first, so an operation that keeps failing with retryable
        // errors is called retries + 1 times.
        std::uint32_t retries;
        std::expected<int, std::string> outcome;
        int calls;
        std::vector<std::string> events;  // "warn:..." / "error:..."
    };
    // A warning carries the number of retries already made, so the first failure of three allowed
    // retries says 0/3. A failure with no retry left logs the error line instead of a warning: 2
    // retries and three failures give two warnings and one error, and 0 retries give the error
    // alone.
    const std::vector<Case> cases = {
        {"success at once", {}, 3, 0, 1, {}},
        {"success on the third attempt",
         {transient, transient},
         3,
         2,
         3,
         {"warn:Receive error: link down. For Operation op. Going to retry. Attempts 0/3",
          "warn:Receive error: link down. For Operation op. Going to retry. Attempts 1/3"}},
        {"gives up after retries + 1 attempts",
         {transient, transient, transient},
         2,
         std::unexpected(std::string("link down")),
         3,
         {"warn:Receive error: link down. For Operation op. Going to retry. Attempts 0/2",
          "warn:Receive error: link down. For Operation op. Going to retry. Attempts 1/2",
          "error:Operation op failed after 2 retries with error: link down"}},
        {"stops at once on a non-retryable error",
         {fatal},
         5,
         std::unexpected(std::string("bad key")),
         1,
         {"error:Received non-retryable error: bad key. For Operation op. Not going to retry."}},
        {"zero retries",
         {transient},
         0,
         std::unexpected(std::string("link down")),
         1,
         {"error:Operation op failed after 0 retries with error: link down"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        asio::io_context ioc;
        Script script{c.failures};
        // The starting 0 is also what "success at once" expects, so in that case it is the call
        // count that proves the operation ran.
        std::expected<int, TestError> result = 0;
        run(ioc, [](Script& s, std::uint32_t retries, std::expected<int, TestError>& out) -> asio::awaitable<void> {
            // This call passes no sleep of its own, so the durations are kept to a few
            // milliseconds.
            out = co_await retry("op", retries, milliseconds(1), milliseconds(4), ScriptAttempt{&s});
        }(script, c.retries, result));
        EXPECT_EQ(script.calls, c.calls);
        expect_outcome(result, c.outcome);
        EXPECT_EQ(retry_events(logs), c.events);
    }
}

// The sleeps between attempts on a clock of the test's own: each is noted, none waits.
// Trivially destructible, as ScriptAttempt.
struct NotedSleep {
    std::vector<RetryDuration>* waits;
    asio::awaitable<void> operator()(RetryDuration wait) const {
        // Noted before the yield, so the vector holds the waits in the order the loop asked for
        // them.
        waits->push_back(wait);
        co_await yield();
    }
};

TEST(Retry, FixedDelayRetriesEveryErrorAndWaitsBetweenAttempts) {
    asio::io_context ioc;
    // Both errors say they are not retryable, so reaching the third attempt shows that this form
    // does not ask them.
    Script script{{TestError("a", false), TestError("b", false)}};
    std::expected<int, TestError> result = 0;
    std::vector<RetryDuration> waits;
    run(ioc, [](Script& s, std::vector<RetryDuration>& w, std::expected<int, TestError>& out) -> asio::awaitable<void> {
        out = co_await retry_fixed_delay("op", 5, milliseconds(20), ScriptAttempt{&s}, NotedSleep{&w});
    }(script, waits, result));
    EXPECT_EQ(result, 2) << "is_retryable is not consulted by this form";
    // Two failures give two waits of the same length: none comes before the first attempt and none
    // after the success.
    EXPECT_EQ(waits, (std::vector<RetryDuration>{milliseconds(20), milliseconds(20)}));
}

// A clock of the test's own for the deadline: each attempt and each sleep moves it on.
struct TestTime {
    // Starts at the clock's epoch; the start does not matter, because the deadline is set relative
    // to it.
    std::chrono::steady_clock::time_point now{};
};
struct TimedAttempt {
    Script* script;
    TestTime* time;
    RetryDuration cost;
    asio::awaitable<std::expected<int, TestError>> operator()() const {
        // This operator is a plain function that returns the script's coroutine, so the clock
        // moves as soon as the attempt is called. By the time the loop sees the result, the
        // attempt's full cost has been counted.
        time->now += cost;
        return script->attempt();
    }
};
struct TimedSleep {
    TestTime* time;
    asio::awaitable<void> operator()(RetryDuration wait) const {
        time->now += wait;
        co_await yield();
    }
};
struct FixedWait {
    RetryDuration wait;
    // Ignores the attempt number, so that the start times in the deadline cases can be worked out
    // by simple addition.
    RetryDuration operator()(std::uint32_t) const { return wait; }
};
struct AsksTheError {
    bool operator()(const TestError& e) const { return e.is_retryable(); }
};

// No attempt starts after the deadline, its wait counted; the attempt under way ends on
// its own, and the failure names the retries made.
TEST(Retry, NoAttemptStartsAfterTheDeadline) {
    const TestError transient("link down", true);
    const TestError fatal("bad key", false);
    const std::string going = "warn:Receive error: link down. For Operation op. Going to retry. Attempts ";
    struct Case {
        const char* name;
        std::vector<TestError> failures;
        RetryDuration cost;  // of each attempt
        RetryDuration wait;  // after each failed attempt
        std::expected<int, std::string> outcome;
        int calls;
        std::vector<std::string> events;
    };
    // With the deadline at 10 s, an attempt cost of 3 s and a wait of 2 s, attempts start at 0, 5
    // and 10 s. The third is still allowed, but a fourth would start at 15 s, so the loop stops
    // after 2 retries. With a wait of 11 s the next start would be 11 s, so the loop gives up
    // without sleeping. In the success case the second attempt starts at 9 s and ends at 18 s, and
    // its result still counts.
    const std::vector<Case> cases = {
        {"the third attempt starts at the deadline itself",
         std::vector<TestError>(5, transient),
         seconds(3),
         seconds(2),
         std::unexpected(std::string("link down")),
         3,
         {going + "0/100", going + "1/100", "error:Operation op failed after 2 retries with error: link down"}},
        {"a wait that would end past the deadline is not waited",
         std::vector<TestError>(5, transient),
         seconds(0),
         seconds(11),
         std::unexpected(std::string("link down")),
         1,
         {"error:Operation op failed after 0 retries with error: link down"}},
        {"an attempt under way runs past it and succeeds",
         {transient},
         seconds(9),
         seconds(0),
         1,
         2,
         {going + "0/100"}},
        {"a non-retryable error stops before it",
         {fatal},
         seconds(1),
         seconds(1),
         std::unexpected(std::string("bad key")),
         1,
         {"error:Received non-retryable error: bad key. For Operation op. Not going to retry."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        asio::io_context ioc;
        Script script{c.failures};
        TestTime time;
        // The deadline reads the same clock that the attempts and sleeps move. The lambda holds a
        // reference to it, so the clock must outlive the loop.
        const RetryDeadline deadline{time.now + seconds(10), [&time] { return time.now; }};
        std::expected<int, TestError> result = 0;
        run(ioc, [](Script& s, TestTime& t, const Case& c, RetryDeadline d,
                    std::expected<int, TestError>& out) -> asio::awaitable<void> {
            // Calls the inner loop directly to supply the clock, the wait and the sleep together.
            // The limit of 100 retries is far above what the cases use, so it does not end a run
            // before the deadline does.
            out = co_await detail::retry_loop(std::string_view("op"), 100, TimedAttempt{&s, &t, c.cost},
                                              AsksTheError{}, FixedWait{c.wait}, TimedSleep{&t},
                                              std::optional<RetryDeadline>(std::move(d)));
        }(script, time, c, deadline, result));
        EXPECT_EQ(script.calls, c.calls);
        expect_outcome(result, c.outcome);
        EXPECT_EQ(retry_events(logs), c.events);
    }
}

// Retries every error but the one with the given text. Trivially destructible: GCC 12
// mishandles a temporary with a destructor inside a co_await expression.
struct UnlessText {
    // A view does not own its text, so what it points to must outlive the retry loop; the test
    // passes a string literal.
    std::string_view stop;
    bool operator()(const TestError& e) const { return e.display() != stop; }
};

TEST(Retry, ExponentialFormAsksTheGivenTest) {
    asio::io_context ioc;
    // Both errors are flagged retryable, so a stop at the second can only come from the test
    // passed to the retry call, not from the flag.
    Script script{{TestError("a", true), TestError("stop", true)}};
    std::expected<int, TestError> result = 0;
    run(ioc, [](Script& s, std::expected<int, TestError>& out) -> asio::awaitable<void> {
        out = co_await retry_exponential("op", 5, milliseconds(1), milliseconds(2), ScriptAttempt{&s}, UnlessText{"stop"});
    }(script, result));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "stop");
    // The first error is retried and the second ends the loop, with four of the five retries
    // unused.
    EXPECT_EQ(script.calls, 2);
}

using Boxed = std::shared_ptr<const TestError>;

// Counts its calls and fails with a boxed non-retryable error.
struct BoxedFailure {
    int* calls;
    asio::awaitable<std::expected<int, Boxed>> operator()() const {
        ++*calls;
        co_return std::unexpected(std::make_shared<const TestError>("no", false));
    }
};

// The error type here is a shared_ptr, which has neither display() nor is_retryable() itself. One
// call despite three retries shows that the flag was read through the pointer, and the "no" in the
// log line shows the same for the text.
TEST(Retry, BoxedErrorsAreAskedThroughThePointer) {
    LogCapture logs;
    asio::io_context ioc;
    int calls = 0;
    std::expected<int, Boxed> result = 0;
    run(ioc, [](int& n, std::expected<int, Boxed>& out) -> asio::awaitable<void> {
        out = co_await retry("boxed", 3, milliseconds(1), milliseconds(1), BoxedFailure{&n});
    }(calls, result));
    EXPECT_EQ(calls, 1);
    auto events = retry_records(logs);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "Received non-retryable error: no. For Operation boxed. Not going to retry.");
}

// ---- retried connection lookup ----------------------------------------------------

// A pool whose connections become usable from a given look on.
struct FakePool {
    std::vector<int> usable_from_look;  // per connection; -1: never
    int looks = 0;

    asio::awaitable<std::optional<int>> readiness(int conn, int look) {
        co_await yield();
        const int from = usable_from_look[static_cast<std::size_t>(conn)];
        // The sign is checked first because -1 would otherwise pass the comparison and make a
        // never usable connection usable at each look.
        co_return from >= 0 && look >= from ? std::optional<int>(conn) : std::nullopt;
    }

    asio::awaitable<std::vector<int>> look() {
        // Fixed once for the whole look, so that the queries built below are judged by the same
        // number even though each of them yields.
        const int this_look = looks++;
        std::vector<asio::awaitable<std::optional<int>>> queries;
        // An asio awaitable does not start until it is awaited, so this loop only collects the
        // queries; they run inside ready_connections.
        for (int c = 0; c < static_cast<int>(usable_from_look.size()); ++c) queries.push_back(readiness(c, this_look));
        co_return co_await ready_connections(std::move(queries));
    }
};

// One look at a fake pool, as a named type for the same reason as ScriptAttempt.
struct PoolLook {
    FakePool* pool;
    asio::awaitable<std::vector<int>> operator()() const { return pool->look(); }
};

TEST(RetryGetHsmConnection, FindsConnectionsAsTheyBecomeUsable) {
    struct Case {
        const char* name;
        std::vector<int> usable_from_look;
        std::vector<int> expected;
        int looks;
        int warnings;
        int errors;
    };
    // A look that finds at least one connection is a success, even if others are unusable. An
    // empty result counts as a failure: usable from look 2 means that looks 0 and 1 fail with a
    // warning each and the third succeeds. The empty pool uses the first look and 7 retries, which
    // gives 8 looks, 7 warnings and one error.
    const Case cases[] = {
        {"two of three usable at once", {0, -1, 0}, {0, 2}, 1, 0, 0},
        {"first usable at the third look", {2}, {0}, 3, 2, 0},
        {"empty pool", {}, {}, 8, 7, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        asio::io_context ioc;
        FakePool pool{c.usable_from_look};
        // Starts with an entry no pool can produce, so the empty list expected for the empty pool
        // must have been written by the lookup.
        std::vector<int> found{-1};
        std::vector<RetryDuration> waits;
        run(ioc, [](FakePool& p, std::vector<RetryDuration>& w, std::vector<int>& out) -> asio::awaitable<void> {
            out = co_await retry_get_hsm_connection(PoolLook{&p}, kGetHsmConnectionDelay, NotedSleep{&w});
        }(pool, waits, found));
        EXPECT_EQ(found, c.expected);
        EXPECT_EQ(pool.looks, c.looks);
        // 500 ms between looks, none after the last.
        EXPECT_EQ(waits, std::vector<RetryDuration>(static_cast<std::size_t>(c.looks - 1), milliseconds(500)));
        int warnings = 0;
        int errors = 0;
        for (const auto& r : retry_records(logs)) {
            if (r.level == spdlog::level::warn) {
                // The running count is also the number expected in the message, so the warnings
                // must appear in order from 0/7 upwards without a gap or a repeat.
                EXPECT_EQ(r.message, fmt::format("Receive error: Connection retry attempts on HSM failed. For Operation "
                                              "get_hsm_connection. Going to retry. Attempts {}/7",
                                              warnings));
                ++warnings;
            } else if (r.level == spdlog::level::err) {
                EXPECT_EQ(r.message, "Operation get_hsm_connection failed after 7 retries with error: Connection retry "
                                  "attempts on HSM failed");
                ++errors;
            }
        }
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(errors, c.errors);
    }
}

}  // namespace retry_test
}  // namespace velmora::async
