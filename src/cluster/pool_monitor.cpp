#include "cluster/pool_monitor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/log_context.hpp"
#include "async/timeout.hpp"
#include "cluster/connection_pool.hpp"
#include "connection/reconnect.hpp"
#include "platform/log.hpp"

namespace velmora::cluster {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

void log_pool_gone() {
    platform::log(platform::LogLevel::debug, kPoolMonitorLogTarget,
                  "Exiting connection pool monitor as connection pool has exited.");
}

// One reconnect task per member, not awaited. False when the pool is gone.
asio::awaitable<bool> check_members(const std::weak_ptr<ConnectionPool>& weak_pool,
                                    const connection::StateUpdaterRef& state_updater,
                                    const MemberReconnect& reconnect) {
    std::vector<std::shared_ptr<connection::HsmConnection>> members;
    {
        const std::shared_ptr<ConnectionPool> pool = weak_pool.lock();
        if (!pool) {
            log_pool_gone();
            co_return false;
        }
        members = co_await pool->get_all_connections();
    }
    const auto executor = co_await asio::this_coro::executor;
    for (auto& member : members) {
        async::spawn_with_log_context(executor, reconnect(std::move(member), state_updater)).detach();
    }
    co_return true;
}

asio::awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::optional<Clock::duration> MonitorSchedule::wait_before_check(Clock::time_point now) const {
    if (next_check_ <= now) return std::nullopt;
    return next_check_ - now;
}

std::optional<Clock::duration> MonitorSchedule::after_check(Clock::time_point now, bool signalled) {
    next_check_ = now + period_;
    if (!signalled) return std::nullopt;
    return pause_after_signal_;
}

asio::awaitable<void> monitor_connection_pool(std::weak_ptr<ConnectionPool> pool,
                                              connection::StateUpdaterRef state_updater, PoolMonitorSettings settings) {
    const MemberReconnect reconnect = settings.reconnect ? settings.reconnect : MemberReconnect(connection::reconnect_task);
    const MonitorSleep sleep = settings.sleep ? settings.sleep : MonitorSleep(sleep_for);
    dispatcher::HealthNotifier health;
    {
        const std::shared_ptr<ConnectionPool> strong = pool.lock();
        if (!strong) {
            log_pool_gone();
            co_return;
        }
        health = strong->health_notify();
    }

    MonitorSchedule schedule(settings, Clock::now());
    for (;;) {
        bool signalled = false;
        if (const auto wait = schedule.wait_before_check(Clock::now())) {
            signalled = co_await async::run_until(sleep(*wait), health->notified());
        }
        if (!co_await check_members(pool, state_updater, reconnect)) co_return;
        if (const auto pause = schedule.after_check(Clock::now(), signalled)) co_await sleep(*pause);
    }
}

}  // namespace velmora::cluster
