// The metrics record of one connection: counts follow the appends, and expiry drops only
// the entries older than its cut-off, from both queues.

#include "e2e/connection_metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "utils/format.hpp"

namespace velmora::e2e {
namespace connection_metrics_test {

using TimePoint = HsmConnectionMetrics::TimePoint;

struct Counts {
    std::size_t errors;
    std::size_t successes;
    bool operator==(const Counts&) const = default;
};

Counts counts_of(HsmConnectionMetrics& m) { return {m.error_count(), m.success_count()}; }

TEST(ConnectionMetrics, CountsAndExpiry) {
    const struct {
        std::string name;
        int errors;
        int successes;
        bool cut_after_appends;  // else before: nothing is old enough
        Counts left;
    } cases[] = {
        {"empty queues", 0, 0, true, {0, 0}},
        {"nothing old enough", 2, 3, false, {2, 3}},
        {"everything old enough", 2, 3, true, {0, 0}},
        {"only errors, all old", 4, 0, true, {0, 0}},
    };
    for (const auto& c : cases) {
        HsmConnectionMetrics m;
        const TimePoint before = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        for (int i = 0; i < c.errors; ++i) m.add_error_metric();
        for (int i = 0; i < c.successes; ++i) m.add_success_metric();
        EXPECT_EQ(counts_of(m), (Counts{static_cast<std::size_t>(c.errors), static_cast<std::size_t>(c.successes)}))
            << c.name;
        EXPECT_EQ(m.error_timestamps().size(), static_cast<std::size_t>(c.errors)) << c.name;
        const TimePoint cut = c.cut_after_appends ? std::chrono::steady_clock::now() + std::chrono::seconds(1) : before;
        m.expire_before(cut);
        EXPECT_EQ(counts_of(m), c.left) << c.name;
    }
}

// A trace log shows the front of every queue an expiry looks at, and each entry it drops:
// with nothing old enough, one "Datapoint time" per queue that holds entries.
TEST(ConnectionMetrics, ExpiryTracesEachDatapointItLooksAt) {
    const struct {
        std::string name;
        int errors;
        int successes;
        bool cut_after_appends;
        std::size_t times;
        std::size_t expired;
    } cases[] = {
        {"empty queues", 0, 0, true, 0, 0},
        {"nothing old enough", 2, 3, false, 2, 0},
        {"only successes, nothing old enough", 0, 3, false, 1, 0},
        {"everything old enough", 2, 3, true, 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HsmConnectionMetrics m;
        const TimePoint before = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        for (int i = 0; i < c.errors; ++i) m.add_error_metric();
        for (int i = 0; i < c.successes; ++i) m.add_success_metric();
        const auto errors = m.error_timestamps();
        test_support::LogCapture logs;
        m.expire_before(c.cut_after_appends ? std::chrono::steady_clock::now() + std::chrono::seconds(1) : before);
        EXPECT_EQ(logs.count(spdlog::level::trace, "Datapoint time: "), c.times);
        EXPECT_EQ(logs.count(spdlog::level::trace, "Datapoint expired"), c.expired);
        if (!errors.empty()) {
            EXPECT_TRUE(logs.contains(spdlog::level::trace, "Datapoint time: " + utils::instant_text(errors.front())));
        }
        for (const auto& r : logs.records()) EXPECT_EQ(r.target, "velmora_provider::ark1::hsm_connection::hsm_connection_metrics");
    }
}

// A queue emptied by an expiry is looked at again once new entries come: they expire in turn.
TEST(ConnectionMetrics, EntriesAfterAnExpiryExpireInTurn) {
    HsmConnectionMetrics m;
    for (const int round : {1, 2}) {
        for (int i = 0; i < round; ++i) {
            m.add_error_metric();
            m.add_success_metric();
        }
        EXPECT_EQ(counts_of(m), (Counts{static_cast<std::size_t>(round), static_cast<std::size_t>(round)})) << round;
        m.expire_before(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        EXPECT_EQ(counts_of(m), (Counts{0, 0})) << round;
    }
}

// Answers come back on several threads at once: every append lands, and each queue stays
// oldest first, as expiry relies on.
TEST(ConnectionMetrics, AppendsFromSeveralThreadsAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    HsmConnectionMetrics m;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&m, t] {
            for (int i = 0; i < kEach; ++i) {
                if ((i + t) % 3 == 0) {
                    m.add_error_metric();
                } else {
                    m.add_success_metric();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    const auto errors = m.error_timestamps();
    const auto successes = m.success_timestamps();
    EXPECT_EQ(errors.size() + successes.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(counts_of(m), (Counts{errors.size(), successes.size()}));
    EXPECT_TRUE(std::is_sorted(errors.begin(), errors.end()));
    EXPECT_TRUE(std::is_sorted(successes.begin(), successes.end()));
}

}  // namespace connection_metrics_test
}  // namespace velmora::e2e
