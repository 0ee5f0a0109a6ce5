#pragma once
// Success and error counts of one HSM connection, as the load balancer weighs them: one
// time point per answer, and the number of requests in flight.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "marshaling/message_header.hpp"

namespace velmora::e2e {

class HsmConnectionMetrics {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    HsmConnectionMetrics() = default;
    HsmConnectionMetrics(const HsmConnectionMetrics&) = delete;
    HsmConnectionMetrics& operator=(const HsmConnectionMetrics&) = delete;

    void add_error_metric();
    void add_success_metric();

    // Snapshots, oldest first.
    [[nodiscard]] std::vector<TimePoint> error_timestamps() const;
    [[nodiscard]] std::vector<TimePoint> success_timestamps() const;
    // The queue lengths, kept beside the queues so that a choice weighs them without a lock.
    [[nodiscard]] std::size_t error_count() const noexcept { return errors_.size.load(std::memory_order_relaxed); }
    [[nodiscard]] std::size_t success_count() const noexcept {
        return successes_.size.load(std::memory_order_relaxed);
    }
    // Removes from both queues every entry older than `start`.
    void expire_before(TimePoint start);

    [[nodiscard]] std::atomic<std::uint64_t>& pending_request_count() noexcept { return pending_; }

private:
    static constexpr TimePoint::rep kNoEntry = TimePoint::max().time_since_epoch().count();

    // One queue with its lock, its length and its oldest entry (kNoEntry when empty), the
    // last two written under the lock: every choice looks at them without it, to weigh and
    // to see whether anything is old enough to go. Every answer appends to one queue, on
    // whichever thread it comes back: the lock, the length and the oldest entry share one
    // line and the queue's ends the next, so an append moves two lines, and the other
    // queue's appends none of them.
    struct alignas(64) Queue {
        // Held for one append, copy or prune, never across a suspension: a lock that
        // suspended would cost callers a hand-off through the runtime whenever two answers
        // meet.
        mutable std::mutex lock;
        std::atomic<std::size_t> size{0};
        std::atomic<TimePoint::rep> oldest{kNoEntry};
        std::deque<TimePoint> entries;  // guarded by lock

        void append();
        void prune(TimePoint start);
        [[nodiscard]] std::vector<TimePoint> snapshot() const;
    };
    Queue errors_;
    Queue successes_;
    // Raised and lowered by every request, on a line of its own: the choices that read the
    // fields above do not miss on it.
    alignas(64) std::atomic<std::uint64_t> pending_{0};
};

// Whether an answer counts as an error of its connection: a known failure status on a
// key or cryptographic message type. Unknown statuses count as success ("failing open").
[[nodiscard]] bool should_track_error_response(const marshaling::MessageHeader& header);

// One success or error entry for the answer whose outer header is given.
void record_response_metric(HsmConnectionMetrics& metrics, const marshaling::MessageHeader& header);

// Keeps the in-flight count raised for its lifetime.
class PendingRequestGuard {
public:
    explicit PendingRequestGuard(HsmConnectionMetrics& m) : count_(m.pending_request_count()) { ++count_; }
    ~PendingRequestGuard() { --count_; }
    PendingRequestGuard(const PendingRequestGuard&) = delete;
    PendingRequestGuard& operator=(const PendingRequestGuard&) = delete;

private:
    std::atomic<std::uint64_t>& count_;
};

}  // namespace velmora::e2e
