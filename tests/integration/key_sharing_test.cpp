// A key shared with, and withdrawn from, a user on both of two simulated HSMs that number
// their users differently: the second user appears in each store and in the cluster's key
// information, a third never does; what is refused before any HSM or approval is asked;
// a share only some HSMs applied, or one an HSM that is down never got, names those nodes
// and is no success; an approval spent on a failed share
// is deleted. Under real logins, the second user signs with the shared key and the third
// is refused by both HSMs.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include "codec/ecdsa_commands.hpp"
#include "common/config_file.hpp"
#include "common/credentials.hpp"
#include "ecdsa_keys.hpp"
#include "provider/provider_factory.hpp"
#include "quorum_approver.hpp"
#include "session/admin/admin_errors.hpp"
#include "session/admin/key_sharing.hpp"
#include "session/availability/key_info.hpp"
#include "session/core/quorum_services.hpp"
#include "session/mechanisms/sign/ec/ecdsa_sign.hpp"
#include "session/mechanisms/wrap_derive/wrap_key.hpp"
#include "session/quorum/quorum_approve.hpp"
#include "session/quorum/quorum_cluster.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "sim/handler_wire.hpp"
#include "sim/handlers_asym.hpp"
#include "sim/handlers_keys.hpp"
#include "sim/handlers_mgmt.hpp"
#include "sim/handlers_refusals.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_cluster_fixture.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace key_sharing_test {

using ::testing::ElementsAre;
using ::testing::Pair;
using session::KeyShareErrorKind;
using quorum_approver::approval_of;
using quorum_approver::Bytes;
using quorum_approver::QuorumApprover;
using session::ShareOperation;

// Runs shares and unshares against two simulated HSMs and reads each outcome back from several
// sides: the text the call gives, the user ids in each store, the approval tokens left on the HSMs
// and the log. The first suite writes the login into the provider's state and scripts single HSM
// answers, so that partial results can be produced at will. The second builds its provider from a
// configuration and logs in with passwords, so that the HSMs themselves decide who may sign. A
// share names the user, and the id is looked up per HSM, so expected ids differ between nodes.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
const core::UserRole kCryptoUser(core::UserRoleKind::CryptoUser);

