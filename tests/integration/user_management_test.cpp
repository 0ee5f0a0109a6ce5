// HSM users on two simulated HSMs: created with the password each HSM decrypts for
// itself, refused before any HSM is asked, passed over where they already exist (or no
// longer do), deleted; and the quorum of the user management service guarding both.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quorum_approver.hpp"
#include "session/admin/user_management.hpp"
#include "session/admin/user_password.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/quorum/quorum_cluster.hpp"
#include "session/quorum/quorum_consumption.hpp"
#include "session/quorum/quorum_token_requests.hpp"
#include "session/records/share_users.hpp"
#include "sim_session_fixture.hpp"

namespace velmora::integration {
namespace user_management_test {

using quorum_approver::approval_of;
using quorum_approver::Bytes;
using quorum_approver::QuorumApprover;
using secret_alloc::SecretVec;

// Creates, lists and deletes users and changes passwords through a session, then compares the
// outcome with what each of two simulated HSMs holds. SetUp starts the cluster, puts two approvers
// on both nodes and logs an officer in. The helpers turn a result into "ok" or the error's text,
// so a test can compare exact wording. The lines of a test build on each other: users, tokens and
// approvals left by one step are the starting point of the next. Where a quorum of two is set,
// each accepted change needs a new token signed by both approvers.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
const core::UserRole kCryptoUser(core::UserRoleKind::CryptoUser);
const core::UserRole kAdmin(core::UserRoleKind::Admin);
const core::UserRole kUnactivatedAdmin(core::UserRoleKind::UnactivatedAdmin);

// Both nodes already have users before a test begins, so user totals are compared with an earlier
// total, not with fixed numbers.
class UserManagementTest : public sim::testing::SimSessionSuite {
protected:
    // The order is fixed: the nodes exist only after start_session, and the login comes last. A
    // fatal failure in here keeps the test body from running.
    void SetUp() override {
        SimSessionSuite::SetUp();
        sim::SimCluster::Options options{.nodes = 2};
        // Must be the same bytes as in the credentials below, or the login at the end of SetUp
        // fails.
        options.configure = [](std::size_t, sim::SimNodeConfig& node) { node.mgmt.officer_password = Bytes{'o', 'k'}; };
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(options)));
        for (std::size_t node = 0; node < 2; ++node) {
            // Added to the simulated nodes directly, not through the session, and to both, so that
            // each HSM knows the two signers.
            for (const auto* a : {&first_, &second_}) cluster_->mgmt(node).add_user(a->sim_user());
        }
        session::LoginCredentials officer{connection::UserCredentials{codec::UserType::QX_CRYPTO_OFFICER,
                                                                      marshaling::new_fixed_username("admin").value(),
                                                                      SecretVec::copy_of(Bytes{'o', 'k'})},
                                          nullptr};
        auto login = rt_.run(session::session_login(session_->internal(), std::move(officer)), kLongWait);
        ASSERT_TRUE(login.has_value()) << login.error().display();
    }
    // Without `s` the fixture's logged-in session is used; the tests pass another one to try a
    // read-only session.
    std::string create(std::string name, std::string password, core::UserRole role,
                       std::optional<core::QuorumApproval> approval = std::nullopt,
                       std::shared_ptr<session::BreltonSession> s = nullptr) {
        auto r = rt_.run(session::create_user(s ? *s : *session_, std::move(name),
                                              SecretVec::copy_of(Bytes(password.begin(), password.end())), role,
                                              std::move(approval)),
                         kLongWait);
        return r ? std::string("ok") : r.error().display();
    }
    std::string remove(std::string name, core::UserRole role, std::optional<core::QuorumApproval> approval = std::nullopt) {
        auto r = rt_.run(session::delete_user(*session_, std::move(name), role, std::move(approval)), kLongWait);
        return r ? std::string("ok") : r.error().display();
    }
    // `type` is the HSM's own number for the role: users created as kCryptoUser are found under 1.
    // The name is compared in lower case by the callers, as it is stored that way.
    bool on_node(std::size_t node, const std::string& name, std::uint32_t type, const std::string& password) {
        return cluster_->mgmt(node).user_matches(name, type, Bytes(password.begin(), password.end()));
    }
    // A user held by both HSMs counts twice, so deleting one everywhere lowers the total by 2.
    std::size_t users() const { return cluster_->mgmt(0).user_count() + cluster_->mgmt(1).user_count(); }
    // One generated quorum token counts as two, one on each HSM.
    std::size_t tokens_held() const { return cluster_->mgmt(0).token_count() + cluster_->mgmt(1).token_count(); }
    // With std::nullopt the session is left with no user logged in, which the tests use for the
    // login refusals.
    void log_in_record(std::optional<codec::UserType> type) { log_in(type); }

