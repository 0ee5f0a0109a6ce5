#include "provider/availability_refreshes.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::provider {
namespace availability_refreshes_test {

TEST(AvailabilityRefreshes, OneRefreshPerHandleUntilItsCreatorRemovesIt) {
    AvailabilityRefreshes refreshes;
    int started = 0;
    const AvailabilityRefreshes::Start start = [&started] {
        ++started;
        return std::make_shared<AvailabilityRefresh>();
    };
    auto first = refreshes.join_or_start(17, start);
    auto joined = refreshes.join_or_start(17, start);
    auto other = refreshes.join_or_start(17 + 8, start);  // same shard, other handle
    EXPECT_EQ(first, joined);
    EXPECT_NE(first, other);
    EXPECT_EQ(started, 2);
    EXPECT_EQ(refreshes.size(), 2u);

    // An older refresh ending late leaves the newer entry of its handle alone.
    EXPECT_TRUE(refreshes.remove_if_same(17, first.get()));
    auto newer = refreshes.join_or_start(17, start);
    EXPECT_NE(newer, first);
    EXPECT_FALSE(refreshes.remove_if_same(17, first.get()));
    EXPECT_EQ(refreshes.join_or_start(17, start), newer);
    EXPECT_FALSE(refreshes.remove_if_same(99, newer.get())) << "nothing stored under that handle";
    EXPECT_EQ(started, 3);
    EXPECT_EQ(refreshes.size(), 2u);
}

// Entries come and go under handles of one shard in every order: a handle finds only its
// own refresh, a removed one starts afresh, and nothing the map keeps holds a removed
// refresh alive.
TEST(AvailabilityRefreshes, RemovedEntriesLeaveNothingBehind) {
    struct Step {
        bool join;  // else remove the handle's refresh as joined last
        std::uint64_t handle;
        bool starts;  // a join: whether it starts a refresh
        bool settles = false;  // a join that starts: its start settles without a refresh
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"one handle again and again",
         {{true, 3, true}, {false, 3, false}, {true, 3, true}, {true, 3, false}, {false, 3, false}, {true, 3, true}}},
        {"another handle after a removal",
         {{true, 3, true}, {false, 3, false}, {true, 11, true}, {true, 3, true}, {true, 11, false}}},
        {"two removals in a row",
         {{true, 3, true}, {true, 11, true}, {false, 3, false}, {false, 11, false}, {true, 19, true}, {true, 11, true}}},
        {"a start that settles stores nothing",
         {{true, 3, true, true}, {true, 3, true}, {true, 3, false}, {false, 3, false}, {true, 11, true, true}}},
        {"a settled start beside a running refresh of its shard",
         {{true, 3, true}, {true, 11, true, true}, {true, 3, false}, {true, 11, true}, {false, 11, false}}},
    };
    for (const auto& c : cases) {
        AvailabilityRefreshes refreshes;
        std::map<std::uint64_t, std::shared_ptr<AvailabilityRefresh>> joined;
        std::vector<std::weak_ptr<AvailabilityRefresh>> removed;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            if (!step.join) {
                auto& mine = joined[step.handle];
                EXPECT_TRUE(refreshes.remove_if_same(step.handle, mine.get())) << c.name << ", step " << i;
                removed.push_back(mine);
                mine.reset();
                continue;
            }
            bool started = false;
            auto got = refreshes.join_or_start(step.handle, [&started, &step] {
                started = true;
                return step.settles ? nullptr : std::make_shared<AvailabilityRefresh>();
            });
            EXPECT_EQ(started, step.starts) << c.name << ", step " << i;
            if (!step.starts) {
                EXPECT_EQ(got, joined[step.handle]) << c.name << ", step " << i;
            }
            if (step.settles) {
                EXPECT_EQ(got, nullptr) << c.name << ", step " << i;
            }
            joined[step.handle] = std::move(got);
        }
        std::size_t live = 0;
        for (const auto& [handle, refresh] : joined) live += refresh ? 1 : 0;
        EXPECT_EQ(refreshes.size(), live) << c.name;
        for (const auto& gone : removed) EXPECT_TRUE(gone.expired()) << c.name;
    }
}

}  // namespace availability_refreshes_test
}  // namespace velmora::provider
