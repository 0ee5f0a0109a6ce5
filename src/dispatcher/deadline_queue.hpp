#pragma once
// The time limits of the requests waiting on one dispatcher, ordered by deadline, so
// that one timer of the socket task serves them all (a timer and a helper coroutine per
// request cost more than the exchange itself). When a deadline passes, the request's
// entry is taken out of the pending table and its waiter told; an answer that took the
// entry first wins.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace velmora::dispatcher {

class DeadlineQueue {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    // `wake` asks the timer to re-arm (called outside the lock, from any thread) when a
    // deadline earlier than the one it sleeps for arrives.
    void set_wake(std::function<void()> wake);

    void add(TimePoint deadline, std::uint64_t unique_id);
    void remove(TimePoint deadline, std::uint64_t unique_id);

    // The earliest deadline, which the timer now sleeps for (TimePoint::max() when none).
    [[nodiscard]] TimePoint arm();
    // Takes out every entry whose deadline is not after `now`, earliest first.
    [[nodiscard]] std::vector<std::uint64_t> take_expired(TimePoint now);
    [[nodiscard]] std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::set<std::pair<TimePoint, std::uint64_t>> entries_;
    TimePoint armed_for_ = TimePoint::max();
    std::function<void()> wake_;
};

}  // namespace velmora::dispatcher
