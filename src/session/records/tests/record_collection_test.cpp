// The user maps and key records built from the HSMs' answers: the 16-bit limit of share
// ids, later entries winning, key records with absent keys and unknown users, and the
// combination of two HSMs' records.

#include "session/records/record_collection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/records/key_operation_errors.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace record_collection_test {

using test_support::IsError;

using ::testing::ElementsAre;

// Builds an HSM user record from plain values; the name goes through the fixed username form that
// the record stores. The id is 32 bits wide, which lets the tests go past the 16-bit share limit.
codec::UserRecord user(std::uint32_t id, std::string_view name, codec::UserType type = codec::UserType::QX_CRYPTO_USER) {
    codec::UserRecord r;
    r.user_id = id;
    r.user_type = type;
    r.username = marshaling::new_fixed_username(name).value();
    return r;
}

// The two info values are fixed at 3 and 9 and must match those in record() below, or every
// comparison of built and expected key records fails.
codec::KeyObjectInfo info(std::vector<std::uint32_t> nodes, std::uint16_t owner, std::vector<std::uint16_t> shared) {
    codec::KeyObjectInfo i;
    i.entries = std::move(nodes);
    i.owner = owner;
    i.shared_users = std::move(shared);
    i.info_nibble = 3;
    i.info_byte = 9;
    return i;
}

// The map goes from node id to the number of HSMs that listed the key there, so one HSM's answer
// gives counts of 1.
KeyInfoRecord record(std::map<std::uint32_t, std::uint32_t> counts, std::string owner, std::vector<std::string> shared) {
    return KeyInfoRecord{std::move(counts), std::move(owner), std::move(shared), 3, 9};
}

// 65535 still fits and 65536 does not. One id too large fails the whole call, so alice and bob,
// who come before carol, are not returned either.
TEST(RecordCollectionTest, ShareUserIdsStopAtTheFirstIdAbove16Bits) {
    const struct {
        std::vector<codec::UserRecord> users;
        std::optional<ShareUserIds> expected;  // none: UnexpectedUserId
        // Zero in the rows that succeed, so the log line is proved to belong to the failure alone.
        std::size_t ux000_lines;
    } cases[] = {
        {{user(1, "alice"), user(2, "bob"), user(65536, "carol"), user(4, "dave")}, std::nullopt, 1},
        {{user(65535, "alice")}, ShareUserIds{{"alice", 65535}}, 0},
        {{user(3, "alice"), user(9, "alice")}, ShareUserIds{{"alice", 9}}, 0},
        {{}, ShareUserIds{}, 0},
    };
    for (const auto& c : cases) {
        // Made anew for each row and before the call, so that a line from the first row is not
        // counted in the later ones.
        test_support::LogCapture logs;
        auto ids = share_user_ids_by_name(c.users);
        if (c.expected) {
            ASSERT_TRUE(ids.has_value());
            EXPECT_EQ(*ids, *c.expected);
        } else {
            EXPECT_THAT(ids, IsError(session::ShareUsersErrorKind::UnexpectedUserId,
                                     "User ID unexpectedly exceeded limits"));
        }
        EXPECT_EQ(logs.count(spdlog::level::err, "UX000: User ID 65536 for user 'carol' exceeds u16 maximum (65535)"),
                  c.ux000_lines);
    }
}

// The same four records collide in different ways depending on the key. Alice and bob share id 3,
// while carol appears under two ids.
TEST(RecordCollectionTest, UserMapsKeepTheLaterRecord) {
    const std::vector<codec::UserRecord> users = {user(3, "alice"), user(3, "bob"), user(70000, "carol"),
                                                  user(4, "carol", codec::UserType::QX_CRYPTO_PCO)};
    // Keyed by id, bob replaces alice, and both of carol's ids stay. The id 70000 is accepted, as
    // this map has no 16-bit limit.
    EXPECT_EQ(user_names_by_id(users), (UserNamesById{{3, "bob"}, {70000, "carol"}, {4, "carol"}}));
    // Keyed by name, alice and bob both stay with id 3, and carol's later record replaces the id
    // and the type together.
    EXPECT_EQ(share_users_by_name(users), (ShareUsersByName{{"alice", {3, codec::UserType::QX_CRYPTO_USER}},
                                                            {"bob", {3, codec::UserType::QX_CRYPTO_USER}},
                                                            {"carol", {4, codec::UserType::QX_CRYPTO_PCO}}}));
}

