// When a refresh can settle every node from memory (no node id to wait for, no node that
// only its HSM can answer for) and when it must ask; when a caller can go on without
// waiting for the refresh it starts.

#include "session/availability/key_availability.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::session {
namespace refresh_verdicts_test {

using availability_detail::AvailNodeAnswer;
using availability_detail::AvailNodeVerdict;
using availability_detail::ReadNodeId;

std::optional<std::vector<AvailNodeVerdict>> verdicts_at_once(std::span<const ReadNodeId> ids, const NodeSet& recorded) {
    std::vector<AvailNodeVerdict> out(ids.size(), AvailNodeVerdict{99, AvailNodeAnswer::Holds});
    if (!availability_detail::verdicts_at_once(ids, recorded, out)) return std::nullopt;
    return out;
}

const ReadNodeId kStillReading = std::nullopt;
const ReadNodeId kUnknownId = std::optional<std::uint32_t>{};
ReadNodeId id(std::uint32_t node) { return std::optional<std::uint32_t>{node}; }

struct Case {
    std::string name;
    std::vector<std::uint32_t> recorded;
    std::vector<ReadNodeId> ids;
    std::optional<std::vector<AvailNodeVerdict>> expected;
};

TEST(RefreshVerdicts, SettledFromMemoryOnlyWhenNoNodeMustBeAskedOrAwaited) {
    const std::vector<Case> cases = {
        {"no connection", {4}, {}, std::vector<AvailNodeVerdict>{}},
        {"one recorded node", {4}, {id(4)}, std::vector<AvailNodeVerdict>{{4, AvailNodeAnswer::Recorded}}},
        {"every node recorded, in connection order",
         {4, 9},
         {id(9), id(4)},
         std::vector<AvailNodeVerdict>{{9, AvailNodeAnswer::Recorded}, {4, AvailNodeAnswer::Recorded}}},
        {"an unknown node id is no holder",
         {4},
         {id(4), kUnknownId},
         std::vector<AvailNodeVerdict>{{4, AvailNodeAnswer::Recorded}, {0, AvailNodeAnswer::Unknown}}},
        {"a node not recorded must be asked", {4}, {id(4), id(9)}, std::nullopt},
        {"nothing recorded yet", {}, {id(4)}, std::nullopt},
        {"a node id still being read", {4, 9}, {id(4), kStillReading}, std::nullopt},
        {"a node id still being read before a recorded one", {4}, {kStillReading, id(4)}, std::nullopt},
    };
    for (const auto& c : cases) {
        NodeSet recorded;
        for (auto node : c.recorded) recorded.insert(node);
        EXPECT_EQ(verdicts_at_once(c.ids, recorded), c.expected) << c.name;
    }
}

TEST(RefreshVerdicts, ACallerGoesOnAtOnceOnlyWhenARecordedNodeServesAndEnoughHoldTheKey) {
    const struct {
        const char* name;
        std::optional<bool> recorded_at_once;
        bool check_disabled;
        std::size_t recorded_nodes;
        bool goes_on;
    } cases[] = {
        {"recorded and held by two", true, false, 2, true},
        {"recorded and held by three", true, false, 3, true},
        {"recorded, one holder, check on", true, false, 1, false},
        {"recorded, one holder, check off", true, true, 1, true},
        {"no recorded node serves it", false, true, 3, false},
        {"whether one serves it must be awaited", std::nullopt, true, 3, false},
        {"whether one serves it must be awaited, check on", std::nullopt, false, 2, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(availability_detail::enough_at_once(c.recorded_at_once, c.check_disabled, c.recorded_nodes), c.goes_on)
            << c.name;
    }
}

}  // namespace refresh_verdicts_test
}  // namespace velmora::session
