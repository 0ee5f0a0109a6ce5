// Masked users on two simulated HSMs: a user exported by one HSM is taken in again by
// every HSM, with its password and its keys; the checks before an export, an HSM that
// already holds the user, an HSM that refuses, and a cluster without the feature.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorum_approver.hpp"
#include "session/admin/masked_users.hpp"
#include "session/admin/user_management.hpp"
#include "session/lifecycle/authentication.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_matchers.hpp"

namespace velmora::integration {
namespace masked_users_test {

using test_support::IsError;

using quorum_approver::Bytes;
using quorum_approver::QuorumApprover;
using secret_alloc::SecretVec;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
constexpr std::uint32_t kDeviceFailureStatus = 1;
const core::UserRole kCryptoUser(core::UserRoleKind::CryptoUser);
const core::UserRole kAdmin(core::UserRoleKind::Admin);

class MaskedUsersTest : public sim::testing::SimSessionSuite {
protected:
    void start(std::vector<std::string> features) {
        sim::SimCluster::Options options{.nodes = 2};
        options.configure = [features](std::size_t, sim::SimNodeConfig& node) {
            node.mgmt.officer_password = Bytes{'o', 'k'};
            node.mgmt.allowed_features = features;
        };
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(options)));
        auto mover = approver_.sim_user();
        mover.password = Bytes{'m', 'v'};
        for (std::size_t node = 0; node < 2; ++node) cluster_->mgmt(node).add_user(mover);
        cluster_->mgmt(0).add_user(sim::SimUser{"lonely", 1, Bytes{'x'}, {}, {}, {}, {}});
        session::LoginCredentials officer{connection::UserCredentials{codec::UserType::QX_CRYPTO_OFFICER,
                                                                      marshaling::new_fixed_username("admin").value(),
                                                                      SecretVec::copy_of(Bytes{'o', 'k'})},
                                          nullptr};
        auto login = rt_.run(session::session_login(session_->internal(), std::move(officer)), kLongWait);
        ASSERT_TRUE(login.has_value()) << login.error().display();
    }
    std::expected<session::MaskedUser, session::ExtractMaskedUserError> extract(std::string name, core::UserRole role) {
        return rt_.run(session::extract_masked_user(*session_, std::move(name), role), kLongWait);
    }
    std::string insert(session::MaskedUser user) {
        auto r = rt_.run(session::insert_masked_user(*session_, std::move(user)), kLongWait);
        return r ? std::string("ok") : r.error().display();
    }
    std::string remove(const std::string& name) {
        auto r = rt_.run(session::delete_user(*session_, name, kCryptoUser, std::nullopt), kLongWait);
        return r ? std::string("ok") : r.error().display();
    }
    bool mover_on(std::size_t node) {
        return cluster_->mgmt(node).user_matches("approver", 1, Bytes{'m', 'v'}) &&
               cluster_->mgmt(node).user_has_quorum_key("approver");
    }
    std::size_t extractions() const {
        return cluster_->mgmt(0).masked_user_extractions() + cluster_->mgmt(1).masked_user_extractions();
    }

    QuorumApprover approver_{"approver"};
};

// Exported, deleted everywhere, taken in again by both HSMs with its password and quorum
// key; taking it in once more finds it there already on both.
TEST_F(MaskedUsersTest, AUserComesBackOnEveryHsm) {
    ASSERT_NO_FATAL_FAILURE(start({"InsertMaskedUserObject"}));
    auto masked = extract("approver", kCryptoUser);
    ASSERT_TRUE(masked.has_value()) << masked.error().display();
    EXPECT_EQ(extractions(), 1u) << "one HSM exports the user";
    EXPECT_FALSE(masked->masked_object.empty());
    EXPECT_EQ(masked->user.name, "approver");

    ASSERT_EQ(remove("approver"), "ok");
    EXPECT_FALSE(cluster_->mgmt(0).user_matches("approver", 1, Bytes{'m', 'v'}));
    EXPECT_EQ(insert(*masked), "ok");
    EXPECT_TRUE(mover_on(0));
    EXPECT_TRUE(mover_on(1));
    EXPECT_EQ(insert(*masked), "ok") << "both HSMs list the very same user already";

    // One HSM refuses: the other takes the user in, and the failure is counted.
    ASSERT_EQ(remove("approver"), "ok");
    cluster_->mgmt(1).answer_next_masked_user_insertions({kDeviceFailureStatus});
    logs_.clear();
    EXPECT_EQ(insert(*masked), "Insert masked user failed on 1 of 2 connections");
    EXPECT_TRUE(mover_on(0));
    EXPECT_FALSE(mover_on(1));
    EXPECT_EQ(logs_.count(spdlog::level::info, "Insert Masked Object failure: "), 1u);

    // A tampered object is refused by every HSM, even one holding the user: only the
    // HSM's answer that the user exists lets the listing vouch for it.
    auto tampered = *masked;
    tampered.masked_object.back() ^= 0x01;
    EXPECT_EQ(insert(tampered), "Insert masked user failed on 2 of 2 connections");
    EXPECT_FALSE(mover_on(1));
}

// The user is checked across the cluster before anything is exported.
TEST_F(MaskedUsersTest, ExtractionChecksTheCluster) {
    ASSERT_NO_FATAL_FAILURE(start({"InsertMaskedUserObject"}));
    const struct {
        const char* what;
        std::string name;
        core::UserRole role;
        std::string outcome;
    } cases[] = {
        {"unknown user", "nobody", kCryptoUser, "Specified user does not exist"},
        {"names compare exactly", "APPROVER", kCryptoUser, "Specified user does not exist"},
        {"another role", "approver", kAdmin, "Existing user role does not the match the role provided to this command"},
        {"on one HSM only", "lonely", kCryptoUser, "The user is not the same on every HSM of the cluster"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = extract(c.name, c.role);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.outcome);
    }
    log_in(std::nullopt);
    auto r = extract("approver", kCryptoUser);
    EXPECT_THAT(r, IsError(session::ExtractMaskedUserErrorKind::Authentication));
    EXPECT_EQ(extractions(), 0u);
}

// A cluster that does not allow masked users takes none, and no HSM is asked.
TEST_F(MaskedUsersTest, InsertionNeedsTheFeature) {
    ASSERT_NO_FATAL_FAILURE(start({"EcdsaVerify"}));
    auto masked = extract("approver", kCryptoUser);
    ASSERT_TRUE(masked.has_value()) << masked.error().display();
    EXPECT_EQ(insert(*masked), "The following operation is not implemented: insert masked user.");
    EXPECT_EQ(cluster_->mgmt(0).masked_user_insertions() + cluster_->mgmt(1).masked_user_insertions(), 0u);

    auto read_only = rt_.run(session::create_session(provider_, false));
    auto refused = rt_.run(session::insert_masked_user(*read_only, *masked), kLongWait);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "A write operation was attempted on a read-only session");
}

}  // namespace masked_users_test
}  // namespace velmora::integration
