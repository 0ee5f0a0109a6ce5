// A key shared with, and withdrawn from, a user on both of two simulated HSMs that number
// their users differently: the second user appears in each store and in the cluster's key
// information, a third never does; what is refused before any HSM or approval is asked;
// a share only some HSMs applied names those nodes; an approval spent on a failed share
// is deleted.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorum_approver.hpp"
#include "session/key_info.hpp"
#include "session/key_sharing.hpp"
#include "session/quorum_cluster.hpp"
#include "session/wrap_key.hpp"
#include "sim/handlers_keys.hpp"
#include "sim/handlers_mgmt.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"

namespace velmora::integration {
namespace key_sharing_test {

using ::testing::ElementsAre;
using ::testing::Pair;
using provider::KeyShareErrorKind;
using quorum_approver::approval_of;
using quorum_approver::Bytes;
using quorum_approver::QuorumApprover;
using session::ShareOperation;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
const core::UserRole kCryptoUser(core::UserRoleKind::CryptoUser);

class KeySharingTest : public sim::testing::SimSessionSuite {
protected:
    // Two nodes; alice owns the keys (31 on node 1, 51 on node 2), bob is the second user
    // (41 and 71), carol the third (61 and 81); the provider's user is alice, a crypto user.
    void SetUp() override {
        SimSessionSuite::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}));
        for (std::size_t node : {0u, 1u}) {
            for (const auto* a : {&first_, &second_}) cluster_->mgmt(node).add_user(a->sim_user());
        }
        add_user(0, "alice", 31);
        add_user(1, "alice", 51);
        add_user(0, "bob", 41);
        add_user(1, "bob", 71);
        add_user(0, "carol", 61);
        add_user(1, "carol", 81);
        log_in_as_alice();
    }
    void log_in_as_alice() {
        cluster::LoginRecord record(connection::UserCredentials{codec::UserType::QX_CRYPTO_USER,
                                                                marshaling::new_fixed_username("alice").value(), std::nullopt});
        rt_.run(provider_->state_updater()->set_login(std::move(record)));
    }
    void add_user(std::size_t node, std::string name, std::uint32_t id) {
        sim::SimUser user;
        user.name = std::move(name);
        user.id = id;
        user.type = 1;
        cluster_->mgmt(node).add_user(std::move(user));
    }
    // A secret key under the same handle in both stores, owned by alice.
    session::HsmKey key_on_both() {
        std::uint64_t handle = 0;
        for (std::size_t node : {0u, 1u}) {
            auto made = cluster_->store(node).generate_secret(sim::kKeyTypeAes, 32, {});
            EXPECT_TRUE(made.has_value());
            handle = *made;
            EXPECT_TRUE(cluster_->store(node).set_owner(handle, node == 0 ? 31 : 51));
        }
        auto key = std::make_shared<session::PersistentHsmKey>();
        key->hsm_handle = session::handle_to_bytes(handle);
        key->available_nodes.insert(1);
        key->available_nodes.insert(2);
        return session::HsmKey(key);
    }
    std::string share(const session::HsmKey& key, std::string user, ShareOperation op = ShareOperation::Share,
                      std::optional<core::QuorumApproval> approval = std::nullopt,
                      core::UserRole role = kCryptoUser, std::shared_ptr<session::BreltonSession> s = nullptr) {
        auto r = rt_.run(session::share_key(s ? s : session_, key, std::move(user), role, op, std::move(approval)), kLongWait);
        return r ? std::string("ok") : r.error().display();
    }
    std::vector<std::uint16_t> shared_users(std::size_t node, const session::HsmKey& key) {
        auto object = cluster_->store(node).object(key.handle());
        return object ? object->shared_users : std::vector<std::uint16_t>{};
    }
    std::size_t share_requests() const { return logs_.count(spdlog::level::trace, "Sending share key request over e2e"); }
    std::size_t tokens_held() const { return cluster_->mgmt(0).token_count() + cluster_->mgmt(1).token_count(); }
    core::QuorumApproval approval(const session::HsmKey& key) {
        auto data = rt_.run(session::generate_quorum_token(session_, session::QuorumService::ManageKey, key), kLongWait);
        EXPECT_TRUE(data.has_value()) << data.error().display();
        const Bytes bytes = data.value_or(Bytes{});
        return approval_of(bytes, first_.sign(bytes), second_.sign(bytes));
    }

    QuorumApprover first_{"approver1"};
    QuorumApprover second_{"approver2"};
};