// Stores are indexed 0 and 1 while node ids in keys and messages are 1 and 2. The two approvers
// are registered on both HSMs beside the named users, because their signatures make up the
// approvals used here.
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
    // Records a login that carries a user name as well as a type, written straight into the
    // provider's state with no password. log_in() of the base suite is given a type alone.
    void log_in_as_alice() {
        cluster::LoginRecord record(connection::UserCredentials{codec::UserType::QX_CRYPTO_USER,
                                                                marshaling::new_fixed_username("alice").value(), std::nullopt});
        rt_.run(provider_->state_updater()->set_login(std::move(record)));
    }
    // The id is set by hand on each node so that one name has two numbers; a share that sent one
    // HSM's id to the other would show up in the stores.
    void add_user(std::size_t node, std::string name, std::uint32_t id) {
        sim::SimUser user;
        user.name = std::move(name);
        user.id = id;
        user.type = 1;
        cluster_->mgmt(node).add_user(std::move(user));
    }
    // A secret key under the same handle in both stores, owned by alice.
    session::HsmKey key_on_both() {
        auto made = cluster_->store(0).generate_secret(sim::kKeyTypeAes, 32, {});
        EXPECT_TRUE(made.has_value());
        const std::uint64_t handle = made.value_or(0);
        EXPECT_TRUE(cluster_->copy_to_every_node(0, handle));
        // The owner is stored as an id, and ids are local to an HSM, so each copy needs alice's
        // own number there: 31 in the first store, 51 in the second.
        for (std::size_t node : {0u, 1u}) EXPECT_TRUE(cluster_->store(node).set_owner(handle, node == 0 ? 31 : 51));
        auto key = std::make_shared<session::PersistentHsmKey>();
        key->hsm_handle = session::handle_to_bytes(handle);
        // The key object is built by hand and not found by a search, so its node list must be
        // filled to match the stores. With node 1 alone a share is refused for availability, as
        // the "a key on one node" case shows.
        key->available_nodes.insert(1);
        key->available_nodes.insert(2);
        return session::HsmKey(key);
    }
    // Folds the result into one string, "ok" or the error's text, so that tables can compare
    // success and failure alike. A null session means the fixture's own read-write session.
    std::string share(const session::HsmKey& key, std::string user, ShareOperation op = ShareOperation::Share,
                      std::optional<core::QuorumApproval> approval = std::nullopt,
                      core::UserRole role = kCryptoUser, std::shared_ptr<session::BreltonSession> s = nullptr) {
        auto r = rt_.run(session::share_key(s ? *s : *session_, key, std::move(user), role, op, std::move(approval)), kLongWait);
        return r ? std::string("ok") : r.error().display();
    }
    // An object missing from the store also gives an empty list, so emptiness alone does not prove
    // that the key is still there.
    std::vector<std::uint16_t> shared_users(std::size_t node, const session::HsmKey& key) {
        auto object = cluster_->store(node).object(key.handle());
        return object ? object->shared_users : std::vector<std::uint16_t>{};
    }
    // Counts log lines, so logs_.clear() starts it again from zero.
    std::size_t share_requests() const { return logs_.count(spdlog::level::trace, "Sending share key request over e2e"); }
    std::size_t tokens_held() const { return cluster_->mgmt(0).token_count() + cluster_->mgmt(1).token_count(); }
    // Has a token generated for managing this key on both HSMs and lets both approvers sign the
    // same bytes. Each call leaves one token on each HSM, which is what tokens_held() and the
    // token counts below rely on. If generating fails, the failure is recorded and the approval is
    // made over empty bytes.
    core::QuorumApproval approval(const session::HsmKey& key) {
        auto data = rt_.run(session::generate_quorum_token(*session_, session::QuorumService::ManageKey, key), kLongWait);
        EXPECT_TRUE(data.has_value()) << data.error().display();
        const Bytes bytes = data ? quorum_approver::bytes_of(*data) : Bytes{};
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

    // The information is merged by name across the HSMs: ids 31 and 51 become one entry for alice,
    // 41 and 71 one for bob.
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

// Each case breaks a rule that is checked before a share request is sent. Several break two at
// once, which pins the order of the checks: a session key is reported before the missing login,
// and a read-only session before the invalid role.
TEST_F(KeySharingTest, RefusedBeforeAnyHsmOrApprovalIsAsked) {
    const auto key = key_on_both();
    const auto read_only = rt_.run(session::create_session(provider_, false));
    // The handle is derived from a real one but is generated in no store; the refusal has to come
    // from the kind of key alone.
    const auto session_key = session::create_ephemeral_key(key.handle() | 0x20000, members_[0], std::nullopt);
    auto one_node = std::make_shared<session::PersistentHsmKey>();
    // Called on the spot so that lonely can be const. The key exists in the first store alone, and
    // its node list says the same.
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
        // A crypto user is recorded by name as alice, the owner of the key; the other cases need
        // no more than a type, or none.
        if (c.login == codec::UserType::QX_CRYPTO_USER) {
            log_in_as_alice();
        } else {
            log_in(c.login);
        }
        logs_.clear();
        // An approval that no HSM would take: reaching the approval step shows as an approval error.
        auto bogus = approval_of(Bytes(40, 0xEE), first_.sign(Bytes(40, 0xEE)));
        // The availability check comes after the approval step, so with the bogus approval this
        // case would report an approval error instead. It is picked by its name, so renaming the
        // case in the table means renaming it here.
        const bool before_approval = std::string(c.name) != "a key on one node";
        EXPECT_EQ(share(*c.key, "bob", c.op, before_approval ? std::optional(std::move(bogus)) : std::nullopt, c.role,
                        c.session),
                  c.error);
        // The error text alone would not show that nothing was sent; the log does.
        EXPECT_EQ(share_requests(), 0u);
    }
}

// "Already had it" (129) counts as done when another HSM applied the share, and becomes an error
// when both say it. On a key with a manage-key quorum value the same status is taken as a plain
// invalid input, so it counts as a failure: with 129 from the first HSM and success from the
// second, the share is reported for node 2 only.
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
        // A new key for each case keeps the shares of one case from changing the answers of the
        // next.
        const auto key = key_on_both();
        for (std::size_t node : {0u, 1u}) {
            // Left unset for 0, so the unguarded cases run on a key as it was generated.
            if (c.manage_quorum != 0) {
                EXPECT_EQ(cluster_->store(node).set_attribute(key.handle(), 0xF000000D, c.manage_quorum), 0u);
            }
        }
        // Each status is used for one share request; with an empty list the HSM answers by itself
        // and applies the share.
        cluster_->keys(0).answer_next_shares(c.node0);
        cluster_->keys(1).answer_next_shares(c.node1);
        EXPECT_EQ(share(key, "bob"), c.result);
    }
    // The partial share stays where it was applied.
    const auto key = key_on_both();
    // The second HSM refuses while the first applies. The call fails, but bob stays in the first
    // store, as nothing is rolled back.
    cluster_->keys(1).answer_next_shares({192});
    EXPECT_NE(share(key, "bob"), "ok");
    EXPECT_THAT(shared_users(0, key), ElementsAre(41));
    EXPECT_TRUE(shared_users(1, key).empty());
}

