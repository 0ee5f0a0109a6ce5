/*
 * Checks a registry that keeps one shared signal for each pair of key and node, and the signal
 * that carries an outcome to a waiting coroutine. The tracker tests insert, find and remove
 * signals, first on one thread and then from eight at once, and compare pointers to see which
 * signal was kept. The signal test delivers outcomes before or during a wait on an io_context and
 * expects the waiter to get the first one.
 */
#include "connection/mitigation_tracker.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace velmora::connection {
namespace mitigation_tracker_test {

// Each call makes a distinct object, so pointer equality tells the registered signal from one that
// was merely offered.
std::shared_ptr<MitigationSignal> new_signal() { return std::make_shared<MitigationSignal>(); }

TEST(MitigationTrackerTest, OneNotifierPerKeyAndNode) {
    PersistentKeyMitigationTracker tracker;
    EXPECT_EQ(tracker.find(7), nullptr);

    const auto first = new_signal();
    const auto reg = tracker.insert_signal(7, 3, first);
    EXPECT_TRUE(reg.inserted);
    EXPECT_EQ(reg.signal, first);

    // A second start for the same pair finds the waiting one and registers nothing.
    const auto again = tracker.insert_signal(7, 3, new_signal());
    EXPECT_FALSE(again.inserted);
    EXPECT_EQ(again.signal, first);

    // Another node of the same key, and the same node for another key, are separate.
    EXPECT_TRUE(tracker.insert_signal(7, 4, new_signal()).inserted);
    EXPECT_TRUE(tracker.insert_signal(8, 3, new_signal()).inserted);

    const auto nodes = tracker.find(7);
    ASSERT_NE(nodes, nullptr);
    // Key 7 has nodes 3 and 4. The tracker's own size, checked below, counts keys and not pairs:
    // three pairs are registered, but under the two keys 7 and 8.
    EXPECT_EQ(nodes->size(), 2U);
    EXPECT_EQ(nodes->find(3), first);
    EXPECT_EQ(nodes->find(5), nullptr);
    EXPECT_EQ(tracker.size(), 2U);
}

TEST(MitigationTrackerTest, RemovingANodeKeepsTheKeysMap) {
    PersistentKeyMitigationTracker tracker;
    const auto n = new_signal();
    (void)tracker.insert_signal(7, 3, n);

    // Removal hands back the signal that was registered; a pair already removed and a key never
    // seen both give null.
    EXPECT_EQ(tracker.remove_signal(7, 3), n);
    EXPECT_EQ(tracker.remove_signal(7, 3), nullptr);
    EXPECT_EQ(tracker.remove_signal(9, 3), nullptr);

    const auto nodes = tracker.find(7);
    ASSERT_NE(nodes, nullptr);
    // The key's map stays, now empty, until remove_key drops it; only then does find return null.
    EXPECT_EQ(nodes->size(), 0U);
    // The pair can be started again once its entry is gone.
    EXPECT_TRUE(tracker.insert_signal(7, 3, new_signal()).inserted);

    EXPECT_TRUE(tracker.remove_key(7));
    EXPECT_FALSE(tracker.remove_key(7));
    EXPECT_EQ(tracker.find(7), nullptr);
}

// Eight threads try the same 200 pairs, 1600 attempts in all, and exactly 200 may report an
// insertion.
TEST(MitigationTrackerTest, ConcurrentStartsOfOnePairRegisterOnce) {
    PersistentKeyMitigationTracker tracker;
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<int> inserted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it; the rest is by reference and
        // outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const auto key = static_cast<std::uint64_t>(i);
                if (tracker.insert_signal(key, 1, new_signal()).inserted) ++inserted;
                // Unrelated pairs come and go meanwhile.
                (void)tracker.insert_signal(key, static_cast<std::uint32_t>(100 + t), new_signal());
                (void)tracker.remove_signal(key, static_cast<std::uint32_t>(100 + t));
            }
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(inserted.load(), kRounds);
    for (int i = 0; i < kRounds; ++i) {
        const auto nodes = tracker.find(static_cast<std::uint64_t>(i));
        ASSERT_NE(nodes, nullptr);
        // Node 1 alone is left, as each thread removed its own node again.
        EXPECT_EQ(nodes->size(), 1U);
    }
}

TEST(MitigationSignalTest, TheFirstOutcomeReachesTheWaiterWhenEverItArrives) {
    using Outcome = MitigationSignal::Outcome;
    const struct {
        const char* name;
        bool deliver_before_wait;
        std::vector<Outcome> outcomes;
        Outcome expected;
    } cases[] = {
        {"answer before the wait", true, {Outcome{}}, Outcome{}},
        {"answer during the wait", false, {Outcome{}}, Outcome{}},
        {"failure reaches the waiter", false, {std::unexpected("boom")}, std::unexpected("boom")},
        {"first outcome wins", true, {std::unexpected("first"), Outcome{}}, std::unexpected("first")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MitigationSignal signal;
        EXPECT_FALSE(signal.delivered().has_value());
        boost::asio::io_context io;
        if (c.deliver_before_wait) {
            for (const auto& o : c.outcomes) signal.deliver(o);
        }
        auto waited = boost::asio::co_spawn(io, signal.wait(), boost::asio::use_future);
        // Starts the coroutine and runs it until it finishes or has to wait, so that a later
        // delivery really meets a waiter.
        io.poll();
        if (!c.deliver_before_wait) {
            EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "nothing delivered yet";
            for (const auto& o : c.outcomes) signal.deliver(o);
        }
        // An io_context that has run out of work is stopped, as after the poll when the outcome
        // was already there, and run() would return at once without a restart.
        io.restart();
        io.run();
        EXPECT_EQ(waited.get(), c.expected);
        // The outcome can still be read after the wait, and a later delivery has not replaced it:
        // "first" stays although a success followed.
        EXPECT_EQ(signal.delivered(), c.expected);
    }
}

}  // namespace mitigation_tracker_test
}  // namespace velmora::connection