TEST_F(KeySharingTest, TheSecondUserGetsTheKeyOnEveryHsmAndTheThirdNever) {
    const auto key = key_on_both();
    EXPECT_EQ(share(key, "bob"), "ok");
    EXPECT_THAT(shared_users(0, key), ElementsAre(41));
    EXPECT_THAT(shared_users(1, key), ElementsAre(71));
    EXPECT_EQ(logs_.count(spdlog::level::trace, "Sharing key with handle " + std::to_string(key.handle())), 1u);

    auto info = rt_.run(session::get_single_key_info(session_->internal(), false, key), kLongWait);
    ASSERT_TRUE(info.has_value()) << info.error().display();
    EXPECT_THAT(info->owners, ElementsAre(Pair("alice", 0)));
    EXPECT_THAT(info->shared_users, ElementsAre(Pair("bob", 0)));
    EXPECT_THAT(info->ids, ElementsAre(Pair(1u, 0), Pair(2u, 0)));

    logs_.clear();
    EXPECT_EQ(share(key, "bob", ShareOperation::Unshare), "ok");
    EXPECT_TRUE(shared_users(0, key).empty());
    EXPECT_TRUE(shared_users(1, key).empty());
    EXPECT_EQ(logs_.count(spdlog::level::trace, "Unsharing key with handle " + std::to_string(key.handle())), 1u);
    for (std::size_t node : {0u, 1u}) {
        const auto ids = shared_users(node, key);
        EXPECT_TRUE(std::find(ids.begin(), ids.end(), node == 0 ? 61 : 81) == ids.end()) << "carol never";
    }
}

TEST_F(KeySharingTest, RefusedBeforeAnyHsmOrApprovalIsAsked) {
    const auto key = key_on_both();
    const auto read_only = rt_.run(session::create_session(provider_, false));
    const auto session_key = session::create_ephemeral_key(key.handle() | 0x20000, members_[0], std::nullopt);
    auto one_node = std::make_shared<session::PersistentHsmKey>();
    const auto lonely = [&] {
        auto made = cluster_->store(0).generate_secret(sim::kKeyTypeAes, 16, {});
        one_node->hsm_handle = session::handle_to_bytes(made.value_or(0));
        one_node->available_nodes.insert(1);
        return session::HsmKey(one_node);
    }();
    const struct {
        const char* name;
        std::optional<codec::UserType> login;
        const session::HsmKey* key;
        core::UserRole role;
        std::shared_ptr<session::BreltonSession> session;
        ShareOperation op;
        std::string error;
    } cases[] = {
        {"session key, nobody logged in", std::nullopt, &session_key, kCryptoUser, nullptr, ShareOperation::Share,
         "Sharing a session key is not allowed"},
        {"nobody logged in", std::nullopt, &key, kCryptoUser, nullptr, ShareOperation::Share, "User is not logged in"},
        {"an officer", codec::UserType::QX_CRYPTO_OFFICER, &key, kCryptoUser, nullptr, ShareOperation::Share,
         "A Crypto User must be logged in to share a key."},
        {"an officer unsharing", codec::UserType::QX_CRYPTO_OFFICER, &key, kCryptoUser, nullptr, ShareOperation::Unshare,
         "A Crypto User must be logged in to unshare a key."},
        {"read-only session, internal role", codec::UserType::QX_CRYPTO_USER, &key, core::UserRole::internal("x"),
         read_only, ShareOperation::Share, "A write operation was attempted on a read-only session"},
        {"internal role", codec::UserType::QX_CRYPTO_USER, &key, core::UserRole::internal("APPLIANCE_USER"), nullptr,
         ShareOperation::Share, "Invalid Role: Internal(APPLIANCE_USER)"},
        {"a key on one node", codec::UserType::QX_CRYPTO_USER, &lonely, kCryptoUser, nullptr, ShareOperation::Share,
         "Key " + std::to_string(lonely.handle()) +
             " does not meet the availability requirements - The key must be available on at least 2 HSMs before "
             "being used."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.login == codec::UserType::QX_CRYPTO_USER) {
            log_in_as_alice();
        } else {
            log_in(c.login);
        }
        logs_.clear();
        // An approval that no HSM would take: reaching the approval step shows as an approval error.
        auto bogus = approval_of(Bytes(40, 0xEE), first_.sign(Bytes(40, 0xEE)));
        const bool before_approval = std::string(c.name) != "a key on one node";
        EXPECT_EQ(share(*c.key, "bob", c.op, before_approval ? std::optional(std::move(bogus)) : std::nullopt, c.role,
                        c.session),
                  c.error);
        EXPECT_EQ(share_requests(), 0u);
    }
}