// A share or unshare must reach every HSM that holds the key: with one of them down, what
// the connected one did is named and the call is no success, whatever that one answered.
TEST_F(KeySharingTest, AnHsmThatIsDownMakesNoShareASuccess) {
    // Writes bob's id straight into both stores, so the keys start out shared without a share
    // request and without using up a scripted answer.
    const auto shared_on_both = [&] {
        auto key = key_on_both();
        for (std::size_t node : {0u, 1u}) {
            const std::uint16_t bob = node == 0 ? 41 : 71;
            EXPECT_EQ(cluster_->store(node).share(key.handle(), std::span(&bob, 1), true), 0u);
        }
        return key;
    };
    // The three keys are made while both HSMs run; after the stop the stores are still read to see
    // what each one kept.
    const auto fresh = key_on_both();
    const auto withdrawn = shared_on_both();
    const auto already = shared_on_both();
    cluster_->stop(1);
    // The client's side of the connection is dropped too, so the shares below start with this
    // member already down.
    rt_.run(members_[1]->disconnect());
    const std::string lost = "Communication with the device was lost during the execution of the function.";
    // In the first two cases the connected HSM changed something, so the text names node 1 before
    // the cause. In the third it had the share already and nothing was applied, so the cause
    // stands alone, and "already shared" is not reported because the other HSM gave no answer.
    const struct {
        const char* name;
        const session::HsmKey* key;
        ShareOperation op;
        std::string result;
        std::vector<std::uint32_t> answers;       // the connected HSM's scripted statuses (129: had it)
        std::vector<std::uint16_t> node0, node1;  // the stores' shares afterwards
    } cases[] = {
        {"share", &fresh, ShareOperation::Share, "Key shared on HSM nodes [1] only: " + lost, {}, {41}, {}},
        {"unshare", &withdrawn, ShareOperation::Unshare, "Key unshared on HSM nodes [1] only: " + lost, {}, {}, {71}},
        {"share the connected HSM had", &already, ShareOperation::Share, lost, {129}, {41}, {71}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cluster_->keys(0).answer_next_shares(c.answers);
        EXPECT_EQ(share(*c.key, "bob", c.op), c.result);
        EXPECT_EQ(shared_users(0, *c.key), c.node0);
        // The stopped HSM's store must be as it was: the withdrawn key still lists 71 there.
        EXPECT_EQ(shared_users(1, *c.key), c.node1);
    }
}

// The session's approvals for other operations outlive every share; its manage-key
// approval goes only with a share that brought an approval.
TEST_F(KeySharingTest, AnApprovalLivesOnlyAsLongAsItsShare) {
    auto& tracker = session_->internal().approved_quorum_token_tracker;
    const auto recorded = [&tracker](std::uint32_t service) { return tracker.get(service).has_value(); };
    // Empty approvals serve as markers: the test asks whether an entry for a service is still
    // recorded, not what it contains.
    for (const std::uint32_t other : {session::kUseKeyQuorumService, session::kUserMgmtQuorumService}) {
        tracker.insert(other, core::QuorumApproval{});
    }
    const auto others_kept = [&] {
        return recorded(session::kUseKeyQuorumService) && recorded(session::kUserMgmtQuorumService);
    };
    const auto key = key_on_both();
    EXPECT_EQ(tokens_held(), 0u);
    auto refused = approval(key);
    // One token on each of the two HSMs.
    EXPECT_EQ(tokens_held(), 2u);
    // One HSM applies the share and the other refuses it, which makes the whole share a failure
    // after its approval has been accepted on both.
    cluster_->keys(1).answer_next_shares({192});
    EXPECT_NE(share(key, "bob", ShareOperation::Share, std::move(refused)), "ok");
    EXPECT_EQ(tokens_held(), 0u) << "the failed share deleted its approved tokens";
    EXPECT_FALSE(recorded(session::kManageKeyQuorumService));
    EXPECT_TRUE(others_kept()) << "the failed share withdrew its own approval only";

    // Puts a marker in the manage-key slot, to show that an unshare called without an approval
    // leaves that slot alone.
    tracker.insert(session::kManageKeyQuorumService, core::QuorumApproval{});
    // The failed share above left bob in the first store alone, so this withdraws a share that the
    // second HSM does not have, and still succeeds.
    EXPECT_EQ(share(key, "bob", ShareOperation::Unshare), "ok");
    EXPECT_TRUE(recorded(session::kManageKeyQuorumService)) << "a share without an approval used none";
    // The approval is generated for this one call. Its success removes both tokens from the HSMs
    // and also the manage-key entry, the marker set above included.
    EXPECT_EQ(share(key, "bob", ShareOperation::Share, approval(key)), "ok");
    EXPECT_EQ(tokens_held(), 0u) << "the share used its approval up";
    EXPECT_FALSE(recorded(session::kManageKeyQuorumService));
    EXPECT_TRUE(others_kept()) << "the share used its own approval only";
    EXPECT_THAT(shared_users(1, key), ElementsAre(71));
}

// An approval that one HSM refused leaves no approved token on the HSM that took it: the
// share does not run, and the caller's token there is deleted.
TEST_F(KeySharingTest, AnApprovalSomeHsmsRefusedIsDeletedWhereItWasTaken) {
    const auto key = key_on_both();
    auto partly = approval(key);
    ASSERT_EQ(cluster_->mgmt(0).token_count(), 1u);
    ASSERT_EQ(cluster_->mgmt(1).token_count(), 1u);
    // Makes the second HSM refuse the approval while the first accepts it. The check on refused()
    // below proves that the refusal was met, and so that the share failed for this reason.
    cluster_->refusals(1).refuse({.msg_type = sim::handler_wire::kMsgLibrary, .opcode = 0xDB, .status = 172});
    EXPECT_NE(share(key, "bob", ShareOperation::Share, std::move(partly)), "ok");
    EXPECT_EQ(cluster_->refusals(1).refused(), 1u);
    EXPECT_EQ(cluster_->mgmt(0).token_count(), 0u) << "approved there, so deleted there";
    EXPECT_EQ(cluster_->mgmt(1).token_count(), 1u) << "never approved there: the caller's to keep";
    // An approval that one HSM did not take must stop the share before a request goes to either of
    // them.
    EXPECT_EQ(share_requests(), 0u);
    EXPECT_FALSE(session_->internal().approved_quorum_token_tracker.get(session::kManageKeyQuorumService).has_value());

    // Asked for by itself, the approval answers for itself: nothing is deleted.
    auto alone = approval(key);
    cluster_->refusals(1).refuse({.msg_type = sim::handler_wire::kMsgLibrary, .opcode = 0xDB, .status = 172});
    // Without a share around it, a partly refused approval fails and cleans up nothing, so the
    // token accepted by the first HSM stays.
    EXPECT_FALSE(rt_.run(session::approve_quorum_token(*session_, std::move(alone)), kLongWait).has_value());
    EXPECT_EQ(cluster_->mgmt(0).token_count(), 1u);
    // The token left over from the refused share and the new one make two here; the first HSM had
    // none left and so holds one.
    EXPECT_EQ(cluster_->mgmt(1).token_count(), 2u);
}

// Gives one user's name and password.
class PasswordOf final : public common::CredentialSource {
public:
    explicit PasswordOf(std::string user) : user_(std::move(user)) {}
    // Answers with the user type and no PIN, as this source has a name and a password to give.
    [[nodiscard]] boost::asio::awaitable<common::PinCredentials> get_pin() const override {
        co_return common::PinCredentials{common::UserType::crypto_user(), std::nullopt};
    }
    [[nodiscard]] boost::asio::awaitable<common::UserCredentials> get_user_credentials() const override {
        // The password follows the same pattern as the one SetUp registers on the HSMs; the two
        // must change together or the logins fail.
        co_return common::UserCredentials{common::UserType::crypto_user(), user_,
                                          common::SecretVec::from_string("pw-of-" + user_)};
    }

private:
    std::string user_;
};

// The provider built from the written configuration, one read-write session logged in
// on both HSMs as one user at a time.
class SharedKeyUseTest : public sim::testing::SimClusterSuite {
protected:
    // The order matters: the users are registered before anything connects, the configuration is
    // written from the running cluster, the provider is built from what was read back, and the
    // session is created on that provider.
    void SetUp() override {
        SimClusterSuite::SetUp();
        cluster_ = std::make_unique<sim::SimCluster>(*pki_, sim::SimCluster::Options{.nodes = 2});
        // Each HSM numbers the users its own way.
        const struct {
            const char* name;
            std::uint32_t ids[2];
        } users[] = {{"alice", {31, 51}}, {"bob", {41, 71}}, {"carol", {61, 81}}};
        for (const auto& u : users) {
            for (std::size_t node : {0u, 1u}) {
                const std::string password = std::string("pw-of-") + u.name;
                cluster_->mgmt(node).add_user(
                    sim::SimUser{u.name, 1, sim::Bytes(password.begin(), password.end()), u.ids[node], {}});
            }
        }
        const auto written = cluster_->write_config(dir_);
        auto text = common::read_config_file(written.path);
        ASSERT_TRUE(text.has_value());
        auto sdk = common::SdkConfig::create(*text);
        ASSERT_TRUE(sdk.has_value());
        auto built = rt_.run(provider::instantiate_cluster_providers(
                                 sdk->config().clusters,
                                 core::build_client_info(core::ClientKind::Ksp, std::string("test-os")), std::nullopt,
                                 sim::testing::quick_session_hooks()),
                             kLongWait);
        // The written configuration describes one cluster, so one provider is expected. The size
        // is checked before front() is read.
        ASSERT_EQ(built.size(), 1u);
        ASSERT_TRUE(built.front().has_value()) << built.front().error().display();
        provider_ = *built.front();
        session_ = rt_.run(session::create_session(provider_, true));
    }
    // Releases in the reverse order of SetUp, so the client side lets go of its connections before
    // the HSMs behind them are destroyed.
    void TearDown() override {
        session_.reset();
        provider_.reset();
        cluster_.reset();
        SimClusterSuite::TearDown();
    }

    void log_in(const std::string& user) {
        auto login = rt_.run(session_->login_detailed(PasswordOf(user)), kLongWait);
        ASSERT_TRUE(login.has_value()) << login.error().display();
        // One login must open a session on both HSMs. Exactly one also proves that the previous
        // user's session has ended, so a sign cannot be served under the old login.
        for (std::size_t node : {0u, 1u}) ASSERT_EQ(cluster_->mgmt(node).logged_in_sessions(), 1u);
    }
    // Logs out and waits until the pool has both members back.
    void log_out() {
        auto logout = rt_.run(session_->logout(), kLongWait);
        ASSERT_TRUE(logout.has_value()) << logout.error().display();
        // The next login needs both members. Going on before they are Ready could leave one HSM
        // without a session and make the check in log_in() fail.
        for (const auto& m : rt_.run(provider_->connection_pool()->get_all_connections())) {
            rt_.run(m->state_reached(connection::StateKind::Ready), kLongWait);
        }
    }
    // Summed over both HSMs because either may serve a sign.
    std::size_t signs() const { return cluster_->asym(0).sign_commands() + cluster_->asym(1).sign_commands(); }

    // The HSM's signature of `digest` checked with OpenSSL against the key's public half:
    // "verified", or how the sign failed.
    std::string sign_and_verify(const session::HsmKey& key, std::uint64_t private_handle, const Bytes& digest) {
        // The HSM's signature is turned into DER before OpenSSL checks it. The public half is
        // taken from the first store whichever HSM signed, since both hold the same pair.
        auto out = rt_.run(sign(session_, key, digest), kLongWait);
        if (!out) return out.error();
        auto der = codec::ecdsa_signature_into_der(std::move(*out));
        if (!der) return "no DER form";
        const auto pkey = cluster_->store(0).evp_pkey(private_handle);
        return ecdsa_keys::openssl_verify(pkey.get(), digest, *der) ? "verified" : "signature refused by OpenSSL";
    }
    // The arguments are taken by value so that they live in the coroutine's frame; references
    // could dangle once the coroutine is suspended.
    static boost::asio::awaitable<std::expected<codec::Ark1EcdsaSignature, std::string>> sign(
        std::shared_ptr<session::BreltonSession> s, session::HsmKey key, Bytes digest) {
        auto steps = session::session_quorum_steps(s);
        auto streams = co_await session::ecdsa_sign_with_no_digest(s, key, std::nullopt, std::move(steps));
        if (!streams) co_return std::unexpected(shape(streams.error()));
        // The digest goes in as one piece. The block that follows destroys the sender, which ends
        // the input, and this has to happen before the result is awaited.
        EXPECT_TRUE(streams->data_sender.send(std::move(digest)).has_value());
        { auto ended = std::move(streams->data_sender); }
        auto result = co_await streams->result_receiver.recv();
        // The receiver can end without delivering anything, and what it delivers can itself be an
        // error, so the two are told apart before the signature is moved out.
        if (!result) co_return std::unexpected(std::string("no result"));
        if (!*result) co_return std::unexpected(shape(result->error()));
        co_return std::move(**result);
    }
    // Puts the kind of the error in front of its text, as in "KeyUsage/KeyHandleInvalid: ...", so
    // that one string comparison checks both.
    template <class E>
    static std::string shape(const E& e) {
        return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                         core::MechanismError, core::AuthenticationError>(e) +
               ": " + e.display();
    }

    test_support::LogCapture logs_;
    // Members are destroyed in reverse order, so the runtime and the log capture outlive the
    // cluster, the provider and the session declared after them.
    sim::ClientRuntime rt_{2};
    std::unique_ptr<sim::SimCluster> cluster_;
    std::shared_ptr<provider::Ark1Connection> provider_;
    std::shared_ptr<session::BreltonSession> session_;
};

TEST_F(SharedKeyUseTest, TheSecondUserSignsWithTheSharedKeyAndTheThirdIsRefused) {
    // alice's P-256 pair on both HSMs, under each HSM's id of alice.
    const auto pair = ecdsa_keys::ec_pair_on_both(*cluster_, NID_X9_62_prime256v1, {}, {});
    // Both halves are given to alice under her number on each HSM. Without an owner other than bob
    // and carol the refusals below would prove nothing.
    for (std::size_t node : {0u, 1u}) {
        for (const std::uint64_t h : {pair.public_handle, pair.private_handle}) {
            ASSERT_TRUE(cluster_->store(node).set_owner(h, node == 0 ? 31 : 51));
        }
    }
    const auto key = ecdsa_keys::persistent_key(*cluster_, pair.private_handle);
    const Bytes digest(32, 0x3C);
    // The HSM's "key access denied" reads, for a sign, as an unusable handle (the key stays
    // in both stores: only the user differs).
    const std::string refused = "KeyUsage/KeyHandleInvalid: The specified key handle is not valid.";

    ASSERT_NO_FATAL_FAILURE(log_in("bob"));
    // Shows that bob cannot use the key yet, so that his later success can come from nothing but
    // the share.
    EXPECT_EQ(sign_and_verify(key, pair.private_handle, digest), refused) << "bob, before the share";
    ASSERT_NO_FATAL_FAILURE(log_out());

    ASSERT_NO_FATAL_FAILURE(log_in("alice"));
    EXPECT_EQ(sign_and_verify(key, pair.private_handle, digest), "verified") << "alice, the owner";
    // Sent under alice's login, as she owns the key. The users who sign afterwards log in anew, so
    // each HSM judges them by its own stored share.
    auto shared = rt_.run(session::share_key(*session_, key, "bob", kCryptoUser, ShareOperation::Share, std::nullopt),
                          kLongWait);
    ASSERT_TRUE(shared.has_value()) << shared.error().display();
    ASSERT_NO_FATAL_FAILURE(log_out());

    const struct {
        const char* user;
        bool may_sign;
    } users[] = {{"bob", true}, {"carol", false}};
    for (const auto& u : users) {
        SCOPED_TRACE(u.user);
        ASSERT_NO_FATAL_FAILURE(log_in(u.user));
        // Taken after the login, so that the difference below counts this user's two rounds and
        // nothing else.
        const std::size_t before = signs();
        // Twice: whichever HSM serves a sign gives the same answer.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(sign_and_verify(key, pair.private_handle, digest), u.may_sign ? "verified" : refused);
        }
        // The counter is expected to rise for signs that were carried out: by 2 for bob's two
        // rounds, and by 0 for carol, whose requests both HSMs refuse.
        EXPECT_EQ(signs(), before + (u.may_sign ? 2u : 0u));
        ASSERT_NO_FATAL_FAILURE(log_out());
    }
}

}  // namespace key_sharing_test
}  // namespace velmora::integration
