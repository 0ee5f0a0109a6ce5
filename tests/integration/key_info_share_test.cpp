// Key information and sharing against two simulated HSMs that number the same users
// differently: the combined records name the owner and shared users and count the nodes,
// and a share or unshare reaches each HSM's store with that HSM's own user id.

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/config_file.hpp"
#include "provider/provider_factory.hpp"
#include "session/admin/admin_errors.hpp"
#include "session/admin/key_share.hpp"
#include "session/availability/key_info.hpp"
#include "session/binding/brelton_session.hpp"
#include "session/records/key_operation_errors.hpp"
#include "session/records/share_users.hpp"
#include "sim/client_runtime.hpp"
#include "sim/handlers_mgmt.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::integration {
namespace key_info_share_test {

using test_support::IsError;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;
using session::GetKeyInfoErrorKind;
using session::KeyShareErrorKind;
using session::ShareOperation;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

// Tests address nodes by zero-based index into `cluster_` and `members_`, while the records under
// test use node ids that start at 1, so index 0 is node 1. Keys are set up directly in the
// simulated stores and then looked at or shared through the session, which lets a test compare
// what the session reports with what a store holds.
class KeyInfoShareTest : public sim::testing::SimSessionSuite {
protected:
    // Two nodes; "alice" is user 3 on node 1 and 5 on node 2, "bob" 4 and 7; the provider's
    // user is a crypto user.
    void start() {
        // A fatal assertion leaves just the function it stands in, so `start()` wraps
        // `start_session` and the tests wrap `start()`; without both wrappers a failed start would
        // run on into the users and keys below.
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}));
        add_user(0, "alice", 3);
        add_user(0, "bob", 4);
        // Node 2 gets its users in the opposite order as well as with other ids, so code that
        // matched users by position or by id, not by name, would give wrong answers here.
        add_user(1, "bob", 7);
        add_user(1, "alice", 5);
        log_in(codec::UserType::QX_CRYPTO_USER);
    }

    // `type` defaults to 1, the value the tests pass to `share` for crypto users; the officers in
    // the refusal test are added with 2 and 3.
    void add_user(std::size_t node, std::string name, std::uint32_t id, std::uint32_t type = 1) {
        sim::SimUser user;
        user.name = std::move(name);
        user.id = id;
        user.type = type;
        cluster_->mgmt(node).add_user(std::move(user));
    }
    // A secret key under one handle in the stores of `nodes`, owned by alice, shared with
    // bob when asked.
    std::uint64_t key_on(std::vector<std::size_t> nodes, bool shared_with_bob) {
        // The key is made once on the first node, copied to the others under the same handle, and
        // then destroyed wherever `nodes` does not list it. Generating it per node would not
        // guarantee one common handle.
        auto made = cluster_->store(0).generate_secret(sim::kKeyTypeAes, 32, {});
        EXPECT_TRUE(made.has_value());
        const std::uint64_t handle = made.value_or(0);
        EXPECT_TRUE(cluster_->copy_to_every_node(0, handle));
        for (std::size_t node : {0u, 1u}) {
            if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) {
                cluster_->store(node).destroy(handle);
                continue;
            }
            // The owner is written as each store's own id for alice, 3 or 5, matching the users
            // `start()` adds. Changing an id there means changing it here too, or the owner no
            // longer resolves to a name.
            EXPECT_TRUE(cluster_->store(node).set_owner(handle, node == 0 ? 3 : 5));
            if (shared_with_bob) {
                const std::uint16_t bob = node == 0 ? 4 : 7;
                EXPECT_EQ(cluster_->store(node).share(handle, std::span(&bob, 1), true), 0u);
            }
        }
        return handle;
    }
    // Builds the session's record of a key by hand. `nodes` are ids from 1, and nothing compares
    // them with the stores, so a test can hand in a record that claims too many or too few
    // holders.
    static session::HsmKey persistent(std::uint64_t handle, std::vector<std::uint32_t> nodes) {
        auto key = std::make_shared<session::PersistentHsmKey>();
        key->hsm_handle = session::handle_to_bytes(handle);
        for (auto node : nodes) key->available_nodes.insert(node);
        return session::HsmKey(key);
    }
    std::expected<std::vector<session::KeyInfo>, session::GetKeyInfoError> key_info(std::vector<session::HsmKey> keys) {
        return rt_.run(session::get_key_info(session_->internal(), false, std::move(keys)), kLongWait);
    }
    // Shares on one connection, so a cluster needs one call per node. The caller gives a user name
    // and type, and the id that reaches the store is the one this node has for that name.
    std::expected<void, session::KeyShareError> share(std::size_t node, std::uint64_t handle, std::string user,
                                                       std::uint32_t type, ShareOperation op = ShareOperation::Share) {
        return rt_.run(session::share_key_on_connection(members_[node], handle, std::move(user), type, op), kLongWait);
    }
    // A store without the key gives the same empty list as a key shared with nobody, so an empty
    // result does not show that the key is there.
    std::vector<std::uint16_t> shared_users(std::size_t node, std::uint64_t handle) {
        auto object = cluster_->store(node).object(handle);
        return object ? object->shared_users : std::vector<std::uint16_t>{};
    }
    // The count grows over the life of the connection and is not reset between cases, so callers
    // compare it with a running total. A connection without metrics counts as 0.
    std::size_t errors_on(std::size_t node) {
        auto metrics = members_[node]->get_connection_metrics();
        return metrics ? (*metrics)->error_timestamps().size() : 0;
    }

};

