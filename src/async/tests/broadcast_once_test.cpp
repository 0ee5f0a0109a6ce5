/*
 * Checks that a BroadcastOnce settles on its first outcome, a published value or a close, and
 * gives it to early and late waiters alike. Waiters run as tasks on an io_context that the test
 * drives step by step, each holding its own copy of the object, so the copies must share one
 * state.
 */
#include "async/broadcast_once.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "async/tests/support.hpp"

namespace velmora::async {
namespace broadcast_once_test {

using namespace testing;

// In `out` the outer optional stays empty until wait() returns; an inner nullopt then means
// closed. The references must outlive the task.
asio::awaitable<void> wait_into(BroadcastOnce<int> b, bool& waiting, std::optional<std::optional<int>>& out) {
    waiting = true;
    out = co_await b.wait();
}

TEST(BroadcastOnce, EveryWaiterGetsTheFirstOutcomeEarlyOrLate) {
    struct Case {
        const char* name;
        std::vector<std::optional<int>> finishes;  // publish(v), or close() for nullopt, in order
        std::optional<int> outcome;
    };
    const Case cases[] = {
        {"published", {7}, 7},
        {"closed", {std::nullopt}, std::nullopt},
        {"the first publish wins", {7, 9}, 7},
        {"a close after a publish changes nothing", {7, std::nullopt}, 7},
        {"a publish after a close changes nothing", {std::nullopt, 7}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        BroadcastOnce<int> b;
        bool w1 = false;
        bool w2 = false;
        std::optional<std::optional<int>> early1;
        std::optional<std::optional<int>> early2;
        // The handles are kept because dropping one cancels its waiter.
        auto t1 = spawn(ioc.get_executor(), wait_into(b, w1, early1));
        auto t2 = spawn(ioc.get_executor(), wait_into(b, w2, early2));
        ASSERT_TRUE(run_until(ioc, [&] { return w1 && w2; }));
        EXPECT_FALSE(early1 || early2) << "nothing published yet";
        EXPECT_FALSE(b.done());
        // The loop is not driven between these calls, so with {7, 9} both happen before a waiter
        // resumes, and 7 must survive the 9.
        for (const auto& f : c.finishes) {
            if (f) {
                b.publish(*f);
            } else {
                b.close();
            }
        }
        // Only the outer optionals are tested, so a close ends this wait too.
        ASSERT_TRUE(run_until(ioc, [&] { return early1 && early2; }));
        EXPECT_EQ(*early1, c.outcome);
        EXPECT_EQ(*early2, c.outcome);
        bool w3 = false;
        std::optional<std::optional<int>> late;
        run(ioc, wait_into(b, w3, late));
        ASSERT_TRUE(late.has_value());
        EXPECT_EQ(*late, c.outcome) << "a late waiter gets it at once";
    }
}

TEST(BroadcastOnce, ACancelledWaiterLeavesTheOthersWaiting) {
    asio::io_context ioc;
    BroadcastOnce<int> b;
    bool w1 = false;
    bool w2 = false;
    std::optional<std::optional<int>> cancelled;
    std::optional<std::optional<int>> kept;
    auto t1 = spawn(ioc.get_executor(), wait_into(b, w1, cancelled));
    auto t2 = spawn(ioc.get_executor(), wait_into(b, w2, kept));
    ASSERT_TRUE(run_until(ioc, [&] { return w1 && w2; }));
    t1.cancel();
    ASSERT_TRUE(run_until(ioc, [&] { return t1.is_finished(); }));
    // Cancellation unwinds wait_into at its co_await, so `out` is never assigned; a close would
    // have set it.
    EXPECT_FALSE(cancelled.has_value());
    EXPECT_FALSE(kept.has_value()) << "the other waiter still waits";
    EXPECT_FALSE(b.done());
    b.publish(3);
    ASSERT_TRUE(run_until(ioc, [&] { return kept.has_value(); }));
    EXPECT_EQ(*kept, std::optional<int>(3));
}

}  // namespace broadcast_once_test
}  // namespace velmora::async
