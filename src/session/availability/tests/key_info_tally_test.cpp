// Folding the HSMs' key information into one record per key: counts against the number
// of HSMs asked become flags, quorum values survive only where every answer agreed, and
// an unheld key ends the fold.

#include "session/availability/key_info_tally.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/records/key_operation_errors.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace key_info_tally_test {

using test_support::IsError;

using ::testing::ElementsAre;
using ::testing::Pair;

KeyInfoRecord answer(std::vector<std::uint32_t> nodes, std::string owner, std::vector<std::string> shared,
                     std::uint8_t manage = 0, std::uint8_t use = 0) {
    KeyInfoRecord r;
    for (auto n : nodes) r.node_counts[n] = 1;
    r.owner = std::move(owner);
    r.shared_users = std::move(shared);
    r.info_nibble = manage;
    r.info_byte = use;
    return r;
}

KeyInfoTally fold(const std::vector<KeyInfoRecord>& answers, std::uint8_t marker = kKeyInfoNotEverywhere) {
    KeyInfoTally t = key_info_tally(answers.at(0), marker);
    for (std::size_t i = 1; i < answers.size(); ++i) t = merge_key_info_tally(std::move(t), key_info_tally(answers[i], marker));
    return t;
}

KeyInfo one(const std::vector<KeyInfoRecord>& answers, std::uint64_t expected, std::uint8_t marker = kKeyInfoNotEverywhere) {
    std::vector<std::optional<KeyInfoTally>> slots;
    slots.emplace_back(fold(answers, marker));
    auto records = finalize_key_info(std::move(slots), expected);
    EXPECT_TRUE(records.has_value());
    return records->at(0);
}

TEST(KeyInfoTallyTest, MergeAddsCountsInFirstSeenOrder) {
    const auto t = fold({answer({1, 2}, "alice", {"bob"}), answer({2, 3}, "alice", {"carol", "bob"}),
                         answer({2}, "mallory", {})});
    EXPECT_THAT(t.owner_counts, ElementsAre(Pair("alice", 2u), Pair("mallory", 1u)));
    EXPECT_THAT(t.shared_user_counts, ElementsAre(Pair("bob", 2u), Pair("carol", 1u)));
    EXPECT_THAT(t.id_counts, ElementsAre(Pair(1u, 1u), Pair(2u, 3u), Pair(3u, 1u)));
    EXPECT_EQ(t.answer_count, 3u);
    // The first answer's marker stays.
    auto other = key_info_tally(answer({1}, "alice", {}), 7);
    EXPECT_EQ(merge_key_info_tally(key_info_tally(answer({1}, "alice", {}), 1), other).marker, 1);
}

TEST(KeyInfoTallyTest, FlagsCountAgainstTheHsmsAsked) {
    const auto info = one({answer({1, 2, 3}, "alice", {"bob", "carol"}), answer({1, 2, 3}, "alice", {"bob"}),
                           answer({1, 2, 3}, "alice", {"bob", "carol"})},
                          3);
    EXPECT_THAT(info.ids, ElementsAre(Pair(1u, 0), Pair(2u, 0), Pair(3u, 0)));
    EXPECT_THAT(info.owners, ElementsAre(Pair("alice", 0)));
    EXPECT_THAT(info.shared_users, ElementsAre(Pair("bob", 0), Pair("carol", kKeyInfoNotEverywhere)));
    EXPECT_EQ(info.on_all_hsms, true);
    EXPECT_FALSE(key_info_consistent(info));

    // Two of three HSMs answered: every entry and the record itself are flagged.
    const auto partial = one({answer({1, 2}, "alice", {}), answer({1, 2}, "alice", {})}, 3);
    EXPECT_THAT(partial.ids, ElementsAre(Pair(1u, 1), Pair(2u, 1)));
    EXPECT_EQ(partial.on_all_hsms, false);
    EXPECT_FALSE(key_info_consistent(partial));

    const auto agreed = one({answer({1, 2}, "alice", {"bob"}), answer({1, 2}, "alice", {"bob"})}, 2);
    EXPECT_TRUE(key_info_consistent(agreed));

    // A user listed twice in one answer still counts for that HSM alone: shared on two of
    // three HSMs is flagged, however the third answer lists it.
    const auto repeated = one({answer({1, 2, 3}, "alice", {"bob", "bob"}), answer({1, 2, 3}, "alice", {"bob"}),
                               answer({1, 2, 3}, "alice", {})},
                              3);
    EXPECT_THAT(repeated.shared_users, ElementsAre(Pair("bob", kKeyInfoNotEverywhere)));
    EXPECT_FALSE(key_info_consistent(repeated));

    // Marker 0: nothing is ever flagged and whether every HSM answered is not told.
    const auto unmarked = one({answer({1}, "alice", {"bob"})}, 3, 0);
    EXPECT_THAT(unmarked.ids, ElementsAre(Pair(1u, 0)));
    EXPECT_THAT(unmarked.shared_users, ElementsAre(Pair("bob", 0)));
    EXPECT_EQ(unmarked.on_all_hsms, std::nullopt);
}

TEST(KeyInfoTallyTest, QuorumValues) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> manage;  // one per answer, 0: not carried
        std::optional<std::uint8_t> expected;
        std::vector<std::string> warnings;
    } cases[] = {
        {"agree on 2", {2, 2}, 2, {}},
        {"disagree", {1, 3}, std::nullopt, {"Manage key quorum value is inconsistent. Maximum value found: 3"}},
        {"none carried", {0, 0}, std::nullopt, {}},
        {"one carried", {0, 2}, std::nullopt, {"Manage key quorum value is inconsistent. Maximum value found: 2"}},
        {"disagreement persists", {3, 1, 1}, std::nullopt, {"Manage key quorum value is inconsistent. Maximum value found: 3"}},
    };
    for (const auto& c : cases) {
        test_support::LogCapture logs;
        std::vector<KeyInfoRecord> answers;
        for (auto v : c.manage) answers.push_back(answer({1}, "alice", {}, v, v));
        const auto info = one(answers, c.manage.size());
        EXPECT_EQ(info.manage_key_quorum_value, c.expected) << c.name;
        EXPECT_EQ(info.use_key_quorum_value, c.expected) << c.name;
        EXPECT_EQ(logs.count(spdlog::level::warn, "quorum value is inconsistent"), 2 * c.warnings.size()) << c.name;
        for (const auto& w : c.warnings) {
            EXPECT_TRUE(logs.contains("warning|" + w)) << c.name;
            EXPECT_TRUE(logs.contains("warning|Use" + w.substr(std::string("Manage").size()))) << c.name;
        }
    }
}

TEST(KeyInfoTallyTest, AnUnheldKeyEndsTheFold) {
    std::vector<std::optional<KeyInfoTally>> slots;
    slots.emplace_back(fold({answer({1}, "alice", {})}));
    slots.emplace_back(std::nullopt);
    slots.emplace_back(fold({answer({1}, "bob", {})}));
    auto records = finalize_key_info(std::move(slots), 1);
    EXPECT_THAT(records, IsError(session::GetKeyInfoErrorKind::NoKeyFound, "No matching key found."));

    auto none = finalize_key_info({}, 2);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

}  // namespace key_info_tally_test
}  // namespace velmora::session
