#pragma once
// The keep-alive of one HSM connection: a request every period; after `max_attempts`
// failed requests in a row the connection is declared unhealthy, its health notifier
// raised and its pending requests failed.
//
// Ticks are fixed-delay (a tick missed while the runtime was stalled is skipped, not
// made up in a burst) and no attempt starts while the previous one is in flight, so a
// stall never turns into a row of failures.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "dispatcher/dispatcher.hpp"

namespace velmora::dispatcher {

// What the keep-alive needs of the connection it watches (the connected record of the
// HSM connection implements it).
class KeepAliveTarget {
public:
    virtual ~KeepAliveTarget() = default;
    // The connection's name in log records (the HSM's address text).
    [[nodiscard]] virtual std::string keep_alive_name() const = 0;
    // One keep-alive request with its own time limit; the error's text on failure.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, std::string>> keep_alive() = 0;
    // Fails every request pending on the connection's dispatchers.
    virtual void clear_pending() = 0;
};

struct KeepAliveSettings {
    std::chrono::nanoseconds period = std::chrono::seconds(3);
    std::uint64_t max_attempts = 3;
};

// The decisions of the worker, without timers or tasks.
class KeepAliveSchedule {
public:
    struct Tick {
        bool start_attempt;  // false while the previous attempt is in flight: nothing is started or counted
        bool give_up;        // after this tick's attempt was started, which is still sent
    };
    explicit KeepAliveSchedule(std::uint64_t max_attempts) : max_attempts_(max_attempts) {}

    // `failures` counts only the attempts that finished before the tick.
    [[nodiscard]] Tick on_tick(std::uint64_t failures, bool attempt_in_flight) const noexcept {
        return Tick{.start_attempt = !attempt_in_flight, .give_up = failures >= max_attempts_};
    }
    // Fixed delay: one period after the tick actually fired.
    [[nodiscard]] static std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point fired,
                                                                        std::chrono::nanoseconds period) noexcept {
        return fired + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    }

private:
    std::uint64_t max_attempts_;
};

// The worker's body; the HSM connection spawns it (with its log context) once the
// connection is up. `failures` counts failed attempts since the last success.
[[nodiscard]] boost::asio::awaitable<void> keep_alive_worker(KeepAliveSettings settings,
                                                             std::shared_ptr<std::atomic<std::uint64_t>> failures,
                                                             std::weak_ptr<KeepAliveTarget> connection,
                                                             std::shared_ptr<std::atomic<bool>> health,
                                                             HealthNotifier notifier);

}  // namespace velmora::dispatcher
