// The test runtime that client tests drive their coroutines on.
#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "async/oneshot.hpp"
#include "sim/client_runtime.hpp"
#include "support/wait.hpp"

namespace velmora::sim {
namespace client_runtime_test {

using namespace std::chrono_literals;

boost::asio::awaitable<int> when_released(async::OneshotReceiver<int> release) {
    auto value = co_await release.recv();
    co_return value.value_or(-1);
}

boost::asio::awaitable<int> at_once(int value) { co_return value; }

TEST(ClientRuntimeTest, ARunPastItsLimitFailsAndItsLateEndReachesNobody) {
    // One thread: what is queued runs in order, so the last run below ends after the
    // late one has delivered its result.
    ClientRuntime rt(1);
    auto [release, released] = async::make_oneshot<int>();
    EXPECT_THROW((void)rt.run(when_released(std::move(released)), 0s), test_support::WaitExpired);
    ASSERT_TRUE(std::move(release).send(7));
    // The late end has delivered by now, into nobody's frame; the runtime still serves.
    EXPECT_EQ(rt.run(at_once(3)), 3);
}

}  // namespace client_runtime_test
}  // namespace velmora::sim
