// When a refresh can settle every node from memory (no node that only its HSM can answer
// for) and when it must ask; when a caller can go on without waiting for the refresh it
// starts.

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
using NodeId = std::optional<std::uint32_t>;

std::optional<std::vector<AvailNodeVerdict>> verdicts_from_memory(std::span<const NodeId> ids,
                                                                  const NodeSet& recorded) {
    std::vector<AvailNodeVerdict> out(ids.size(), AvailNodeVerdict{99, AvailNodeAnswer::Holds});
    if (!availability_detail::verdicts_from_memory(ids, recorded, out)) return std::nullopt;
    return out;
}

const NodeId kUnknownId = std::nullopt;
NodeId id(std::uint32_t node) { return NodeId{node}; }

struct Case {
    std::string name;
    std::vector<std::uint32_t> recorded;
    std::vector<NodeId> ids;
    std::optional<std::vector<AvailNodeVerdict>> expected;
};

TEST(RefreshVerdicts, SettledFromMemoryOnlyWhenNoNodeMustBeAsked) {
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
        {"a node not recorded after an unknown one", {4}, {kUnknownId, id(9)}, std::nullopt},
    };
    for (const auto& c : cases) {
        NodeSet recorded;
        for (auto node : c.recorded) recorded.insert(node);
        EXPECT_EQ(verdicts_from_memory(c.ids, recorded), c.expected) << c.name;
    }
}

TEST(RefreshVerdicts, ACallerGoesOnAtOnceOnlyWhenARecordedNodeServesAndEnoughHoldTheKey) {
    const struct {
        const char* name;
        bool recorded_serves;
        bool check_disabled;
        std::size_t recorded_nodes;
        bool goes_on;
    } cases[] = {
        {"recorded and held by two", true, false, 2, true},
        {"recorded and held by three", true, false, 3, true},
        {"recorded, one holder, check on", true, false, 1, false},
        {"recorded, one holder, check off", true, true, 1, true},
        {"no recorded node serves it", false, true, 3, false},
        {"no recorded node serves it, check on", false, false, 2, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(availability_detail::goes_on_without_refresh(c.recorded_serves, c.check_disabled, c.recorded_nodes),
                  c.goes_on)
            << c.name;
    }
}

}  // namespace refresh_verdicts_test
}  // namespace velmora::session
