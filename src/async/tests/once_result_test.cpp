#include "async/once_result.hpp"

#include <atomic>
#include <expected>

#include <gtest/gtest.h>

#include "async/join.hpp"
#include "async/notifier.hpp"
#include "async/task.hpp"
#include "async/timeout.hpp"
#include "async/tests/support.hpp"

namespace velmora::async {
namespace {

using namespace testing;

using Checked = std::expected<int, std::string>;

asio::awaitable<Checked> validate(std::atomic<int>& runs, Checked answer) {
    ++runs;
    co_await sleep(5ms);  // long enough for every other holder to queue
    co_return answer;
}

asio::awaitable<std::optional<Checked>> poll_copy(SharableMaybeDoneFuture<Checked> f) { co_return co_await f.poll(); }

TEST(SharableMaybeDoneFuture, RunsOnceAndEveryHolderGetsTheSameOutput) {
    struct Case {
        const char* name;
        Checked answer;
    };
    const Case cases[] = {{"success", 64}, {"failure", std::unexpected(std::string("key invalid"))}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc(2);
        std::atomic<int> runs{0};
        SharableMaybeDoneFuture<Checked> shared(validate(runs, c.answer));
        std::vector<std::optional<Checked>> got;
        run(ioc, [](SharableMaybeDoneFuture<Checked> f, std::vector<std::optional<Checked>>& out)
                     -> asio::awaitable<void> {
            std::vector<asio::awaitable<std::optional<Checked>>> polls;
            for (int i = 0; i < 4; ++i) polls.push_back(poll_copy(f));
            out = co_await join_all(std::move(polls));
            out.push_back(co_await f.poll());  // after the run: at once, same output
        }(shared, got), 2);
        EXPECT_EQ(runs.load(), 1);
        ASSERT_EQ(got.size(), 5u);
        for (const auto& g : got) EXPECT_EQ(g, std::optional<Checked>(c.answer));
    }
}

TEST(SharableMaybeDoneFuture, NeverRunsWhenNobodyPolls) {
    std::atomic<int> runs{0};
    { SharableMaybeDoneFuture<Checked> f(validate(runs, 1)); }
    EXPECT_EQ(runs.load(), 0);
}

asio::awaitable<Checked> stuck(Notifier& never, bool& completed) {
    co_await never.notified();
    completed = true;
    co_return 1;
}

TEST(SharableMaybeDoneFuture, CancelledRunnerLeavesEveryOtherHolderWithTheEmptyResult) {
    asio::io_context ioc;
    Notifier never;
    bool completed = false;
    SharableMaybeDoneFuture<Checked> f(stuck(never, completed));
    std::optional<std::optional<Checked>> waiter_got;
    auto runner = spawn(ioc.get_executor(), [](SharableMaybeDoneFuture<Checked> ff) -> asio::awaitable<void> {
        (void)co_await ff.poll();
    }(f));
    ioc.run_for(2ms);
    auto waiter = spawn(ioc.get_executor(), [](SharableMaybeDoneFuture<Checked> ff,
                                               std::optional<std::optional<Checked>>& out) -> asio::awaitable<void> {
        out = co_await ff.poll();
    }(f, waiter_got));
    ioc.restart();
    ioc.run_for(2ms);
    EXPECT_FALSE(waiter_got) << "the second holder waits for the run";
    runner.cancel();
    ioc.restart();
    ioc.run_for(20ms);
    ASSERT_TRUE(waiter_got);
    EXPECT_FALSE(waiter_got->has_value());
    EXPECT_FALSE(completed);
    std::optional<Checked> later = 5;
    run(ioc, [](SharableMaybeDoneFuture<Checked> ff, std::optional<Checked>& out) -> asio::awaitable<void> {
        out = co_await ff.poll();
    }(f, later));
    EXPECT_FALSE(later.has_value()) << "a holder that comes after an abandoned run gets the empty result";
}

}  // namespace
}  // namespace velmora::async
