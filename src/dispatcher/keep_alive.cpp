#include "dispatcher/keep_alive.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/log_context.hpp"
#include "platform/log.hpp"

namespace velmora::dispatcher {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

constexpr std::string_view kTarget = "velmora_provider_common::keep_alive";

asio::awaitable<void> keep_alive_attempt(std::string name, std::shared_ptr<KeepAliveTarget> connection,
                                         std::shared_ptr<std::atomic<std::uint64_t>> failures,
                                         std::shared_ptr<std::atomic<bool>> in_flight) {
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag.store(false); }
    } done{*in_flight};
    auto result = co_await connection->keep_alive();
    if (!result) {
        failures->fetch_add(1);
        platform::log(LogLevel::err, kTarget, "Keep-alive failed for {}. Internal Error: {}", name, result.error());
    } else {
        failures->store(0);
        platform::log(LogLevel::trace, kTarget, "Keep-alive processed for {}", name);
    }
}

}  // namespace

asio::awaitable<void> keep_alive_worker(KeepAliveSettings settings, std::shared_ptr<std::atomic<std::uint64_t>> failures,
                                        std::weak_ptr<KeepAliveTarget> connection, std::shared_ptr<std::atomic<bool>> health,
                                        HealthNotifier notifier) {
    std::string name;
    if (auto conn = connection.lock()) {
        name = conn->keep_alive_name();
    } else {
        platform::log(LogLevel::err, kTarget, "Exiting keep alive worker as connection to HSM was dropped.");
        failures->fetch_add(1);
        health->store(false);
        co_return;
    }

    const KeepAliveSchedule schedule(settings.max_attempts);
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    auto in_flight = std::make_shared<std::atomic<bool>>(false);
    auto next = std::chrono::steady_clock::now();  // the first tick fires at once
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        next = KeepAliveSchedule::next_tick(std::chrono::steady_clock::now(), settings.period);

        auto conn = connection.lock();
        if (!conn) {
            platform::log(LogLevel::err, kTarget, "Failed to send keep-alive as sender is dropped for {}.", name);
            failures->fetch_add(1);
            health->store(false);
            co_return;
        }
        const auto tick = schedule.on_tick(failures->load(), in_flight->load());
        if (tick.start_attempt) {
            in_flight->store(true);
            // Attempts run on their own and may outlive the worker.
            async::spawn_with_log_context(executor, keep_alive_attempt(name, conn, failures, in_flight)).detach();
        } else {
            platform::log(LogLevel::debug, kTarget, "Keep-alive still in flight for {}; tick skipped.", name);
        }
        if (tick.give_up) break;
    }

    platform::log(LogLevel::warn, kTarget, "CC000: Maximum keep-alive attempts have been reached for {}. Stopping keep-alive task.",
                  name);
    health->store(false);
    if (notifier) notifier->notify_one();
    if (auto conn = connection.lock()) {
        conn->clear_pending();
    } else {
        platform::log(LogLevel::debug, kTarget, "Sender was already dropped when trying to clear pending requests for {}.",
                      name);
    }
}

}  // namespace velmora::dispatcher