    // Members, so the approvers registered in SetUp are the same ones that sign later in the test.
    QuorumApprover first_{"approver1"};
    QuorumApprover second_{"approver2"};
};

TEST_F(UserManagementTest, CreateAndDeleteOnEveryHsm) {
    // Created as "Alice" but found as "alice" below: the name is put in lower case before it is
    // sent.
    EXPECT_EQ(create("Alice", "s3cret", kCryptoUser), "ok");
    EXPECT_TRUE(on_node(0, "alice", 1, "s3cret"));
    EXPECT_TRUE(on_node(1, "alice", 1, "s3cret")) << "each HSM decrypted its own copy of the password";
    EXPECT_EQ(create("alice", "other", kCryptoUser), "This user already exists");
    // The same name in another case and with another role still meets the existing user, and the
    // text tells the two conflicts apart.
    EXPECT_EQ(create("ALICE", "other", kAdmin), "This user already exists with a different role");

    // Held by one HSM already: created on the other.
    cluster_->mgmt(0).add_user(sim::SimUser{"bob", 1, Bytes{'x'}, {}, {}, {}, {}});
    // One HSM refuses bob as existing and the other creates him. A single creation is enough for
    // "ok"; the refusal is reported only when no HSM made the user, as with alice above.
    EXPECT_EQ(create("bob", "pw", kCryptoUser), "ok");
    EXPECT_TRUE(on_node(1, "bob", 1, "pw"));
    EXPECT_TRUE(on_node(0, "bob", 1, "x")) << "the existing user is left as it was";

    // The cluster's list: bob is on both HSMs now, eve on one only.
    cluster_->mgmt(1).add_user(sim::SimUser{"eve", 1, Bytes{'x'}, {}, {}, {}, {}});
    auto listing = rt_.run(session::list_users_on_connections(session_->internal()), kLongWait);
    ASSERT_TRUE(listing.has_value()) << listing.error().display();
    // Returns a pointer into `listing`, or null for a name that is not listed, so each lookup is
    // asserted before it is dereferenced.
    const auto listed = [&](const std::string& name) -> const session::ListedUser* {
        for (const auto& u : listing->users) {
            if (u.name == name) return &u;
        }
        return nullptr;
    };
    ASSERT_NE(listed("alice"), nullptr);
    EXPECT_EQ(listed("alice")->role, kCryptoUser);
    EXPECT_FALSE(listed("alice")->not_on_every_hsm);
    ASSERT_NE(listed("bob"), nullptr);
    EXPECT_FALSE(listed("bob")->not_on_every_hsm);
    ASSERT_NE(listed("eve"), nullptr);
    EXPECT_TRUE(listed("eve")->not_on_every_hsm);
    ASSERT_NE(listed("admin"), nullptr);
    EXPECT_EQ(listed("admin")->role, kAdmin);

    EXPECT_EQ(create("carol", "pw", kUnactivatedAdmin), "ok");
    // carol was created on both HSMs just above, so it is her role that prevents the deletion, not
    // a missing user.
    EXPECT_EQ(remove("carol", kUnactivatedAdmin), "Specified user cannot be deleted");
    EXPECT_EQ(remove("bob", kAdmin), "Existing user role does not the match the role provided to this command");
    // Taken after carol was added, so Alice's removal is the only change before the next count.
    const auto before = users();
    EXPECT_EQ(remove("Alice", kCryptoUser), "ok");
    EXPECT_EQ(users(), before - 2);
    EXPECT_EQ(remove("alice", kCryptoUser), "Specified user does not exist");

    // Gone from one HSM already: deleted on the other.
    cluster_->mgmt(1).add_user(sim::SimUser{"dave", 1, Bytes{'x'}, {}, {}, {}, {}});
    // Only node 1 has dave. One deletion is enough for "ok", and the repeat fails because that was
    // the last copy.
    EXPECT_EQ(remove("dave", kCryptoUser), "ok");
    EXPECT_EQ(remove("dave", kCryptoUser), "Specified user does not exist");
}

