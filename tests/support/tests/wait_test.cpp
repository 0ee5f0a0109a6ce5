#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::test_support {
namespace wait_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> answer() { co_return 42; }
asio::awaitable<void> failing() {
    throw std::logic_error("broken");
    co_return;
}
// Never ends by itself: waits far beyond any limit used here.
asio::awaitable<void> endless() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(Wait, RunsCoroutinesToTheirEnd) {
    EXPECT_EQ(run_sync(answer()), 42);
    EXPECT_THROW(run_sync(failing()), std::logic_error);

    asio::io_context ioc(2);
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) asio::post(ioc, [&] { ++ran; });
    EXPECT_EQ(run(ioc, answer(), 2), 42);
    EXPECT_EQ(ran.load(), 10) << "the rest of the context's work ran too";
}

TEST(Wait, AHangBecomesAFailure) {
    // Short limits: these waits can only end at the limit.
    EXPECT_THROW(run_sync(endless(), 20ms), WaitExpired);
    std::promise<int> never;
    auto future = never.get_future();
    EXPECT_THROW(wait_get(future, 20ms), WaitExpired);
}

TEST(Wait, RunUntilStopsAtTheHandlerThatMadeItTrue) {
    asio::io_context ioc;
    int ran = 0;
    for (int i = 0; i < 3; ++i) asio::post(ioc, [&] { ++ran; });
    EXPECT_TRUE(run_until(ioc, [&] { return ran == 2; }));
    EXPECT_EQ(ran, 2);
    EXPECT_FALSE(run_until(ioc, [&] { return ran == 4; })) << "out of work first";
    EXPECT_EQ(ran, 3);
}

TEST(Wait, FuturesAndCountersDeliveredFromAnotherThread) {
    std::promise<int> promise;
    auto future = promise.get_future();
    Counter counter;
    std::jthread other([&] {
        promise.set_value(7);
        counter.add();
        counter.add(2);
    });
    EXPECT_EQ(wait_get(future), 7);
    EXPECT_TRUE(counter.wait_for_at_least(3));
    EXPECT_EQ(counter.value(), 3u);
    EXPECT_FALSE(counter.wait_for_at_least(4, 0ms));
}

TEST(Wait, CounterConditionIsAskedAgainAfterEachEvent) {
    Counter released;
    std::atomic<int> alive = 3;
    std::jthread other([&] {
        for (int i = 0; i < 3; ++i) {
            --alive;
            released.add();
        }
    });
    EXPECT_TRUE(released.wait_until([&] { return alive.load() == 0; }));
    EXPECT_FALSE(released.wait_until([] { return false; }, 0ms));
}

}  // namespace wait_test
}  // namespace velmora::test_support
