#include "connection/hsm_info.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

#include "connection/tests/test_support.hpp"

namespace velmora::connection {
namespace hsm_info_test {

using testing::run_sync;

TEST(HsmInfoTest, CopiesShareIdentifierCells) {
    const HsmInfo original("10.0.0.1", 1792);
    const HsmInfo copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(run_sync(original.node_id().read()), std::nullopt);
    run_sync(copy.node_id().write(7));
    run_sync(copy.second_id().write(9));
    EXPECT_EQ(run_sync(original.node_id().read()), 7U);
    EXPECT_EQ(run_sync(original.second_id().read()), 9U);
    // A record made afresh for the same server has cells of its own.
    EXPECT_EQ(run_sync(HsmInfo("10.0.0.1", 1792).node_id().read()), std::nullopt);
}

TEST(HsmInfoTest, TextForms) {
    const HsmInfo info("hsm-a.example", 2225);
    EXPECT_EQ(info.debug(), R"(HSM { IP: "hsm-a.example", Port: 2225 })");
    EXPECT_EQ(info.display(), "hsm-a.example:2225");
}

TEST(HsmInfoTest, SameServerIsAddressAndPortExactly) {
    std::unordered_set<HsmInfo, HsmInfoHash> set;
    EXPECT_TRUE(set.insert(HsmInfo("hsm-a", 1)).second);
    EXPECT_FALSE(set.insert(HsmInfo("hsm-a", 1, 0)).second);
    EXPECT_TRUE(set.insert(HsmInfo("hsm-a", 2)).second);
    EXPECT_TRUE(set.insert(HsmInfo("HSM-A", 1)).second);
    EXPECT_EQ(set.size(), 3U);
}

}  // namespace hsm_info_test
}  // namespace velmora::connection