// Refused before any HSM is asked to change anything.
TEST_F(UserManagementTest, RefusalsBeforeAnyChange) {
    // Each row breaks one rule and is valid otherwise, so the text shows which check refused it.
    // The first name has 32 characters, one more than the limit of 31.
    const struct {
        const char* what;
        std::string name;
        std::string password;
        core::UserRole role;
        std::string outcome;
    } cases[] = {
        {"name of 32 bytes", std::string(32, 'a'), "pw", kCryptoUser,
         "Invalid username length: 32. Maximum allowed length is: 31."},
        {"internal role", "erin", "pw", core::UserRole::internal("x"),
         "Invalid user role: Cannot convert role Internal(x) to Hsm-specific user role"},
        {"empty password", "erin", "", kCryptoUser, "Invalid password length"},
        {"password with a colon", "erin", "a:b", kCryptoUser, "Invalid password. Invalid character ':'"},
        {"name with a dash", "er-in", "pw", kCryptoUser, "Invalid username. Allowed characters are: a-z, A-Z, 0-9, _"},
    };
    // Compared at the very end, so it covers the table and every later refusal, on both nodes.
    const auto before = users();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(create(c.name, c.password, c.role), c.outcome);
    }
    // Tried while the officer is still logged in, so a missing login cannot be the reason for the
    // refusal.
    auto read_only = rt_.run(session::create_session(provider_, false));
    EXPECT_EQ(create("erin", "pw", kCryptoUser, std::nullopt, read_only),
              "A write operation was attempted on a read-only session");
    // From here on nobody is logged in, so this has to come after the cases that need the officer.
    log_in_record(std::nullopt);
    EXPECT_EQ(create("erin", "pw", kCryptoUser), "An Admin must be logged in to create a user");
    // approver1 exists on both HSMs, so the refusal cannot be due to an unknown user.
    EXPECT_EQ(remove("approver1", kCryptoUser), "An Admin must be logged in to delete a user");
    // Both the role and the login are wrong here; the role's text coming back shows which is
    // checked first.
    EXPECT_EQ(create("erin", "pw", core::UserRole::internal("x")),
              "Invalid user role: Cannot convert role Internal(x) to Hsm-specific user role")
        << "the role is checked before the login";
    EXPECT_EQ(users(), before);
}

// With a quorum of two, a change needs an approval; a refused change takes its approved
// tokens with it, an accepted one uses the session's approval up.
TEST_F(UserManagementTest, TheUserManagementQuorumGuardsChanges) {
    // Accepted without an approval at this point; the changes that follow need two.
    ASSERT_TRUE(rt_.run(session::set_quorum_value(*session_, session::QuorumService::UserManagement, 2, std::nullopt),
                        kLongWait));
    // Each call generates a new token and has both approvers sign the same bytes. It leaves one
    // token on each HSM, so tokens_held() rises by 2. A new one is needed for each change, because
    // an approval is used up.
    const auto approval = [&] {
        const Bytes data = quorum_approver::bytes_of(
            rt_.run(session::generate_quorum_token(*session_, session::QuorumService::UserManagement, std::nullopt),
                    kLongWait)
                .value());
        return approval_of(data, first_.sign(data), second_.sign(data));
    };
    EXPECT_EQ(create("frank", "pw", kCryptoUser), "Quorum approval is required for this operation");
    EXPECT_FALSE(on_node(0, "frank", 1, "pw"));

    auto read_only = rt_.run(session::create_session(provider_, false));
    EXPECT_EQ(create("frank", "pw", kCryptoUser, approval(), read_only),
              "A write operation was attempted on a read-only session");
    // The token was generated before create() ran, and the read-only refusal came before the
    // approval was used, so both HSMs still hold theirs.
    EXPECT_EQ(tokens_held(), 2u) << "nothing was approved";
    // Removes the tokens left by the refused change, so the next approval starts with none held.
    ASSERT_TRUE(rt_.run(session::delete_quorum_token(std::nullopt, *session_, true,
                                                     [](auto c, const auto& d, auto a, bool) {
                                                         // Adapts the callback's four arguments to a function
                                                         // that takes three; the last flag is not passed on.
                                                         return session::delete_quorum_token_on_connection(c, d, a);
                                                     }),
                        kLongWait));

    EXPECT_EQ(create("frank", "pw", kCryptoUser, approval()), "ok");
    EXPECT_TRUE(on_node(1, "frank", 1, "pw"));
    // The tracker holds approvals by service number, and 3 is the entry for user management; it is
    // empty again after the accepted change.
    EXPECT_FALSE(session_->internal().approved_quorum_token_tracker.get(3).has_value());

    // Approvals the session holds for other operations outlive a failed change.
    auto& tracker = session_->internal().approved_quorum_token_tracker;
    // Only the presence of these entries is checked later, so empty approvals are enough.
    for (const std::uint32_t other : {5u, 6u}) tracker.insert(other, core::QuorumApproval{});
    auto refused = approval();
    // Read after approval() has generated its tokens, so the count includes the two that the
    // failed change must take away.
    const auto held = tokens_held();
    EXPECT_EQ(create("frank", "pw", kCryptoUser, std::move(refused)), "This user already exists");
    EXPECT_EQ(tokens_held(), held - 2) << "the failed change deleted its approved tokens";
    EXPECT_FALSE(tracker.get(3).has_value()) << "its own approval is gone";
    EXPECT_TRUE(tracker.get(5).has_value() && tracker.get(6).has_value());

    // frank is still there from the accepted creation, so only the missing approval stands in the
    // way of the deletion.
    EXPECT_EQ(remove("frank", kCryptoUser), "Quorum approval is required for this operation");
    EXPECT_EQ(remove("frank", kCryptoUser, approval()), "ok");
    EXPECT_FALSE(on_node(0, "frank", 1, "pw"));
}

