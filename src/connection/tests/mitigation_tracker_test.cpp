#include "connection/mitigation_tracker.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::connection {
namespace mitigation_tracker_test {

std::shared_ptr<async::Notifier> notifier() { return std::make_shared<async::Notifier>(); }

TEST(MitigationTrackerTest, OneNotifierPerKeyAndNode) {
    PersistentKeyMitigationTracker tracker;
    EXPECT_EQ(tracker.find(7), nullptr);

    const auto first = notifier();
    const auto reg = tracker.insert_notifier(7, 3, first);
    EXPECT_TRUE(reg.inserted);
    EXPECT_EQ(reg.notifier, first);

    // A second start for the same pair finds the waiting one and registers nothing.
    const auto again = tracker.insert_notifier(7, 3, notifier());
    EXPECT_FALSE(again.inserted);
    EXPECT_EQ(again.notifier, first);

    // Another node of the same key, and the same node for another key, are separate.
    EXPECT_TRUE(tracker.insert_notifier(7, 4, notifier()).inserted);
    EXPECT_TRUE(tracker.insert_notifier(8, 3, notifier()).inserted);

    const auto nodes = tracker.find(7);
    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(nodes->size(), 2U);
    EXPECT_EQ(nodes->find(3), first);
    EXPECT_EQ(nodes->find(5), nullptr);
    EXPECT_EQ(tracker.size(), 2U);
}

TEST(MitigationTrackerTest, RemovingANodeKeepsTheKeysMap) {
    PersistentKeyMitigationTracker tracker;
    const auto n = notifier();
    (void)tracker.insert_notifier(7, 3, n);

    EXPECT_EQ(tracker.remove_notifier(7, 3), n);
    EXPECT_EQ(tracker.remove_notifier(7, 3), nullptr);
    EXPECT_EQ(tracker.remove_notifier(9, 3), nullptr);

    const auto nodes = tracker.find(7);
    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(nodes->size(), 0U);
    // The pair can be started again once its entry is gone.
    EXPECT_TRUE(tracker.insert_notifier(7, 3, notifier()).inserted);

    EXPECT_TRUE(tracker.remove_key(7));
    EXPECT_FALSE(tracker.remove_key(7));
    EXPECT_EQ(tracker.find(7), nullptr);
}

TEST(MitigationTrackerTest, ConcurrentStartsOfOnePairRegisterOnce) {
    PersistentKeyMitigationTracker tracker;
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<int> inserted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const auto key = static_cast<std::uint64_t>(i);
                if (tracker.insert_notifier(key, 1, notifier()).inserted) ++inserted;
                // Unrelated pairs come and go meanwhile.
                (void)tracker.insert_notifier(key, static_cast<std::uint32_t>(100 + t), notifier());
                (void)tracker.remove_notifier(key, static_cast<std::uint32_t>(100 + t));
            }
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(inserted.load(), kRounds);
    for (int i = 0; i < kRounds; ++i) {
        const auto nodes = tracker.find(static_cast<std::uint64_t>(i));
        ASSERT_NE(nodes, nullptr);
        EXPECT_EQ(nodes->size(), 1U);
    }
}

}  // namespace mitigation_tracker_test
}  // namespace velmora::connection