TEST_F(KeyInfoShareTest, RecordsCombineEveryHsmsAnswerWithItsOwnUserNames) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto both = key_on({0, 1}, true);
    const auto first_only = key_on({0}, false);
    // If the handles were equal, destroying the second key on node 2 would have removed the first
    // one there as well, and the expectations below would be about one key.
    ASSERT_NE(both, first_only);

    // The second record claims both nodes although just the first store holds the key. That claim
    // meets the minimum of two HSMs, so the request gets as far as asking the nodes, and the
    // missing answer shows up in the combined record.
    auto info = key_info({persistent(both, {1, 2}), persistent(first_only, {1, 2})});
    // The streamed text is evaluated only when the assertion fails, so `error()` is not called on
    // a result that holds a value.
    ASSERT_TRUE(info.has_value()) << info.error().display();
    ASSERT_EQ(info->size(), 2u);
    // Both stores hold the first key with the same owner and share: nothing is flagged.
    EXPECT_THAT((*info)[0].owners, ElementsAre(Pair("alice", 0)));
    // Bob is 4 on one node and 7 on the other, yet there is one entry: ids are turned into names
    // per node before the answers are merged.
    EXPECT_THAT((*info)[0].shared_users, ElementsAre(Pair("bob", 0)));
    EXPECT_THAT((*info)[0].ids, ElementsAre(Pair(1u, 0), Pair(2u, 0)));
    EXPECT_EQ((*info)[0].on_all_hsms, true);
    EXPECT_TRUE(session::key_info_consistent((*info)[0]));
    // Only the first store holds the second key: one answer of two.
    EXPECT_THAT((*info)[1].ids, ElementsAre(Pair(1u, session::kKeyInfoNotEverywhere)));
    EXPECT_THAT((*info)[1].owners, ElementsAre(Pair("alice", session::kKeyInfoNotEverywhere)));
    EXPECT_TRUE((*info)[1].shared_users.empty());
    EXPECT_EQ((*info)[1].on_all_hsms, false);
    EXPECT_FALSE(session::key_info_consistent((*info)[1]));

    // An empty request is a success with an empty list, unlike the request further down for a key
    // that no store holds, which is an error.
    auto none = key_info({});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    // A key nobody holds has no record.
    auto gone = key_info({persistent(0x7777, {1, 2})});
    EXPECT_THAT(gone, IsError(GetKeyInfoErrorKind::NoKeyFound));
}

