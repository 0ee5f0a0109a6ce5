#pragma once
// The waiters of the requests in flight on one dispatcher, by unique id, their time
// limits, and the flag that closes the table for good. Split into independently locked
// parts; each lock is held for one map operation only. A request's deadline sits in
// the part of its entry, under the same lock: registering, answering and expiring each
// take one lock, and whoever takes the entry out takes its deadline with it.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "async/oneshot.hpp"
#include "dispatcher/deadline_queue.hpp"
#include "dispatcher/dispatcher_error.hpp"
#include "marshaling/packet.hpp"

namespace velmora::dispatcher {

// What a waiting request is woken with.
using Outcome = std::expected<marshaling::HsmResponse, DispatcherInternalError>;
using Waiter = async::OneshotSender<Outcome>;
using WaiterReceiver = async::OneshotReceiver<Outcome>;

// Work a request asks for on its answer in the order the answers come off the socket,
// before its waiter is woken: its caller may run long after later answers were handled.
// The reader runs it holding the entry's lock, so the request, which takes its entry out
// under that lock as it ends, outlives the call.
class ArrivalStep {
public:
    virtual void on_arrival(marshaling::HsmResponse& response) = 0;

protected:
    ~ArrivalStep() = default;
};

class PendingRequestTable {
public:
    using Clock = DeadlineQueue::Clock;
    using TimePoint = DeadlineQueue::TimePoint;

    // When a request stops waiting: `at`, made from the time limit `limit`.
    struct Deadline {
        TimePoint at;
        Clock::duration limit;
    };

    PendingRequestTable() = default;
    PendingRequestTable(const PendingRequestTable&) = delete;
    PendingRequestTable& operator=(const PendingRequestTable&) = delete;

    // RegisterRequest for an id already present (the earlier waiter keeps its entry);
    // Disconnected("Send Failed. Dispatcher is now disconnected.") once the table is
    // closed. Inserts first and tests the flag afterwards, so no waiter stays behind
    // in a closed table. With a deadline, the entry expires then unless taken first.
    [[nodiscard]] std::expected<void, DispatcherInternalError> register_pending_request(
        std::uint64_t unique_id, Waiter waiter, std::optional<Deadline> deadline = std::nullopt,
        ArrivalStep* on_arrival = nullptr);
    // Takes the waiter of an id out, with its deadline; nothing when absent. Atomic: of
    // the reader, the deadline timer and a caller that race, exactly one obtains the waiter.
    [[nodiscard]] std::optional<Waiter> remove(std::uint64_t unique_id);
    // The same for the answer `response`, which the entry's arrival step, if any, has
    // worked on before the waiter is given out.
    [[nodiscard]] std::optional<Waiter> remove_answered(std::uint64_t unique_id, marshaling::HsmResponse& response);

    // For the deadline timer. `wake` asks it to re-arm (called from any thread, with no
    // lock held) when a deadline earlier than the one it sleeps for arrives.
    void set_wake(std::function<void()> wake);
    // The earliest deadline, which the timer now sleeps for (TimePoint::max() when none).
    [[nodiscard]] TimePoint arm();
    // Takes out every entry whose deadline is not after `now`, with its id.
    [[nodiscard]] std::vector<std::pair<std::uint64_t, Waiter>> take_expired(TimePoint now);
    [[nodiscard]] std::size_t deadlines() const;

    // Closes the table and fails every waiter with a copy of `error`.
    void close_all_active_requests(const DispatcherInternalError& error);

    [[nodiscard]] bool is_open() const noexcept { return is_open_.load(); }
    [[nodiscard]] std::size_t size() const;

private:
    static constexpr std::size_t kParts = 16;
    // Nodes of answered entries kept per part for the next registrations: an entry is
    // made on a caller's thread and taken out on the reader's, so a fresh node each time
    // costs a cross-thread allocation.
    static constexpr std::size_t kSpareNodes = 32;
    // The entry stays where it is while in the map: its deadline is linked in place.
    struct Slot {
        explicit Slot(Waiter w) : waiter(std::move(w)) {}
        Waiter waiter;
        std::optional<DeadlineQueue::Entry> deadline;
        ArrivalStep* on_arrival = nullptr;
    };
    using Map = std::unordered_map<std::uint64_t, Slot>;
    // Callers' requests in flight at once have consecutive ids, so land in neighbouring
    // parts: each part on lines of its own, so that their locks do not share one.
    struct alignas(64) Part {
        mutable std::mutex mutex;
        Map waiters;
        DeadlineQueue deadlines;
        std::vector<Map::node_type> spare;
    };
    Part& part_of(std::uint64_t id) noexcept { return parts_[id % kParts]; }
    // Takes an entry out with its deadline, keeping its node for a later registration.
    // Under p's lock.
    static Waiter take(Part& p, Map::iterator it);
    // The sum of `count(part)` over the parts, each read under its lock.
    template <class Count>
    std::size_t sum_over_parts(Count count) const {
        std::size_t n = 0;
        for (const Part& p : parts_) {
            std::lock_guard lock(p.mutex);
            n += count(p);
        }
        return n;
    }
    // Lowers the deadline the timer sleeps for to `at`; true when it did (the timer must wake).
    bool lower_armed(TimePoint at) noexcept;

    std::array<Part, kParts> parts_;
    std::atomic<bool> is_open_{true};
    // What the timer sleeps for, or earlier. Set by arm() with every part locked, lowered
    // by a registration under its part's lock: a deadline is either seen by arm() or
    // compared with what arm() set.
    std::atomic<TimePoint::rep> armed_for_{TimePoint::max().time_since_epoch().count()};
    std::mutex wake_mutex_;
    std::function<void()> wake_;
};

}  // namespace velmora::dispatcher
