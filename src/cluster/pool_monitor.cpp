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

    Clock::time_point next_tick = Clock::now();
    for (;;) {
        const Clock::duration until_tick = next_tick - Clock::now();
        // A signal that arrives with the tick is served at the tick; the notifier keeps it.
        const bool signalled =
            until_tick > Clock::duration::zero() && co_await async::run_until(sleep(until_tick), health->notified());
        if (!co_await check_members(pool, state_updater, reconnect)) co_return;
        next_tick = Clock::now() + settings.period;
        if (signalled) co_await sleep(settings.pause_after_signal);
    }
}

}  // namespace velmora::cluster