TEST_F(KeyInfoShareTest, ShareUsersResolvedPerNode) {
    ASSERT_NO_FATAL_FAILURE(start());
    add_user(1, "carol", 9);
    auto listing = rt_.run(session::list_users_on_connections(session_->internal()), kLongWait);
    ASSERT_TRUE(listing.has_value()) << listing.error().display();
    const std::vector<std::string> names = {"bob", "alice"};
    // Both names exist on both nodes, so the map can be built although their ids differ. Carol was
    // added to node 2 alone, and one node without the name is enough for the refusal that follows.
    EXPECT_TRUE(session::build_node_user_map(listing->users, names).has_value());
    auto carol = session::build_node_user_map(listing->users, {"carol"});
    EXPECT_THAT(carol, IsError(session::ShareUsersErrorKind::CryptoUsersNotSynchronized));
    // The ids come back in the order of `names`, not in the order a node lists its users: bob then
    // alice gives 4, 3 on node 1 and 7, 5 on node 2.
    const struct {
        std::uint32_t node;
        std::vector<std::uint16_t> ids;
    } cases[] = {{1, {4, 3}}, {2, {7, 5}}};
    for (const auto& c : cases) {
        auto ids = session::get_share_user_ids_for_node(listing->nodes, c.node, names);
        ASSERT_TRUE(ids.has_value()) << ids.error().display();
        EXPECT_EQ(*ids, c.ids) << c.node;
    }
}

TEST_F(KeyInfoShareTest, KeyInformationRefusals) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto both = key_on({0, 1}, false);
    const auto first_only = key_on({0}, false);
    const struct {
        const char* name;
        std::optional<codec::UserType> user;
        std::uint64_t key;
        std::vector<std::uint32_t> nodes;
        // Written to `both` on each pass, so a row does not depend on the owner an earlier one
        // left behind. 40 is the id of no user on node 2, which makes the owner impossible to name
        // there.
        std::uint16_t owner_on_node_2;
        std::string error;
    } cases[] = {
        {"nobody logged in", std::nullopt, both, {1, 2}, 5, "User is not logged in"},
        {"an officer", codec::UserType::QX_CRYPTO_OFFICER, both, {1, 2}, 5,
         "A Crypto User must be logged in to get key information."},
        {"a key on one node", codec::UserType::QX_CRYPTO_USER, first_only, {1}, 5,
         "Key " + std::to_string(first_only) +
             " does not meet the availability requirements - The key must be available on at least 2 HSMs before "
             "being used."},
        {"an owner node 2 does not list", codec::UserType::QX_CRYPTO_USER, both, {1, 2}, 40, "No key owner found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_in(c.user);
        ASSERT_TRUE(cluster_->store(1).set_owner(both, c.owner_on_node_2));
        logs_.clear();
        auto info = key_info({persistent(c.key, c.nodes)});
        ASSERT_FALSE(info.has_value());
        EXPECT_EQ(info.error().display(), c.error);
        // The rows with owner 5 are refused before the session asks a connection for key
        // information. An unlisted owner can be found just by asking, so that row is left out of
        // this check.
        if (c.owner_on_node_2 == 5) {
            EXPECT_EQ(logs_.count(spdlog::level::debug, "Get Key Info on connection"), 0u);
        }
    }
}

// The check asks the HSMs which of them hold the key when its record names too few.
TEST_F(KeyInfoShareTest, AvailabilityIsRefreshedBeforeItIsJudged) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto both = key_on({0, 1}, false);
    // The record names node 1 alone while both stores hold the key. Judged as it stands it would
    // miss the minimum of two, as the one-node row in the refusal test does.
    auto key = persistent(both, {1});
    auto info = key_info({key});
    ASSERT_TRUE(info.has_value()) << info.error().display();
    ASSERT_EQ(info->size(), 1u);
    EXPECT_THAT((*info)[0].ids, ElementsAre(Pair(1u, 0), Pair(2u, 0)));
    // The copy of `key` passed to the request shares its record through a `shared_ptr`, so the
    // nodes added during the refresh can be read back here.
    EXPECT_EQ((*key.persistent())->available_nodes.size(), 2u) << "the record was refreshed";
}

