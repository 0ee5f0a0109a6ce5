#pragma once
// The pool monitor: the one background task of a pool. It looks at every member every
// period, and at once when a member's connection tasks signal the pool's health
// notification; for each member it starts a task that reconnects the member when it is
// unhealthy. It never connects anything itself and never waits for a reconnect.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "connection/connection_lifecycle.hpp"
#include "connection/hsm_connection.hpp"

namespace velmora::cluster {

inline constexpr std::string_view kPoolMonitorLogTarget =
    "velmora_provider::ark1::connection::connection_pool::connection_monitor";

class ConnectionPool;

// What the monitor starts for one member on each check.
using MemberReconnect =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<connection::HsmConnection>, connection::StateUpdaterRef)>;

// Waits the given time: the wait for the next check and the pause after a signal.
using MonitorSleep = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;

struct PoolMonitorSettings {
    // The regular check; the first one is due at once.
    std::chrono::milliseconds period{3000};
    // The rest after a check that a health signal started, so that a burst of failures
    // costs at most one further early check.
    std::chrono::milliseconds pause_after_signal{300};
    // Null: connection::reconnect_task.
    MemberReconnect reconnect;
    // Null: a timer of the steady clock. Tests pass waits they end themselves.
    MonitorSleep sleep;
};

// The monitor's timing, without timers: when the next check is due and whether a check
// is followed by the pause.
class MonitorSchedule {
public:
    using Clock = std::chrono::steady_clock;

    // The first check is due at `start`.
    MonitorSchedule(const PoolMonitorSettings& settings, Clock::time_point start)
        : period_(settings.period), pause_after_signal_(settings.pause_after_signal), next_check_(start) {}

    // How long the monitor waits for the regular check, a health signal cutting the wait
    // short; none: the check is due (a signal that arrives with it is served by it and
    // stays pending for the wait after it).
    [[nodiscard]] std::optional<Clock::duration> wait_before_check(Clock::time_point now) const;
    // A check ran at `now`, early when `signalled`. The next regular check is a whole
    // period later; an early check is followed by the pause.
    [[nodiscard]] std::optional<Clock::duration> after_check(Clock::time_point now, bool signalled);

private:
    Clock::duration period_;
    Clock::duration pause_after_signal_;
    Clock::time_point next_check_;
};

// Runs until the pool is gone (found at a check) or the task is cancelled.
[[nodiscard]] boost::asio::awaitable<void> monitor_connection_pool(std::weak_ptr<ConnectionPool> pool,
                                                                   connection::StateUpdaterRef state_updater,
                                                                   PoolMonitorSettings settings);

}  // namespace velmora::cluster
