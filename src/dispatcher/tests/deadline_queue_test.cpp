#include "dispatcher/deadline_queue.hpp"

#include <deque>

#include <gtest/gtest.h>

namespace velmora::dispatcher {
namespace deadline_queue_test {

using namespace std::chrono_literals;
using TimePoint = DeadlineQueue::TimePoint;
using Entry = DeadlineQueue::Entry;

// Entries stay where they are while queued, as a request's does in its send.
struct Entries {
    std::deque<Entry> held;
    Entry& make(TimePoint deadline, std::uint64_t id) { return held.emplace_back(deadline, id); }
};

TEST(DeadlineQueue, ExpiresInDeadlineOrderAndForgetsAnsweredRequests) {
    DeadlineQueue q;
    Entries e;
    const TimePoint t0{};
    // One limit: the later arrivals with earlier deadlines are threads that raced.
    q.add(e.make(t0 + 30ms, 3), 30ms);
    q.add(e.make(t0 + 10ms, 1), 30ms);
    Entry& answered = e.make(t0 + 20ms, 2);
    q.add(answered, 30ms);
    q.add(e.make(t0 + 20ms, 4), 30ms);
    q.remove(answered);  // answered in time
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.earliest(), t0 + 10ms);
    EXPECT_EQ(q.take_expired(t0 + 5ms), std::vector<std::uint64_t>{});
    EXPECT_EQ(q.take_expired(t0 + 20ms), (std::vector<std::uint64_t>{1, 4}));
    EXPECT_EQ(q.earliest(), t0 + 30ms);
    EXPECT_EQ(q.take_expired(t0 + 1h), std::vector<std::uint64_t>{3});
    EXPECT_EQ(q.earliest(), TimePoint::max());
    EXPECT_EQ(q.size(), 0u);
}

TEST(DeadlineQueue, RemovingAnExpiredEntryChangesNothing) {
    DeadlineQueue q;
    Entries e;
    const TimePoint t0{};
    Entry& expired = e.make(t0 + 10ms, 1);
    q.add(expired, 10ms);
    q.add(e.make(t0 + 20ms, 2), 10ms);
    EXPECT_EQ(q.take_expired(t0 + 10ms), std::vector<std::uint64_t>{1});
    q.remove(expired);  // the send ends after its deadline took it out
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(q.take_expired(t0 + 1h), std::vector<std::uint64_t>{2});
}

// Requests of different limits expire earliest first, across lanes and past the number
// of lanes kept apart.
TEST(DeadlineQueue, MixedLimitsExpireEarliestFirst) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> added;  // {deadline, limit}
        std::vector<std::uint64_t> expired;  // ids by the order added, from 1
    };
    const std::vector<Row> rows = {
        {"two limits interleaved", {{20s, 20s}, {2s, 2s}, {21s, 20s}, {3s, 2s}}, {2, 4, 1, 3}},
        {"a short limit after many long ones", {{20s, 20s}, {20s, 20s}, {20s, 20s}, {2s, 2s}}, {4, 1, 2, 3}},
        {"more limits than lanes",
         {{12s, 12s}, {11s, 11s}, {10s, 10s}, {9s, 9s}, {8s, 8s}, {7s, 7s}, {6s, 6s}, {5s, 5s}, {4s, 4s}, {3s, 3s}, {13s, 4s}},
         {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 11}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DeadlineQueue q;
        Entries e;
        const TimePoint t0{};
        std::uint64_t id = 0;
        for (const auto& [deadline, limit] : row.added) q.add(e.make(t0 + deadline, ++id), limit);
        EXPECT_EQ(q.earliest(), t0 + row.added[row.expired.front() - 1].first);
        EXPECT_EQ(q.take_expired(t0 + 1h), row.expired);
        EXPECT_EQ(q.size(), 0u);
    }
}

}  // namespace deadline_queue_test
}  // namespace velmora::dispatcher