TEST_F(KeyInfoShareTest, SharingReachesEachStoreWithThatHsmsId) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto key = key_on({0, 1}, false);
    for (std::size_t node : {0u, 1u}) {
        auto shared = share(node, key, "bob", 1);
        ASSERT_TRUE(shared.has_value()) << shared.error().display();
    }
    EXPECT_THAT(shared_users(0, key), ElementsAre(4));
    EXPECT_THAT(shared_users(1, key), ElementsAre(7));
    EXPECT_EQ(logs_.count(spdlog::level::debug, "Successfully shared key on connection HsmConnection"), 2u);

    // Unshares on node 2 alone. Bob disappears from that store while his id 4 stays on node 1,
    // which shows that a call touches no connection but its own.
    auto unshared = share(1, key, "bob", 1, ShareOperation::Unshare);
    ASSERT_TRUE(unshared.has_value()) << unshared.error().display();
    EXPECT_TRUE(shared_users(1, key).empty());
    EXPECT_THAT(shared_users(0, key), ElementsAre(4));
    EXPECT_EQ(logs_.count(spdlog::level::debug, "Successfully unshared key on connection HsmConnection"), 1u);
    EXPECT_EQ(logs_.count(spdlog::level::debug, "unshare key on connection: HsmConnection"), 1u);
}

TEST_F(KeyInfoShareTest, SharingRefusals) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto key = key_on({0, 1}, false);
    add_user(0, "carol", 8, 3);
    add_user(0, "dave", 9, 2);
    add_user(0, "frank", 70000);
    // The rows run in order against one key, so `shared` is the store's state after all rows so
    // far: 8 is added by the first row, 9 by the second, and the refusals after them must leave
    // both. Moving a row changes what later rows expect.
    const struct {
        const char* name;
        std::string user;
        // The two officer types stand in for each other: a user of type 3 is found when 2 is asked
        // for, and the reverse. A crypto user of type 1 is not found for either.
        std::uint32_t type;
        std::vector<std::uint32_t> answers;  // the simulated HSM's statuses for the share
        std::string error;                   // empty: shared
        std::vector<std::uint16_t> shared;   // node 1's store afterwards
        std::size_t metrics;
        std::size_t error_lines;  // "Received error on connection"
    } cases[] = {
        {"an officer of type 3 where 2 is asked", "carol", 2, {}, "", {8}, 0, 0},
        {"an officer of type 2 where 3 is asked", "dave", 3, {}, "", {8, 9}, 0, 0},
        {"a crypto user where an officer is asked", "alice", 2, {}, "Specified user does not exist", {8, 9}, 0, 0},
        {"an unknown user", "erin", 1, {}, "Specified user does not exist", {8, 9}, 0, 0},
        {"an id above 16 bits", "frank", 1, {}, "User ID unexpectedly exceeded limits", {8, 9}, 0, 0},
        {"too many users", "alice", 1, {192}, "Key shared with the maximum number of Crypto Users", {8, 9}, 0, 1},
        {"device failure", "alice", 1, {152}, "", {8, 9}, 1, 1},
    };
    std::size_t metrics = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cluster_->keys(0).answer_next_shares(c.answers);
        logs_.clear();
        auto shared = share(0, key, c.user, c.type);
        // There are three outcomes: no error text and no queued status means shared, an error text
        // means a refusal with exactly that text, and a queued status without text means a refusal
        // whose wording is left unchecked.
        if (c.error.empty() && c.answers.empty()) {
            EXPECT_TRUE(shared.has_value()) << shared.error().display();
        } else {
            ASSERT_FALSE(shared.has_value());
            if (!c.error.empty()) {
                EXPECT_EQ(shared.error().display(), c.error);
            }
        }
        EXPECT_EQ(shared_users(0, key), c.shared);
        // The connection's error count carries over from row to row, so the expected value is
        // summed up. The logs are cleared per row and compared as they are. Status 192 logs an
        // error without raising the count, while 152 does both.
        metrics += c.metrics;
        EXPECT_EQ(errors_on(0), metrics);
        EXPECT_EQ(logs_.count(spdlog::level::err, "Received error on connection"), c.error_lines);
        // An unknown user or an id above 65535 is refused before a request leaves, so the send
        // line is missing. A row with a queued status was answered by the HSM and so must have
        // been sent.
        const bool sent = c.error.empty() || !c.answers.empty();
        EXPECT_EQ(logs_.count(spdlog::level::trace, "Sending share key request over e2e"), sent ? 1u : 0u);
        EXPECT_EQ(logs_.count(spdlog::level::err, "UX000: User ID 70000 for user 'frank' exceeds u16 maximum (65535)"),
                  c.user == "frank" ? 1u : 0u);
    }
}

}  // namespace key_info_share_test
}  // namespace velmora::integration
