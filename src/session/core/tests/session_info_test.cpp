// Session information from the session's mode and the cluster's logged-in user, and the
// session's tracker of approved quorum tokens.

#include "session/core/session_info.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/binding/brelton_session.hpp"
#include "session/tests/session_fixtures.hpp"

namespace velmora::session {
namespace session_info_test {

using codec::UserType;
using core::UserRole;
using core::UserRoleKind;
using fixtures::SessionFixture;
using Kind = SessionInfo::Kind;

// Two inputs decide the answer, the session's read-write flag and the logged-in user, and the
// table crosses them. Read-only gives state 0 for nobody and 1 for a crypto user; read-write gives
// 2, 3 and 4 for nobody, a crypto user and a crypto officer. A crypto officer on a read-only
// session has no number and gets a kind of its own. The other user types listed come back as
// unsupported, carrying the role they map to.
TEST(SessionInfo, ByModeAndLoggedInUser) {
    const struct {
        bool read_write;
        std::optional<UserType> user;
        SessionInfo expected;
    } cases[] = {
        {false, std::nullopt, SessionInfo::state(0)},
        {false, UserType::QX_CRYPTO_USER, SessionInfo::state(1)},
        {false, UserType::QX_CRYPTO_OFFICER, SessionInfo::of(Kind::OfficerOnReadOnlySession)},
        {true, std::nullopt, SessionInfo::state(2)},
        {true, UserType::QX_CRYPTO_USER, SessionInfo::state(3)},
        {true, UserType::QX_CRYPTO_OFFICER, SessionInfo::state(4)},
        {true, UserType::QX_CRYPTO_PCO, SessionInfo::unsupported_user_role(UserRoleKind::Admin)},
        {false, UserType::QX_CRYPTO_PCO, SessionInfo::unsupported_user_role(UserRoleKind::Admin)},
        {true, UserType::QX_2FA_CRYPTO_USER, SessionInfo::unsupported_user_role(UserRole::internal("2FA_CRYPTO_USER"))},
        {true, UserType::QX_APPLIANCE_USER, SessionInfo::unsupported_user_role(UserRole::internal("APPLIANCE_USER"))},
        {false, UserType::QX_CRYPTO_PRE_OFFICER, SessionInfo::unsupported_user_role(UserRoleKind::UnactivatedAdmin)},
    };
    // One fixture serves all the rows, so each log_in has to replace what the row before left. The
    // read-write row with nobody logged in follows a crypto officer row, and would read state 4
    // instead of 2 if nullopt did not clear the user.
    SessionFixture fx;
    for (const auto& c : cases) {
        auto s = fx.session(c.read_write);
        fx.log_in(c.user);
        const auto info = fx.run(s->get_session_info());
        EXPECT_EQ(info, c.expected) << info.debug() << " for " << (c.user ? codec::name_of(*c.user) : "nobody")
                                    << (c.read_write ? " read-write" : " read-only");
    }
}

TEST(SessionInfo, DebugForms) {
    EXPECT_EQ(SessionInfo::state(3).debug(), "State(3)");
    EXPECT_EQ(SessionInfo::unsupported_user_role(UserRole::internal("APPLIANCE_USER")).debug(),
              "UnsupportedUserRole(Internal(\"APPLIANCE_USER\"))");
    EXPECT_EQ(SessionInfo::of(Kind::NoConnection).debug(), "NoConnection");
}

TEST(SessionInfo, NoUsableConnectionOrNoProviderIsNoConnection) {
    const struct {
        std::string name;
        std::function<void(SessionFixture&, BreltonSession&)> break_it;
    } cases[] = {
        {"every connection down",
         [](SessionFixture& fx, BreltonSession&) { fx.run(fx.member("hsm-a")->disconnect()); }},
        {"the provider gone", [](SessionFixture&, BreltonSession& s) { s.internal().provider_connection.reset(); }},
    };
    // Each row damages its own fixture or session, so the next one starts afresh. The session is
    // opened before break_it runs, because the loss has to hit a session that already exists.
    for (const auto& c : cases) {
        SessionFixture fx;
        auto s = fx.session();
        c.break_it(fx, *s);
        EXPECT_EQ(fx.run(s->get_session_info()), SessionInfo::of(Kind::NoConnection)) << c.name;
        // Losing the connection is an ordinary answer here, so it must leave nothing in the log at
        // error level.
        EXPECT_TRUE(fx.fx.messages(kSessionInfoLogTarget, spdlog::level::err).empty()) << c.name;
    }
}

// The token bytes and the approver's name are what tell approvals apart in the tracker test; the
// role and the signature bytes {9, 9} are the same in each.
core::QuorumApproval approval(std::vector<std::uint8_t> token, std::string approver) {
    core::QuorumApproval a{secret_alloc::SecretVec::from_vec(std::move(token)), {}};
    a.signatures.push_back({std::move(approver), UserRoleKind::Admin, secret_alloc::SecretVec::from_vec({9, 9})});
    return a;
}

std::vector<std::uint8_t> bytes(const secret_alloc::SecretVec& v) { return {v.as_slice().begin(), v.as_slice().end()}; }

TEST(ApprovedQuorumTokenTracker, InsertReplaceRemoveAndDeepCopies) {
    ApprovedQuorumTokenTracker tracker;
    tracker.remove(5);
    EXPECT_FALSE(tracker.get(5).has_value()) << "removing from an empty tracker changes nothing";

    tracker.insert(5, approval({1, 2}, "first"));
    tracker.insert(5, approval({3, 4}, "second"));
    tracker.insert(6, approval({7}, "other"));
    auto got = tracker.get(5);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(bytes(got->token_data), (std::vector<std::uint8_t>{3, 4})) << "the second insert replaced the first";
    ASSERT_EQ(got->signatures.size(), 1u);
    EXPECT_EQ(got->signatures[0].username, "second");

    // Both copies stay alive while their addresses are compared, so differing pointers prove
    // separate storage. The signature buffer is checked as well, since a copy could duplicate the
    // token and still share the nested signatures.
    auto again = tracker.get(5);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->token_data.data(), got->token_data.data()) << "each get is a copy of its own";
    EXPECT_NE(again->signatures[0].signature.data(), got->signatures[0].signature.data());
    got->token_data.as_mut_slice()[0] = 0;
    EXPECT_EQ(bytes(tracker.get(5)->token_data), (std::vector<std::uint8_t>{3, 4})) << "the stored one is untouched";

    // ElementsAre checks order and count: the two inserts under 5 leave one entry, so with 6 there
    // are exactly two services.
    EXPECT_THAT(tracker.services_for_debug().value(),
                ::testing::ElementsAre(core::QuorumService::SERVICE_USE_KEY, core::QuorumService::SERVICE_MANAGE_KEY));
    tracker.remove(5);
    EXPECT_FALSE(tracker.get(5).has_value());
    EXPECT_TRUE(tracker.get(6).has_value());
}

}  // namespace session_info_test
}  // namespace velmora::session
