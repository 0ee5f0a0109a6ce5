// Resolving share users over the listings of several HSMs: the merged list, the node map,
// the checks of the requested names, the per-node ids and the match of a listed user.

#include "session/records/share_users.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace share_users_test {

using test_support::IsError;

using ::testing::ElementsAre;
using codec::UserType;
using session::ShareUsersErrorKind;

// Builds one record as an HSM would report it. status_bit30 and status_high keep their defaults,
// so a test that needs them sets them afterwards; value() throws if the fixed-size name cannot be
// made.
codec::UserRecord listed(std::uint32_t id, std::string_view name, UserType type = UserType::QX_CRYPTO_USER,
                         std::uint32_t status_value = 0) {
    codec::UserRecord r;
    r.user_id = id;
    r.user_type = type;
    r.username = marshaling::new_fixed_username(name).value();
    r.status_value = status_value;
    return r;
}

// Linear search over the merged list. The pointer leads into listing.users, so the listing has to
// outlive it; nullptr means that no merged entry has the name.
const ListedUser* find_user(const UserListing& listing, std::string_view name) {
    for (const auto& u : listing.users) {
        if (u.name == name) return &u;
    }
    return nullptr;
}

// One row runs two lookups over the same listings: the check of the names across the HSMs and the
// id lookup on a single node. Their results are kept apart because one can fail while the other
// succeeds.
struct Case {
    const char* name;
    std::vector<NodeUsers> listings;
    std::vector<std::string> requested;
    std::optional<ShareUsersErrorKind> check_error;           // build_node_user_map
    std::uint32_t node = 1;                                   // get_share_user_ids_for_node
    // An engaged but empty vector is a success with no ids, as in the row without names; nullopt
    // means the lookup must fail with ids_error.
    std::optional<std::vector<std::uint16_t>> ids;            // none: the error below
    ShareUsersErrorKind ids_error = ShareUsersErrorKind::CryptoUserDoesNotExist;
    std::string error_line;                                   // the ERROR of the id lookup, if any
};

