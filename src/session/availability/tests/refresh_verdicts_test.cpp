// When a refresh can settle every node from memory (no node id to wait for, no node that
// only its HSM can answer for) and when it must ask.

#include "session/availability/key_availability.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace velmora::session {
namespace refresh_verdicts_test {

using availability_detail::AvailNodeAnswer;
using availability_detail::AvailNodeVerdict;
using availability_detail::ReadNodeId;
using availability_detail::verdicts_at_once;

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

}  // namespace refresh_verdicts_test
}  // namespace velmora::session
