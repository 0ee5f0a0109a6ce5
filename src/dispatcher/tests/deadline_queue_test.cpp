#include "dispatcher/deadline_queue.hpp"

#include <gtest/gtest.h>

namespace velmora::dispatcher {
namespace deadline_queue_test {

using namespace std::chrono_literals;
using TimePoint = DeadlineQueue::TimePoint;

TEST(DeadlineQueue, ExpiresInDeadlineOrderAndForgetsAnsweredRequests) {
    DeadlineQueue q;
    const TimePoint t0{};
    q.add(t0 + 30ms, 3);
    q.add(t0 + 10ms, 1);
    q.add(t0 + 20ms, 2);
    q.add(t0 + 20ms, 4);
    q.remove(t0 + 20ms, 2);  // answered in time
    EXPECT_EQ(q.arm(), t0 + 10ms);
    EXPECT_EQ(q.take_expired(t0 + 5ms), std::vector<std::uint64_t>{});
    EXPECT_EQ(q.take_expired(t0 + 20ms), (std::vector<std::uint64_t>{1, 4}));
    EXPECT_EQ(q.arm(), t0 + 30ms);
    EXPECT_EQ(q.take_expired(t0 + 1h), std::vector<std::uint64_t>{3});
    EXPECT_EQ(q.arm(), TimePoint::max());
    EXPECT_EQ(q.size(), 0u);
}

TEST(DeadlineQueue, WakesTheTimerOnlyForAnEarlierDeadline) {
    DeadlineQueue q;
    int wakes = 0;
    q.set_wake([&] { ++wakes; });
    const TimePoint t0{};
    EXPECT_EQ(q.arm(), TimePoint::max());  // the timer sleeps with nothing to wait for
    q.add(t0 + 50ms, 1);
    EXPECT_EQ(wakes, 1);
    q.add(t0 + 60ms, 2);  // later than what the timer will sleep for
    q.add(t0 + 55ms, 3);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(q.arm(), t0 + 50ms);
    q.add(t0 + 40ms, 4);
    EXPECT_EQ(wakes, 2);
    q.add(t0 + 45ms, 5);  // earlier than armed, but a wake-up is already on its way
    EXPECT_EQ(wakes, 2);
}

}  // namespace deadline_queue_test
}  // namespace velmora::dispatcher
