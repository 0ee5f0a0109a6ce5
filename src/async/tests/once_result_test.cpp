/*
 * Tests a copyable future whose copies share one computation: the first poll runs it, later polls
 * wait for its output or get it at once. Gates and flags let a test hold the computation at a
 * known point, start other holders, and only then let it finish or cancel it. A poll yields an
 * optional around the computation's own result, so a failed validation is still an output, while
 * an empty optional means that the run was abandoned.
 */
#include "async/once_result.hpp"

#include <atomic>
#include <expected>

#include <gtest/gtest.h>

#include "async/join.hpp"
#include "async/notifier.hpp"
#include "async/task.hpp"
#include "async/tests/support.hpp"

namespace velmora::async {
namespace once_result_test {

using namespace testing;

using Checked = std::expected<int, std::string>;

// Held at the gate until the test has seen every other holder queue.
asio::awaitable<Checked> validate(std::atomic<int>& runs, Notifier& gate, Checked answer) {
    // Counts entries into the body, so a second run would show as 2 even if it returned the same
    // answer.
    ++runs;
    co_await gate.notified();
    co_return answer;
}

// Counts the holders that polled. The count rises in the same handler that runs the
// poll up to its first suspension, so once the test has seen it, that holder is
// running the computation or queued behind it.
asio::awaitable<std::optional<Checked>> poll_copy(SharableMaybeDoneFuture<Checked> f, std::atomic<int>& polled) {
    ++polled;
    co_return co_await f.poll();
}

TEST(SharableMaybeDoneFuture, RunsOnceAndEveryHolderGetsTheSameOutput) {
    struct Case {
        const char* name;
        Checked answer;
    };
    const Case cases[] = {{"success", 64}, {"failure", std::unexpected(std::string("key invalid"))}};
    constexpr int kHolders = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc(2);
        Notifier gate;
        std::atomic<int> runs{0};
        std::atomic<int> polled{0};
        // Calling validate only creates the suspended coroutine; its body, and with it the count,
        // starts when the awaitable is first awaited.
        SharableMaybeDoneFuture<Checked> shared(validate(runs, gate, c.answer));
        EXPECT_EQ(runs.load(), 0) << "held: only a poll starts the run";
        std::vector<std::optional<Checked>> got;
        auto task = spawn(ioc.get_executor(),
                          [](SharableMaybeDoneFuture<Checked> f, std::atomic<int>& n,
                             std::vector<std::optional<Checked>>& out) -> asio::awaitable<void> {
                              std::vector<asio::awaitable<std::optional<Checked>>> polls;
                              // The future is passed by value, so each of the four polls goes
                              // through its own copy.
                              for (int i = 0; i < kHolders; ++i) polls.push_back(poll_copy(f, n));
                              out = co_await join_all(std::move(polls));
                              out.push_back(co_await f.poll());  // after the run: at once, same output
                          }(shared, polled, got));
        // The gate stays shut until all four have polled; opened earlier, a slow holder might
        // arrive after the run and the waiting would go untested.
        ASSERT_TRUE(run_until(ioc, [&] { return polled.load() == kHolders; }));
        EXPECT_EQ(runs.load(), 1);
        EXPECT_TRUE(got.empty()) << "every holder waits for the one run";
        gate.notify_one();
        run_all(ioc, 2);
        ASSERT_TRUE(task.is_finished());
        EXPECT_EQ(runs.load(), 1);
        // Four results from the joined polls plus the one from the later poll make five.
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kHolders + 1));
        for (const auto& g : got) EXPECT_EQ(g, std::optional<Checked>(c.answer));
    }
}

TEST(SharableMaybeDoneFuture, NeverRunsWhenNobodyPolls) {
    std::atomic<int> runs{0};
    // Nothing notifies this gate; the future is destroyed unpolled, and the coroutine it holds has
    // to go without its body having started.
    Notifier gate;
    { SharableMaybeDoneFuture<Checked> f(validate(runs, gate, 1)); }
    EXPECT_EQ(runs.load(), 0);
}