// An absent key leaves an empty entry in its place, which keeps positions in line with the
// request; any other problem in the table discards the records already built.
TEST(RecordCollectionTest, KeyRecordsFromOneHsmsAnswers) {
    const UserNamesById names{{3, "alice"}, {4, "bob"}, {5, "carol"}};
    const GetKeyInfoError no_key(GetKeyInfoErrorKind::NoKeyFound);
    const struct {
        const char* name;
        std::vector<KeyInfoResult> results;
        std::optional<KeyInfoEntries> expected;
        // Read only when expected is empty; the default merely lets the succeeding rows leave it
        // out.
        GetKeyInfoErrorKind error = GetKeyInfoErrorKind::NotImplemented;
    } cases[] = {
        {"absent key in the middle",
         {info({1}, 3, {4}), std::unexpected(no_key), info({1}, 4, {})},
         KeyInfoEntries{record({{1, 1}}, "alice", {"bob"}), std::nullopt, record({{1, 1}}, "bob", {})}},
        {"node listed twice", {info({7, 7}, 3, {})}, KeyInfoEntries{record({{7, 1}}, "alice", {})}},
        {"shared users in answer order", {info({1}, 3, {5, 4})}, KeyInfoEntries{record({{1, 1}}, "alice", {"carol", "bob"})}},
        {"unknown owner", {info({1}, 3, {}), info({1}, 9, {})}, std::nullopt, GetKeyInfoErrorKind::NoKeyOwnerFound},
        {"unknown shared user", {info({1}, 3, {4, 8})}, std::nullopt, GetKeyInfoErrorKind::SharedUserUnknown},
        {"another error ends the step",
         {info({1}, 3, {}), std::unexpected(GetKeyInfoError(GetKeyInfoErrorKind::NotLoggedIn))},
         std::nullopt,
         GetKeyInfoErrorKind::NotLoggedIn},
        {"no keys", {}, KeyInfoEntries{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The names map decides success as well as text: owner 9 and shared user 8 are missing
        // from it, and each gives an error of its own.
        auto entries = key_info_records(c.results, names);
        if (c.expected) {
            // Stops before the entries are dereferenced, and prints the error that came back
            // instead.
            ASSERT_TRUE(entries.has_value()) << entries.error().display();
            EXPECT_EQ(*entries, *c.expected);
        } else {
            EXPECT_THAT(entries, IsError(c.error));
        }
    }
}

// Entries are paired by position. Node counts add up, so a key on node 1 in both answers gets a
// count of 2, while a shared user named by both appears once.
TEST(RecordCollectionTest, CombiningTwoHsmsRecords) {
    const auto a = record({{1, 1}}, "alice", {"bob"});
    const auto b = record({{2, 1}}, "alice", {"carol", "bob"});
    const struct {
        const char* name;
        KeyInfoEntries first;
        KeyInfoEntries second;
        KeyInfoEntries expected;
    } cases[] = {
        {"records merged", {a}, {b}, {record({{1, 1}, {2, 1}}, "alice", {"bob", "carol"})}},
        {"same node counted per HSM", {a}, {a}, {record({{1, 2}}, "alice", {"bob"})}},
        {"an empty entry yields the other", {std::nullopt, a}, {b, std::nullopt}, {b, a}},
        {"both empty", {std::nullopt}, {std::nullopt}, {std::nullopt}},
        {"the shorter list ends it", {a, a, a}, {b, b}, {record({{1, 1}, {2, 1}}, "alice", {"bob", "carol"}),
                                                         record({{1, 1}, {2, 1}}, "alice", {"bob", "carol"})}},
    };
    // The last row pairs three entries with two and expects two, so the third entry of the longer
    // list is dropped and not kept alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(combine_key_records(c.first, c.second), c.expected);
    }
    // The owner and the two values come from the first record.
    auto other = record({{2, 1}}, "bob", {});
    // Changed from 9 so that the check below can tell which record the value came from. The owners
    // differ as well, and the merge still goes through without an error.
    other.info_byte = 1;
    const auto merged = merge_key_records(a, other);
    EXPECT_EQ(merged.owner, "alice");
    EXPECT_EQ(merged.info_byte, 9);
    EXPECT_THAT(merged.shared_users, ElementsAre("bob"));
}

}  // namespace record_collection_test
}  // namespace velmora::session
