#pragma once
// The time limits of requests waiting on one dispatcher, ordered by deadline, so that
// one timer of the socket task serves them all (a timer and a helper coroutine per
// request cost more than the exchange itself). When a deadline passes, the request's
// entry is taken out of the pending table and its waiter told; an answer that took the
// entry first wins.
//
// Each request brings its own entry and keeps it until its send ends, so queueing
// allocates nothing. Entries sit in lanes by time limit: requests with the same limit
// arrive almost in deadline order, so an entry joins its lane at the end (stepping back
// past the few later ones that threads racing it put there first) and leaves from
// anywhere without a search.
//
// Not locked: the pending table keeps one queue per part, under that part's lock, so a
// request's entry and its deadline come and go together.

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

namespace velmora::dispatcher {

class DeadlineQueue {
    struct Lane;

public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    // One request's place in the queue. Must stay where it is while queued; remove it
    // (or let it expire) before it goes.
    class Entry {
    public:
        Entry(TimePoint deadline, std::uint64_t unique_id) noexcept : deadline(deadline), unique_id(unique_id) {}
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        const TimePoint deadline;
        const std::uint64_t unique_id;

    private:
        friend class DeadlineQueue;
        Entry* prev_ = nullptr;
        Entry* next_ = nullptr;
        Lane* lane_ = nullptr;  // nothing while not queued
    };

    DeadlineQueue() = default;
    DeadlineQueue(const DeadlineQueue&) = delete;
    DeadlineQueue& operator=(const DeadlineQueue&) = delete;

    // Queues `entry` in the lane of `limit`, the time limit its deadline was made from.
    void add(Entry& entry, Clock::duration limit);
    // Takes `entry` out; nothing happens when it already expired.
    void remove(Entry& entry) noexcept;

    // The earliest deadline (TimePoint::max() when none).
    [[nodiscard]] TimePoint earliest() const;
    // Takes out every entry whose deadline is not after `now`, earliest first.
    [[nodiscard]] std::vector<std::uint64_t> take_expired(TimePoint now);
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

private:
    // Ordered by deadline, earliest at the head.
    struct Lane {
        Clock::duration limit{};
        Entry* head = nullptr;
        Entry* tail = nullptr;
    };
    // Limits are few (one per kind of caller); past this many, a new limit shares the
    // last lane, which stays ordered, only slower to join.
    static constexpr std::size_t kLanes = 8;

    Lane& lane_of(Clock::duration limit);
    [[nodiscard]] const Lane* earliest_lane() const;
    void unlink(Entry& entry) noexcept;

    std::array<Lane, kLanes> lanes_{};
    std::size_t lanes_used_ = 0;
    std::size_t size_ = 0;
};

}  // namespace velmora::dispatcher