TEST(SharableMaybeDoneFuture, AnOutputHeldFromTheStartIsEveryHoldersAnswerAtOnce) {
    const Checked cases[] = {64, std::unexpected(std::string("key invalid"))};
    for (const auto& answer : cases) {
        SCOPED_TRACE(answer ? "success" : "failure");
        // Built from a finished answer instead of a coroutine, so there is no run to wait for; the
        // original and its copy both have to hand it out, failure included.
        const SharableMaybeDoneFuture<Checked> held(std::in_place, answer);
        const auto copy = held;
        asio::io_context ioc(1);
        std::vector<std::optional<Checked>> got;
        auto task = spawn(ioc.get_executor(),
                          [](SharableMaybeDoneFuture<Checked> a, SharableMaybeDoneFuture<Checked> b,
                             std::vector<std::optional<Checked>>& out) -> asio::awaitable<void> {
                              out.push_back(co_await a.poll());
                              out.push_back(co_await b.poll());
                          }(held, copy, got));
        run_all(ioc, 1);
        ASSERT_TRUE(task.is_finished());
        ASSERT_EQ(got.size(), 2U);
        for (const auto& g : got) EXPECT_EQ(g, std::optional<Checked>(answer));
    }
}

// Its two flags tell how far it got: started is set on entry, and completed only if the wait on
// the notifier returns normally.
asio::awaitable<Checked> stuck(Notifier& never, bool& started, bool& completed) {
    started = true;
    co_await never.notified();
    completed = true;
    co_return 1;
}

TEST(SharableMaybeDoneFuture, CancelledRunnerLeavesEveryOtherHolderWithTheEmptyResult) {
    asio::io_context ioc;
    Notifier never;
    bool started = false;
    bool completed = false;
    SharableMaybeDoneFuture<Checked> f(stuck(never, started, completed));
    bool waiter_polling = false;
    // The outer optional tells whether the waiter's poll has returned at all, the inner one
    // whether it brought an output. An engaged outer with an empty inner is the result expected
    // here.
    std::optional<std::optional<Checked>> waiter_got;
    auto runner = spawn(ioc.get_executor(), [](SharableMaybeDoneFuture<Checked> ff) -> asio::awaitable<void> {
        (void)co_await ff.poll();
    }(f));
    // The waiter is spawned only after this, which fixes the roles: the runner drives the
    // computation and the waiter queues behind it.
    ASSERT_TRUE(run_until(ioc, [&] { return started; })) << "the runner is inside the computation";
    auto waiter = spawn(ioc.get_executor(), [](SharableMaybeDoneFuture<Checked> ff, bool& polling,
                                               std::optional<std::optional<Checked>>& out) -> asio::awaitable<void> {
        polling = true;
        out = co_await ff.poll();
    }(f, waiter_polling, waiter_got));
    ASSERT_TRUE(run_until(ioc, [&] { return waiter_polling; }));
    EXPECT_FALSE(waiter_got) << "the second holder waits for the run";
    // Cancels the task that drives the shared computation, not the waiter, which has to be woken
    // even though no output will come.
    runner.cancel();
    ASSERT_TRUE(run_until(ioc, [&] { return waiter_got.has_value(); }));
    EXPECT_FALSE(waiter_got->has_value());
    // Shows that the computation was cut off at its wait and did not go on to its end on behalf of
    // the waiter.
    EXPECT_FALSE(completed);
    // Preset to 5, so an empty value at the end has to come from the poll and not from an
    // assignment that never happened.
    std::optional<Checked> later = 5;
    run(ioc, [](SharableMaybeDoneFuture<Checked> ff, std::optional<Checked>& out) -> asio::awaitable<void> {
        out = co_await ff.poll();
    }(f, later));
    EXPECT_FALSE(later.has_value()) << "a holder that comes after an abandoned run gets the empty result";
}

}  // namespace once_result_test
}  // namespace velmora::async
