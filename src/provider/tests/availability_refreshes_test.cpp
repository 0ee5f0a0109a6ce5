#include "provider/availability_refreshes.hpp"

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

}  // namespace availability_refreshes_test
}  // namespace velmora::provider
