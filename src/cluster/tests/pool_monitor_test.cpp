// The pool monitor: a check at once, regular checks, early checks on a health signal with
// a pause after them, reconnection of failed members, and its end with the pool.

#include <gtest/gtest.h>

#include "cluster/pool_monitor.hpp"
#include "cluster/tests/pool_fixtures.hpp"
#include "connection/hsm_connection.hpp"

namespace velmora::cluster {
namespace pool_monitor_test {

using namespace testing;

// The monitor's time is the test's: each wait ends at a tick of `sleeps` (or a signal).
class PoolMonitor : public ::testing::Test, public PoolFixture {
public:
    PoolMonitor() { hooks.monitor.sleep = sleeps->sleeper(); }

    enum class Wait { Tick, Pause };
    // What each wait the monitor asked for was: the rest of a period, or the pause after a signal.
    std::vector<Wait> waits() const {
        std::vector<Wait> out;
        for (const auto d : sleeps->asked()) out.push_back(d == hooks.monitor.pause_after_signal ? Wait::Pause : Wait::Tick);
        return out;
    }
    // Returns once the monitor has asked for `n` waits.
    bool waits_asked(std::size_t n) {
        return sleeps->asked_at_least(n) && sleeps->count() >= n;
    }

    std::shared_ptr<ManualSleeps> sleeps = std::make_shared<ManualSleeps>();
};

TEST_F(PoolMonitor, ReconnectsAFailedMemberAtOnceAndAgainWhenSignalled) {
    hooks.monitor.reconnect = nullptr;  // the connection's own reconnect task
    // b fails its first connect and the reconnect of the monitor's first check.
    backend->fail("b", send_failure("down"), 2);
    const auto pool = create_ok({"a", "b"});
    const auto b = member(*pool, "b:1792");

    const std::string reconnect_failed = "CC000: Failed to reconnect HSM { IP: \"b\", Port: 1792 }";
    ASSERT_TRUE(logs.wait_for(spdlog::level::warn, reconnect_failed));
    EXPECT_EQ(logs.count(spdlog::level::warn, reconnect_failed), 1u);
    EXPECT_EQ(backend->bring_ups("b"), 2);
    // The monitor waits for the rest of a whole period: without a signal b stays down.
    ASSERT_TRUE(waits_asked(1));
    const auto first = sleeps->asked().front();
    EXPECT_GT(first, hooks.monitor.period / 2);
    EXPECT_LE(first, std::chrono::steady_clock::duration(hooks.monitor.period));
    EXPECT_EQ(kind(b), StateKind::Disconnected);

    pool->health_notify()->notify_one();
    rt.run(b->state_reached(StateKind::Ready));
    EXPECT_EQ(usable_hosts(*pool), (std::set<std::string>{"a:1792", "b:1792"}));
    // A reconnect runs with the cluster's state updater; a's healthy connection was left alone.
    EXPECT_EQ(updater->updates.value(), 1u);
    EXPECT_EQ(backend->bring_ups("a"), 1);
    ASSERT_TRUE(waits_asked(2));
    EXPECT_EQ(waits(), (std::vector<Wait>{Wait::Tick, Wait::Pause})) << "the signalled check is followed by the pause";
}

TEST_F(PoolMonitor, ABurstOfSignalsCostsOneMoreEarlyCheckAfterThePause) {
    const auto pool = create_ok({"a"});
    ASSERT_TRUE(waits_asked(1));
    EXPECT_EQ(monitor_reconnects->count(), 1);  // the check at once

    pool->health_notify()->notify_one();
    ASSERT_TRUE(waits_asked(2));  // the pause after the early check
    EXPECT_EQ(monitor_reconnects->count(), 2);
    for (int i = 0; i < 5; ++i) pool->health_notify()->notify_one();
    sleeps->tick();  // the pause ends: the burst left one signal behind
    ASSERT_TRUE(waits_asked(4));
    EXPECT_EQ(monitor_reconnects->count(), 3);
    sleeps->tick();  // the pause ends; nothing is left of the burst
    ASSERT_TRUE(waits_asked(5));
    sleeps->tick();  // the period ends
    ASSERT_TRUE(waits_asked(6));
    EXPECT_EQ(monitor_reconnects->count(), 4);
    EXPECT_EQ(waits(), (std::vector<Wait>{Wait::Tick, Wait::Pause, Wait::Tick, Wait::Pause, Wait::Tick, Wait::Tick}));
}

TEST_F(PoolMonitor, ChecksEveryMemberEachPeriod) {
    const auto pool = create_ok({"a", "b"});
    ASSERT_TRUE(waits_asked(1));
    EXPECT_EQ(monitor_reconnects->count(), 2);
    for (std::size_t period = 1; period <= 2; ++period) {
        sleeps->tick();
        ASSERT_TRUE(waits_asked(period + 1));
        EXPECT_EQ(monitor_reconnects->count(), static_cast<int>(2 * (period + 1))) << "both members, without any signal";
    }
    EXPECT_EQ(waits(), (std::vector<Wait>{Wait::Tick, Wait::Tick, Wait::Tick}));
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

// The schedule alone: the regular check a period after the last one, an early check on a
// signal followed by the pause.
TEST(MonitorScheduleTest, WaitsAndPauses) {
    using namespace std::chrono_literals;
    using Clock = MonitorSchedule::Clock;
    PoolMonitorSettings settings;
    settings.period = 3000ms;
    settings.pause_after_signal = 300ms;
    const Clock::time_point t0{};
    MonitorSchedule schedule(settings, t0);

    EXPECT_EQ(schedule.wait_before_check(t0), std::nullopt) << "the first check is due at once";
    EXPECT_EQ(schedule.after_check(t0 + 10ms, false), std::nullopt);
    EXPECT_EQ(schedule.wait_before_check(t0 + 10ms), Clock::duration(3000ms));
    EXPECT_EQ(schedule.wait_before_check(t0 + 1010ms), Clock::duration(2000ms)) << "the rest of the period";

    // A signal at 1010ms: the early check is followed by the pause, then a whole period.
    EXPECT_EQ(schedule.after_check(t0 + 1010ms, true), Clock::duration(300ms));
    EXPECT_EQ(schedule.wait_before_check(t0 + 1310ms), Clock::duration(2700ms));

    // A check that overran its period: the next one is due at once.
    EXPECT_EQ(schedule.after_check(t0 + 2000ms, false), std::nullopt);
    EXPECT_EQ(schedule.wait_before_check(t0 + 5000ms), std::nullopt);
    EXPECT_EQ(schedule.wait_before_check(t0 + 6000ms), std::nullopt);
}

}  // namespace pool_monitor_test
}  // namespace velmora::cluster