// A password changed on every HSM, each decrypting its own copy; the user is checked as
// each HSM lists it, and the user management quorum guards another user's password.
TEST_F(UserManagementTest, PasswordChangedOnEveryHsm) {
    // Fatal on failure, because every later step changes this user's password. No quorum is set
    // yet, so no approval is needed.
    ASSERT_EQ(create("grace", "old", kCryptoUser), "ok");
    // The name goes through new_fixed_username, and value() throws if it is not accepted, so such
    // a name ends the test instead of returning a text. `type` is the role number the user is
    // expected to have.
    const auto change = [&](std::string name, std::string password, std::uint32_t type,
                            std::optional<core::QuorumApproval> approval = std::nullopt) {
        auto r = rt_.run(session::change_user_password(*session_, SecretVec::copy_of(Bytes(password.begin(), password.end())),
                                                       std::move(approval), type, session::PasswordChangeMode::Confirmed,
                                                       marshaling::new_fixed_username(name).value()),
                         kLongWait);
        return r ? std::string("ok") : r.error().display();
    };
    EXPECT_EQ(change("Grace", "new", 1), "ok");
    EXPECT_TRUE(on_node(0, "grace", 1, "new"));
    EXPECT_TRUE(on_node(1, "grace", 1, "new"));
    // grace is listed with type 1, so asking for type 2 is refused even though the name exists.
    EXPECT_EQ(change("grace", "other", 2), "Existing user role does not the match the role provided to this command");
    EXPECT_EQ(change("nobody", "other", 1), "Specified user does not exist");
    EXPECT_EQ(change("grace", "a:b", 1), "Invalid password. Invalid character ':'");
    // Looks back over the three refusals above: the password is still the one from the last
    // accepted change.
    EXPECT_TRUE(on_node(0, "grace", 1, "new")) << "no refused change reached an HSM";

    ASSERT_TRUE(rt_.run(session::set_quorum_value(*session_, session::QuorumService::UserManagement, 2, std::nullopt),
                        kLongWait));
    // The officer is changing another user's password, which the quorum guards; the same call
    // passes below once a signed token comes with it.
    EXPECT_EQ(change("grace", "newer", 1), "Quorum approval is required for this operation");
    const Bytes data = quorum_approver::bytes_of(
        rt_.run(session::generate_quorum_token(*session_, session::QuorumService::UserManagement, std::nullopt), kLongWait)
            .value());
    EXPECT_EQ(change("grace", "newer", 1, approval_of(data, first_.sign(data), second_.sign(data))), "ok");
    EXPECT_TRUE(on_node(1, "grace", 1, "newer"));
    EXPECT_FALSE(session_->internal().approved_quorum_token_tracker.get(3).has_value());

    // Comes last, because the steps above need the login. The wording differs from the refusals
    // for creating and deleting users, which ask for an Admin.
    log_in_record(std::nullopt);
    EXPECT_EQ(change("grace", "newest", 1), "User is not logged in");
}

}  // namespace user_management_test
}  // namespace velmora::integration