// The rows show that the id lookup looks neither at roles nor at other HSMs. With alice on node 1
// and missing on node 2 the check reports CryptoUsersNotSynchronized, yet node 1 still yields id
// 7; root, an admin on both, fails the check and still yields id 2.
TEST(ShareUsersTest, NamesCheckedAcrossHsmsAndMappedPerNode) {
    const Case cases[] = {
        {"one user, ids 7 and 9",
         {{1, {listed(7, "alice")}}, {2, {listed(9, "alice")}}}, {"alice"}, std::nullopt, 2, std::vector<std::uint16_t>{9}, ShareUsersErrorKind::CryptoUserDoesNotExist, ""},
        {"first node of the same",
         {{1, {listed(7, "alice")}}, {2, {listed(9, "alice")}}}, {"alice"}, std::nullopt, 1, std::vector<std::uint16_t>{7}, ShareUsersErrorKind::CryptoUserDoesNotExist, ""},
        {"listed by one HSM only",
         {{1, {listed(7, "alice")}}, {2, {}}}, {"alice"}, ShareUsersErrorKind::CryptoUsersNotSynchronized, 1,
         std::vector<std::uint16_t>{7}, ShareUsersErrorKind::CryptoUserDoesNotExist, ""},
        {"an admin only",
         {{1, {listed(2, "root", UserType::QX_CRYPTO_OFFICER)}}, {2, {listed(2, "root", UserType::QX_CRYPTO_PCO)}}},
         {"root"}, ShareUsersErrorKind::CryptoUserDoesNotExist, 1, std::vector<std::uint16_t>{2}, ShareUsersErrorKind::CryptoUserDoesNotExist, ""},
        {"second name missing on the node",
         {{1, {listed(7, "alice")}}}, {"alice", "bob"}, ShareUsersErrorKind::CryptoUserDoesNotExist, 1, std::nullopt,
         ShareUsersErrorKind::CryptoUserDoesNotExist, "Could not find user ID for crypto user: bob"},
        {"no node id",
         {{1, {listed(7, "alice")}}, {std::nullopt, {listed(8, "alice")}}}, {"alice"}, std::nullopt, 2, std::nullopt,
         ShareUsersErrorKind::NodeUserInfoNotFound, "Failed to retrieve user information for node ID: 2"},
        {"crypto user on one HSM, admin on the other",
         {{1, {listed(7, "alice")}}, {2, {listed(7, "alice", UserType::QX_CRYPTO_OFFICER)}}}, {"alice"},
         ShareUsersErrorKind::CryptoUserDoesNotExist, 1, std::vector<std::uint16_t>{7}, ShareUsersErrorKind::CryptoUserDoesNotExist, ""},
        {"no names", {{1, {listed(7, "alice")}}}, {}, std::nullopt, 1, std::vector<std::uint16_t>{}, ShareUsersErrorKind::CryptoUserDoesNotExist, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture logs;
        auto listing = build_user_listing(c.listings);
        ASSERT_TRUE(listing.has_value());
        auto checked = build_node_user_map(listing->users, c.requested);
        // Success is turned into nullopt, so one comparison covers both a passing check and the
        // kind of a failing one.
        EXPECT_EQ(checked.has_value() ? std::nullopt : std::optional(checked.error().kind()), c.check_error);
        // Takes the node map, not the merged list: a listing without a node id is missing from the
        // map, which is why asking for node 2 in that row ends in NodeUserInfoNotFound.
        auto ids = get_share_user_ids_for_node(listing->nodes, c.node, c.requested);
        if (c.ids) {
            ASSERT_TRUE(ids.has_value()) << ids.error().display();
            EXPECT_EQ(*ids, *c.ids);
            EXPECT_EQ(logs.count(spdlog::level::err, ""), 0u);
        } else {
            EXPECT_THAT(ids, IsError(c.ids_error));
            EXPECT_EQ(logs.count(spdlog::level::err, c.error_line), 1u);
        }
    }
}

// bob has ids 8 and 9 on the second HSM, which must not count as two HSMs; carol is on one of the
// two and is marked for it.
TEST(ShareUsersTest, MergedListCountsEveryListing) {
    // A connection without node id counts for the list; a name one HSM lists twice, or a
    // record it repeats, still counts that HSM once.
    auto listing = build_user_listing(
        {{1, {listed(7, "alice"), listed(8, "bob"), listed(7, "alice")}},
         {std::nullopt, {listed(7, "alice"), listed(8, "bob"), listed(9, "bob"), listed(10, "carol")}}});
    ASSERT_TRUE(listing.has_value());
    // Two listings went in but one node comes out: the connection without a node id has no key for
    // the map.
    EXPECT_EQ(listing->nodes.size(), 1u);
    ASSERT_NE(find_user(*listing, "alice"), nullptr);
    EXPECT_FALSE(find_user(*listing, "alice")->not_on_every_hsm);
    EXPECT_FALSE(find_user(*listing, "bob")->not_on_every_hsm);
    EXPECT_TRUE(find_user(*listing, "carol")->not_on_every_hsm);

    // Ids have to fit 16 bits: 65535 is the largest, so 65536 fails, and the whole listing is
    // refused although alice's record is in range.
    auto refused = build_user_listing({{1, {listed(7, "alice"), listed(65536, "bob")}}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "User ID unexpectedly exceeded limits");
}

// Matching compares a fresh record with a merged entry: name, role and flags count, the id does
// not, since alice has id 7 on one HSM and 9 on the other. Status values 2 and 3 give the same
// flag A, 5 a different one.
TEST(ShareUsersTest, ListedUserMatchesOnlyARecordAllHsmsAgreeOn) {
    auto mfa = listed(7, "dave");
    mfa.status_bit30 = true;
    auto agreed = build_user_listing({{1, {listed(7, "alice", UserType::QX_CRYPTO_USER, 3), mfa}},
                                      {2, {listed(9, "alice", UserType::QX_CRYPTO_USER, 3), mfa}}});
    auto split = build_user_listing({{1, {listed(7, "alice", UserType::QX_CRYPTO_USER, 3)}},
                                     {2, {listed(9, "alice", UserType::QX_CRYPTO_USER, 7)}}});
    ASSERT_TRUE(agreed.has_value());
    ASSERT_TRUE(split.has_value());
    // These references lead into the agreed and split listings, which must stay alive and
    // unchanged until the last row has run.
    const ListedUser& alice = *find_user(*agreed, "alice");
    const ListedUser& dave = *find_user(*agreed, "dave");
    const ListedUser& split_alice = *find_user(*split, "alice");
    // Status 3 on one HSM and 7 on the other leave no common flag, so the entry matches neither of
    // the two records it was built from.
    EXPECT_EQ(split_alice.flag_a, kFlagsDiffer);

    // Same as the mfa record except for status_high, so a mismatch with dave can come from the
    // second flag alone.
    auto quorum = listed(7, "dave");
    quorum.status_bit30 = true;
    quorum.status_high = true;
    const struct {
        const char* name;
        const ListedUser& user;
        codec::UserRecord record;
        bool matches;
    } cases[] = {
        {"same record", alice, listed(7, "alice", UserType::QX_CRYPTO_USER, 3), true},
        {"another id still matches", alice, listed(40, "alice", UserType::QX_CRYPTO_USER, 2), true},
        {"another name", alice, listed(7, "alicia", UserType::QX_CRYPTO_USER, 3), false},
        {"another role", alice, listed(7, "alice", UserType::QX_CRYPTO_OFFICER, 3), false},
        {"flag A differs", alice, listed(7, "alice", UserType::QX_CRYPTO_USER, 5), false},
        {"first flag set on the record", alice, mfa, false},
        {"first flag agrees", dave, mfa, true},
        {"second flag differs", dave, quorum, false},
        {"flag A of 2, low value", split_alice, listed(7, "alice", UserType::QX_CRYPTO_USER, 3), false},
        {"flag A of 2, high value", split_alice, listed(9, "alice", UserType::QX_CRYPTO_USER, 7), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matches_listed_user(c.user, c.record), c.matches);
    }
    // A user not on every HSM never matches.
    auto partial = build_user_listing({{1, {listed(7, "alice")}}, {2, {}}});
    // The record equals the one node 1 listed, so the refusal comes from not_on_every_hsm and not
    // from a differing field.
    EXPECT_FALSE(matches_listed_user(*find_user(*partial, "alice"), listed(7, "alice")));
}

// Officer and PCO both become Admin, while the 2FA and appliance types become internal roles told
// apart by their text.
TEST(ShareUsersTest, RolesOfTheListedTypes) {
    const struct {
        UserType type;
        core::UserRole role;
    } cases[] = {
        {UserType::QX_CRYPTO_USER, core::UserRole::Kind::CryptoUser},
        {UserType::QX_CRYPTO_OFFICER, core::UserRole::Kind::Admin},
        {UserType::QX_CRYPTO_PCO, core::UserRole::Kind::Admin},
        {UserType::QX_2FA_CRYPTO_USER, core::UserRole::internal("2FA_CRYPTO_USER")},
        {UserType::QX_APPLIANCE_USER, core::UserRole::internal("APPLIANCE_USER")},
        {UserType::QX_CRYPTO_PRE_OFFICER, core::UserRole::Kind::UnactivatedAdmin},
    };
    for (const auto& c : cases) EXPECT_EQ(listed_role_of(c.type), c.role) << static_cast<int>(c.type);
    // Two internal roles of different names differ: the merged entry loses its role.
    auto listing = build_user_listing({{1, {listed(5, "svc", UserType::QX_2FA_CRYPTO_USER)}},
                                       {2, {listed(5, "svc", UserType::QX_APPLIANCE_USER)}}});
    // nullopt marks a disagreement here, not an unknown type: each HSM alone gave svc a role.
    EXPECT_EQ(find_user(*listing, "svc")->role, std::nullopt);
}

}  // namespace share_users_test
}  // namespace velmora::session
