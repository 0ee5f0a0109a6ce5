// The pool monitor: a check at once, regular checks, early checks on a health signal with
// a pause after them, reconnection of failed members, and its end with the pool.

#include <gtest/gtest.h>

#include "cluster/pool_monitor.hpp"
#include "cluster/tests/pool_fixtures.hpp"
#include "connection/hsm_connection.hpp"

namespace velmora::cluster {
namespace {

using namespace testing;

class PoolMonitor : public ::testing::Test, public PoolFixture {};

TEST_F(PoolMonitor, ReconnectsAFailedMemberAtOnceAndAgainWhenSignalled) {
    hooks.monitor.reconnect = nullptr;  // the connection's own reconnect task
    // b fails its first connect and the reconnect of the monitor's first check.
    backend->fail("b", send_failure("down"), 2);
    const auto pool = create_ok({"a", "b"});
    const auto b = member(*pool, "b:1792");

    ASSERT_TRUE(eventually([&] {
        return logs.count(spdlog::level::warn, "CC000: Failed to reconnect HSM { IP: \"b\", Port: 1792 }") == 1;
    }));
    EXPECT_EQ(backend->bring_ups("b"), 2);
    // The next regular check is an hour away: nothing happens without a signal.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(kind(b), StateKind::Disconnected);

    pool->health_notify()->notify_one();
    EXPECT_TRUE(eventually([&] { return kind(b) == StateKind::Ready; }));
    EXPECT_EQ(usable_hosts(*pool), (std::set<std::string>{"a:1792", "b:1792"}));
    // A reconnect runs with the cluster's state updater; a's healthy connection was left alone.
    EXPECT_EQ(updater->updates.load(), 1);
    EXPECT_EQ(backend->bring_ups("a"), 1);
}

TEST_F(PoolMonitor, ABurstOfSignalsCostsOneMoreEarlyCheckAfterThePause) {
    hooks.monitor.pause_after_signal = 200ms;
    const auto pool = create_ok({"a"});
    ASSERT_TRUE(eventually([&] { return monitor_reconnects->count() == 1; }));  // the check at once

    pool->health_notify()->notify_one();
    ASSERT_TRUE(eventually([&] { return monitor_reconnects->count() == 2; }));
    for (int i = 0; i < 5; ++i) pool->health_notify()->notify_one();
    ASSERT_TRUE(eventually([&] { return monitor_reconnects->count() == 3; }));
    std::this_thread::sleep_for(400ms);
    const auto times = monitor_reconnects->times();
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[2] - times[1], 190ms);
}

TEST_F(PoolMonitor, ChecksEveryMemberEachPeriod) {
    hooks.monitor.period = 50ms;
    const auto pool = create_ok({"a", "b"});
    // Three checks of both members, without any signal.
    EXPECT_TRUE(eventually([&] { return monitor_reconnects->count() >= 6; }, 2000ms));
}

TEST_F(PoolMonitor, EndsWhenItFindsThePoolGone) {
    std::weak_ptr<ConnectionPool> gone;
    {
        auto pool = create_ok({"a"});
        gone = pool;
    }
    rt.run(monitor_connection_pool(gone, {}, hooks.monitor));
    EXPECT_EQ(messages(kPoolMonitorLogTarget, spdlog::level::debug),
              std::vector<std::string>{"Exiting connection pool monitor as connection pool has exited."});
}

}  // namespace
}  // namespace velmora::cluster