TEST_F(KeySharingTest, HsmAnswersFoldIntoOneResult) {
    const struct {
        const char* name;
        std::vector<std::uint32_t> node0, node1;  // scripted share statuses (129: invalid input, 192: user limit)
        std::uint64_t manage_quorum;               // the key's manage-key quorum value on both nodes
        std::string result;
    } cases[] = {
        {"every HSM had it", {129}, {129}, 0, "Key already shared with the specified user"},
        {"one HSM had it", {129}, {}, 0, "ok"},
        {"quorum guarded key", {129}, {129}, 2, "Invalid Input provided for the operation"},
        {"applied on one node", {}, {192}, 0,
         "Key shared on HSM nodes [1] only: Key shared with the maximum number of Crypto Users"},
        {"guarded, applied on one node", {129}, {}, 2, "Key shared on HSM nodes [2] only: Invalid Input provided for the operation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = key_on_both();
        for (std::size_t node : {0u, 1u}) {
            if (c.manage_quorum != 0) {
                EXPECT_EQ(cluster_->store(node).set_attribute(key.handle(), 0xF000000D, c.manage_quorum), 0u);
            }
        }
        cluster_->keys(0).answer_next_shares(c.node0);
        cluster_->keys(1).answer_next_shares(c.node1);
        EXPECT_EQ(share(key, "bob"), c.result);
    }
    // The partial share stays where it was applied.
    const auto key = key_on_both();
    cluster_->keys(1).answer_next_shares({192});
    EXPECT_NE(share(key, "bob"), "ok");
    EXPECT_THAT(shared_users(0, key), ElementsAre(41));
    EXPECT_TRUE(shared_users(1, key).empty());
}

TEST_F(KeySharingTest, AnApprovalLivesOnlyAsLongAsItsShare) {
    const auto key = key_on_both();
    EXPECT_EQ(tokens_held(), 0u);
    auto refused = approval(key);
    EXPECT_EQ(tokens_held(), 2u);
    cluster_->keys(1).answer_next_shares({192});
    EXPECT_NE(share(key, "bob", ShareOperation::Share, std::move(refused)), "ok");
    EXPECT_EQ(tokens_held(), 0u) << "the failed share deleted its approved tokens";
    EXPECT_FALSE(session_->internal().approved_quorum_token_tracker.get(session::kManageKeyQuorumService).has_value());

    EXPECT_EQ(share(key, "bob", ShareOperation::Unshare), "ok");
    EXPECT_EQ(share(key, "bob", ShareOperation::Share, approval(key)), "ok");
    EXPECT_EQ(tokens_held(), 0u) << "the share used its approval up";
    EXPECT_FALSE(session_->internal().approved_quorum_token_tracker.get(session::kManageKeyQuorumService).has_value());
    EXPECT_THAT(shared_users(1, key), ElementsAre(71));
}

}  // namespace key_sharing_test
}  // namespace velmora::integration
