#pragma once
// Waiting in tests: every wait ends on the event it waits for (a coroutine's end, a future,
// a count reaching a value) and never sleeps or polls. The limit only bounds a wait that
// would otherwise hang a broken test, so it is generous for sanitizer builds on a loaded
// machine.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace velmora::test_support {

inline constexpr std::chrono::seconds kSafetyLimit{60};

// A wait that reached its limit. Thrown, so the test fails where it waited.
class WaitExpired : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The future's value (or what it holds instead) once it is ready.
template <class T>
T wait_get(std::future<T>& future, std::chrono::milliseconds limit = kSafetyLimit) {
    if (future.wait_for(limit) != std::future_status::ready) {
        throw WaitExpired("nothing was delivered within " + std::to_string(limit.count()) + " ms");
    }
    return future.get();
}

// Runs the context's work on `threads` threads until none is left.
inline void run_all(boost::asio::io_context& ioc, int threads = 1, std::chrono::milliseconds limit = kSafetyLimit) {
    ioc.restart();
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run_for(limit); });
    ioc.run_for(limit);
    for (auto& t : pool) t.join();
    // Only a context that ran out of work stops by itself.
    if (!ioc.stopped()) throw WaitExpired("the io_context still had work after " + std::to_string(limit.count()) + " ms");
}

// Runs `op` on `ioc`, with whatever else the context holds, until no work is left; the
// value `op` returned, or what it threw.
template <class T>
T run(boost::asio::io_context& ioc, boost::asio::awaitable<T> op, int threads = 1,
      std::chrono::milliseconds limit = kSafetyLimit) {
    auto future = boost::asio::co_spawn(ioc, std::move(op), boost::asio::use_future);
    run_all(ioc, threads, limit);
    return wait_get(future, std::chrono::milliseconds(0));
}

// Runs `op` to its end on a private single-threaded io_context.
template <class T>
T run_sync(boost::asio::awaitable<T> op, std::chrono::milliseconds limit = kSafetyLimit) {
    boost::asio::io_context ioc;
    return run(ioc, std::move(op), 1, limit);
}

// Runs the context's handlers one at a time until `pred` holds, checking it after each:
// false when the context runs out of work (or `limit` passes) first.
template <class P>
bool run_until(boost::asio::io_context& ioc, P pred, std::chrono::milliseconds limit = kSafetyLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ioc.restart();
    while (!pred()) {
        if (ioc.run_one_until(deadline) == 0) return pred();
    }
    return true;
}

// A count that test code raises from any thread and the test waits on.
class Counter {
public:
    // Notifies under the lock: a waiter that sees the count may destroy the counter as soon
    // as it gets the lock back.
    void add(std::size_t n = 1) {
        std::lock_guard lock(mutex_);
        value_ += n;
        changed_.notify_all();
    }
    [[nodiscard]] std::size_t value() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // Waits until the count is at least `n`; false when `limit` passed first.
    bool wait_for_at_least(std::size_t n, std::chrono::milliseconds limit = kSafetyLimit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return value_ >= n; });
    }
    // Waits until `holds` answers true, asked again after each add(): for a state that the
    // counted events change. False once `limit` passed first.
    template <class P>
    bool wait_until(P holds, std::chrono::milliseconds limit = kSafetyLimit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::size_t seen = value();
            if (holds()) return true;
            std::unique_lock lock(mutex_);
            if (!changed_.wait_until(lock, deadline, [&] { return value_ > seen; })) return holds();
        }
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::size_t value_ = 0;
};

}  // namespace velmora::test_support
