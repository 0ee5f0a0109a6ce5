// The weight of one connection: its share of the requests in flight and its recent
// successes over errors, and the fixed weight of a connection that cannot be weighed.

#include "cluster/weighting.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster/tests/balancer_fixtures.hpp"

namespace velmora::cluster {
namespace weighting_test {

using namespace testing;
using ::testing::ElementsAre;

// Weighs connections made by CandidatesFixture in a chosen condition, with a chosen history of
// successes and errors. The in-flight counts are passed to weigh() as plain numbers, so a case can
// use totals that no real load would reach.
class WeightingTest : public ::testing::Test, public CandidatesFixture {
public:
    // The weight from what one look at the connection's state reads, as a choice weighs it.
    std::uint64_t weigh(const std::shared_ptr<HsmConnection>& c, std::uint64_t total, std::uint64_t pending) {
        // Drops lines logged by earlier steps, so a test that compares the exact list of messages
        // sees just those of this weighing.
        logs.clear();
        const auto read = c->usable_read();
        // Null metrics tell the provider that the connection was found unusable. `read` stays in
        // scope for the whole call, so the raw pointer does not outlive its owner.
        return provider.get_weight(*c, read.usable ? read.metrics.get() : nullptr, total, pending);
    }

    DefaultWeightProvider provider;
};

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST_F(WeightingTest, WeightOfAReadyConnection) {
    struct Case {
        const char* name;
        int successes;
        int errors;
        std::uint64_t total;
        std::uint64_t pending;
        std::uint64_t weight;
    };
    // The weight is the pending share plus the success share. Mixed case: (10 - 3) * 100 / 10 = 70
    // and 9 * 100 / 10 = 90, so 160. Rounding: 2 * 100 / 3 = 66, plus 100 for no history. The
    // quarter case gives 75 + 100, and its product does not fit in 64 bits.
    const Case cases[] = {
        {"nothing anywhere", 0, 0, 0, 0, 200},
        {"idle while others are busy", 0, 0, 5, 0, 200},
        {"mixed history and load", 9, 1, 10, 3, 160},
        {"divisions round down", 0, 0, 3, 1, 166},
        {"one success in three", 1, 2, 0, 0, 133},
        {"only errors", 0, 5, 0, 0, 100},
        {"only successes", 3, 0, 0, 0, 200},
        {"holds every request in flight", 0, 0, 7, 7, 100},
        {"holds every request and only failed", 0, 4, 7, 7, 0},
        {"own count grew past the total", 0, 0, 2, 5, 100},
        {"huge total, idle", 0, 0, kMax, 0, 200},
        {"huge total, holds a quarter", 0, 0, std::uint64_t{1} << 63, std::uint64_t{1} << 61, 175},
        {"huge total, holds it all", 0, 0, kMax, kMax, 100},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection with its own address for each row keeps one row's recorded history out
        // of the next.
        auto connection = make(fmt::format("10.0.1.{}", ++n), Condition::Ready);
        record(connection, c.successes, c.errors);
        EXPECT_EQ(weigh(connection, c.total, c.pending), c.weight);
    }
}

TEST_F(WeightingTest, UnusableConnectionsWeighTheMinimumWithoutAnError) {
    using enum Condition;
    for (const auto condition : {Disconnected, FailedAuthentication, DeadDispatchers}) {
        SCOPED_TRACE(static_cast<int>(condition));
        auto connection = make("10.0.2.1", condition);
        // Nothing in flight and no history: a usable connection would weigh 200.
        EXPECT_EQ(weigh(connection, 0, 0), provider.min_weight_factor());
    }
    // Being unusable is an ordinary answer, so it must not show up at error level.
    EXPECT_TRUE(messages(kWeightingLogTarget, spdlog::level::err).empty());
}

TEST_F(WeightingTest, TracesEachFactor) {
    auto connection = make("10.0.3.1", Condition::Ready);
    record(connection, 9, 1);
    // 70 for load plus 90 for history. A wrong weight stops the test here, before the lines that
    // explain it are compared.
    ASSERT_EQ(weigh(connection, 10, 3), 160U);
    // ElementsAre fixes both the number and the order of the lines, so adding or moving a trace
    // call in get_weight breaks this test.
    EXPECT_THAT(messages(kWeightingLogTarget, spdlog::level::trace),
                ElementsAre("total_pending_requests:pending_requests 10:3", "Weighting connection: 10.0.3.1:1792",
                            "Pending requests weight-factor: 70", "success_count 9", "error_count 1",
                            "Success ratio weight-factor: 90"));
}

}  // namespace weighting_test
}  // namespace velmora::cluster
