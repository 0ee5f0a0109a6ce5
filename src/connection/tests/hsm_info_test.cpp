#include "connection/hsm_info.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "connection/tests/test_support.hpp"

namespace velmora::connection {
namespace hsm_info_test {

TEST(HsmInfoTest, CopiesShareIdentifierCells) {
    const HsmInfo original("10.0.0.1", 1792);
    const HsmInfo copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(original.node_id().read(), std::nullopt);
    copy.node_id().write(7);
    copy.second_id().write(9);
    EXPECT_EQ(original.node_id().read(), 7U);
    EXPECT_EQ(original.second_id().read(), 9U);
    // A record made afresh for the same server has cells of its own.
    EXPECT_EQ(HsmInfo("10.0.0.1", 1792).node_id().read(), std::nullopt);
}

// What a cell was given is what it hands back, at once and whole: an identifier of 0 or of
// every bit set is not taken for an absent one, nor absent for 0.
TEST(HsmInfoTest, IdentifierCellsAnswerAtOnceWithWhatWasWritten) {
    const std::optional<std::uint32_t> values[] = {std::nullopt, 0U, 7U, 0xFFFFFFFFU, 0x80000000U};
    for (const auto& start : values) {
        IdentifierCell cell(start);
        for (const auto& value : values) {
            SCOPED_TRACE(fmt::format("{} then {}", start ? std::to_string(*start) : "none",
                                     value ? std::to_string(*value) : "none"));
            EXPECT_EQ(cell.read(), start);
            cell.write(value);
            EXPECT_EQ(cell.read(), value);
            cell.write(start);
        }
    }
}

// Readers on other threads see one written value or the other, never a mix of the two.
TEST(HsmInfoTest, IdentifierCellReadsDuringWritesSeeWholeValues) {
    IdentifierCell cell(0x0000FFFFU);
    std::atomic<bool> done{false};
    std::atomic<int> odd{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const auto now = cell.read();
                if (!now || (*now != 0x0000FFFFU && *now != 0xFFFF0000U)) ++odd;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) cell.write(i % 2 == 0 ? 0xFFFF0000U : 0x0000FFFFU);
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(odd.load(), 0);
}

TEST(HsmInfoTest, TextForms) {
    const HsmInfo info("hsm-a.example", 2225);
    EXPECT_EQ(info.debug(), R"(HSM { IP: "hsm-a.example", Port: 2225 })");
    EXPECT_EQ(info.display(), "hsm-a.example:2225");
}

TEST(HsmInfoTest, SameServerIsPortAndAddressUpToLetterCase) {
    struct Case {
        HsmInfo a, b;
        bool same;
    };
    const Case cases[] = {
        {HsmInfo("hsm-a", 1), HsmInfo("hsm-a", 1, 0), true},  // the flag does not count
        {HsmInfo("hsm-a", 1), HsmInfo("hsm-a", 2), false},
        {HsmInfo("hsm-a", 1), HsmInfo("HSM-A", 1), true},
        {HsmInfo("localhost", 1), HsmInfo("LocalHost", 1), true},
        {HsmInfo("fe80::1", 1), HsmInfo("FE80::1", 1), true},
        {HsmInfo("hsm-a", 1), HsmInfo("hsm-b", 1), false},
        {HsmInfo("10.0.0.1", 1), HsmInfo("10.0.0.10", 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.display() + " / " + c.b.display());
        EXPECT_EQ(c.a == c.b, c.same);
        if (c.same) {
            EXPECT_EQ(HsmInfoHash{}(c.a), HsmInfoHash{}(c.b));
        }
        std::unordered_set<HsmInfo, HsmInfoHash> set{c.a};
        EXPECT_EQ(set.insert(c.b).second, !c.same);
    }
}

}  // namespace hsm_info_test
}  // namespace velmora::connection
