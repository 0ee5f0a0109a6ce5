// A new key spread over three simulated HSMs: copied from its masked object onto the
// nodes that lack it, every holder's server key cache told which nodes hold it, and the
// holders recorded; a refused copy or a refused cache addition; a session key tracked,
// its HSM told its creation is over, and forgotten when its connection is cleaned up.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connection/connection_lifecycle.hpp"
#include "connection/masked_object.hpp"
#include "provider/cluster_provider.hpp"
#include "session/availability/key_replication.hpp"
#include "session/keys/attribute_helpers.hpp"
#include "session/lifecycle/server_key_cache.hpp"
#include "session/lifecycle/session_keys.hpp"
#include "session/records/hsm_key.hpp"
#include "sim/object_store.hpp"
#include "sim_session_fixture.hpp"

namespace velmora::integration {
namespace key_replication_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using codec::KeyCacheOperation;
using level = spdlog::level::level_enum;

// An arbitrary handle shared by the session key tests. create_ephemeral_key takes it as given, so
// no object has to exist under it in a store; only the connection clean-up test puts one there.
constexpr std::uint64_t kSessionKeyHandle = 0x20101;

// Two numberings meet in these tests. cluster_ and members_ are indexed from 0, while the node ids
// in cache additions and in available_nodes start at 1, so a key made on index 0 is recorded as
// held by {1} and index 2 appears as id 3.
class KeyReplicationTest : public sim::testing::SimSessionSuite {
protected:
    // The fatal assertions in here return only from start() itself, so each test wraps its call in
    // ASSERT_NO_FATAL_FAILURE to stop as well. An empty configure leaves all three nodes alike.
    void start(std::function<void(std::size_t, sim::SimNodeConfig&)> configure = {}) {
        sim::SimCluster::Options options{.nodes = 3, .configure = std::move(configure)};
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(options)));
        // The request counts below see only the operations' own requests.
        ASSERT_NO_FATAL_FAILURE(wait_for_first_keep_alives());
        // Start-up may log too; clearing here lets the tests expect exact message counts and no
        // warnings at all.
        logs_.clear();
    }
    // Node 2 masks with a key of its own: copies made elsewhere do not restore there.
    void start_with_foreign_mask_on_node_2() {
        start([](std::size_t node, sim::SimNodeConfig& c) {
            if (node == 2) c.keys.masking_key = sim::Bytes(32, 0x5A);
        });
    }

    // An AES key made on node 0, with the masked object node 0 gives of it.
    session::HsmKey key_made_on_node_0() {
        // Generated straight in the store, not through the session, so no key cache has heard of
        // the key before a test synchronizes it. 16 is the key length in bytes.
        const auto handle = cluster_->store(0).generate_secret(sim::kKeyTypeAes, 16, {});
        EXPECT_TRUE(handle.has_value());
        // EXPECT rather than ASSERT, because the fatal assertions of GoogleTest compile only in
        // functions returning void.
        const auto session_handle = members_[0]->get_session_handle();
        EXPECT_TRUE(session_handle.has_value());
        auto masked = rt_.run(connection::extract_masked_object(*members_[0], *handle, *session_handle));
        EXPECT_TRUE(masked.has_value());
        // The new key records only its maker, id 1. The masked object travels with it and is what
        // synchronize later restores on the other nodes.
        return rt_.run(session::create_persistent_key(*handle, members_[0],
                                                      secret_alloc::SecretVec::from_vec(std::move(*masked))));
    }
    void synchronize(const session::HsmKey& key, KeyCacheOperation operation = KeyCacheOperation::GenerateSymmetricKey) {
        rt_.run(session::synchronize_cluster(session_, key, operation), sim::testing::kSessionLongWait);
    }
    // Works for persistent keys only, since session keys have no node list. Callers compare the
    // result with ElementsAre, which fixes the order of the ids as well as their set.
    std::vector<std::uint32_t> nodes_of(const session::HsmKey& key) {
        return (*key.persistent())->available_nodes.snapshot();
    }
    // A running total over all nodes. Tests take it before and after a step, and an equal value
    // proves that no HSM was asked anything in between.
    std::size_t requests_everywhere() {
        std::size_t n = 0;
        for (std::size_t i = 0; i < cluster_->size(); ++i) n += cluster_->hsm(i).requests_received();
        return n;
    }
    // Uses find, so that looking up a missing handle does not create an entry. It reads through
    // provider_ and must not be called once a test has reset that pointer.
    std::shared_ptr<provider::TrackedSessionKey> table_entry(std::uint64_t handle) {
        const auto& keys = provider_->tracked_session_keys().keys;
        const auto it = keys.find(handle);
        return it == keys.end() ? nullptr : it->second;
    }
};

TEST_F(KeyReplicationTest, ANewKeyReachesEveryNodeAndEveryKeyCache) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto key = key_made_on_node_0();
    const std::uint64_t h = key.handle();
    synchronize(key);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(cluster_->store(i).object(h).has_value()) << "node " << i;
        // Each cache gets exactly one addition, carrying the complete list of holders and not just
        // its own id. 0x17 is the command of GenerateSymmetricKey, the default operation of
        // synchronize.
        EXPECT_THAT(cluster_->key_cache(i).key_cache_additions(),
                    ElementsAre(sim::KeyCacheAddition{0x17, h, {1, 2, 3}}))
            << "node " << i;
    }
    EXPECT_THAT(nodes_of(key), ElementsAre(1u, 2u, 3u));
    // Of three nodes one already holds the key, so 3 - 1 = 2 copies are made; with both accepted,
    // 2 + 1 = 3 connections have it.
    EXPECT_EQ(logs_.count(level::trace, "Replicating to 2 connections"), 1u);
    EXPECT_EQ(logs_.count(level::trace, "Available in 3 connections"), 1u);
    EXPECT_FALSE(logs_.any_at("warn"));

    // A second pass finds every node holding it: nothing is copied again.
    logs_.clear();
    synchronize(key, KeyCacheOperation::SetAttribute);
    EXPECT_EQ(logs_.count(level::trace, "Replicating to 0 connections"), 1u);
    // Caches are told again even when nothing needs copying. Only the last entry is compared, as
    // the addition of the first pass is still in the list, and 0x15 shows that the new operation
    // picked the command.
    EXPECT_EQ(cluster_->key_cache(2).key_cache_additions().back(), (sim::KeyCacheAddition{0x15, h, {1, 2, 3}}));
}

TEST_F(KeyReplicationTest, ARefusedCopyNamesItsHostAndThatNodeIsLeftOut) {
    ASSERT_NO_FATAL_FAILURE(start_with_foreign_mask_on_node_2());
    const auto key = key_made_on_node_0();
    const std::uint64_t h = key.handle();
    synchronize(key);
    // The text stops before the error detail, so its wording is left open.
    const std::string refused = fmt::format("Masked key {} could not be inserted into {}. Error: ", h,
                                            members_[2]->display());
    EXPECT_EQ(logs_.count(level::warn, refused), 1u);
    // The count above would match whatever display() returned; this makes sure that the message
    // really identifies the host.
    EXPECT_NE(refused.find("127.0.0.3"), std::string::npos);
    EXPECT_FALSE(cluster_->store(2).object(h).has_value());
    EXPECT_THAT(cluster_->key_cache(2).key_cache_additions(), IsEmpty());
    for (std::size_t i = 0; i < 2; ++i) {
        // Id 3 is missing from the list sent to the two holders: the list is built from the copies
        // that succeeded, not from the nodes that were tried.
        EXPECT_THAT(cluster_->key_cache(i).key_cache_additions(), ElementsAre(sim::KeyCacheAddition{0x17, h, {1, 2}}));
    }
    EXPECT_THAT(nodes_of(key), ElementsAre(1u, 2u));
}

// The cache's refusal is reported, yet the node holds the key and is recorded.
TEST_F(KeyReplicationTest, ARefusedCacheAdditionIsReportedAndTheNodeStillRecorded) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Queued before synchronize runs, so that the single addition sent to index 1 meets the
    // refusal while the other two nodes answer normally.
    cluster_->key_cache(1).answer_next_additions({0x30000080});
    const auto key = key_made_on_node_0();
    synchronize(key);
    const std::string ks001 = fmt::format("KS001: Cannot replicate new key {} to connection {} due to error ",
                                          key.handle(), members_[1]->display());
    EXPECT_EQ(logs_.count(level::warn, ks001), 1u);
    EXPECT_EQ(logs_.count(level::warn, "Internal error code: 0x30000080"), 1u);
    EXPECT_THAT(nodes_of(key), ElementsAre(1u, 2u, 3u));
}

TEST_F(KeyReplicationTest, WithoutASessionNothingIsAsked) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto key = key_made_on_node_0();
    // Taken after the key is made, because fetching its masked object talks to node 0 and would
    // otherwise be counted.
    const std::size_t before = requests_everywhere();
    // A default-constructed weak_ptr never locks to an object, which stands in for a session that
    // has ended. The key keeps the one holder it was made with.
    rt_.run(session::synchronize_cluster(std::weak_ptr<session::BreltonSession>{}, key,
                                         KeyCacheOperation::GenerateSymmetricKey));
    EXPECT_EQ(logs_.count(level::warn, "UX000: Expected to find session. No session found. Key has not been synced."), 1u);
    EXPECT_EQ(requests_everywhere(), before);
    EXPECT_THAT(nodes_of(key), ElementsAre(1u));
}

// A session key stays on its HSM: the session tracks it, one operation tracker serves
// every object of its handle, and only its own HSM hears that its creation is over.
TEST_F(KeyReplicationTest, ASessionKeyIsTrackedAndItsOwnHsmToldItsCreationIsOver) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto first = session::create_ephemeral_key(kSessionKeyHandle, members_[1], std::nullopt);
    synchronize(first);
    // synchronize can return before the node has handled the notice, so the count is awaited
    // instead of read once.
    ASSERT_TRUE(cluster_->hsm(1).wait_until([&] { return cluster_->key_cache(1).op_done_notices() == 1; }));
    // Keeping this shared_ptr holds the tracker alive, so the later pointer comparison cannot
    // match a new tracker that happens to reuse the same address.
    const auto tracker = table_entry(kSessionKeyHandle);
    ASSERT_NE(tracker, nullptr);

    const auto second = session::create_ephemeral_key(kSessionKeyHandle, members_[1], std::nullopt);
    synchronize(second);
    ASSERT_TRUE(cluster_->hsm(1).wait_until([&] { return cluster_->key_cache(1).op_done_notices() == 2; }));
    EXPECT_EQ(table_entry(kSessionKeyHandle), tracker) << "one tracker per handle";
    // The session tracks key objects and the provider tracks handles: two objects with one handle
    // give two entries here but a single entry in the provider's table.
    EXPECT_EQ(session_->internal().ephemeral_key_tracker.keys.size(), 2u);
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(cluster_->key_cache(i).op_done_notices(), 0u) << "node " << i;
        EXPECT_THAT(cluster_->key_cache(i).key_cache_additions(), IsEmpty()) << "node " << i;
    }
    EXPECT_FALSE(logs_.any_at("warn"));
}

TEST_F(KeyReplicationTest, ASessionKeyWhoseHsmIsGoneIsStillTrackedAndNoNoticeGoesOut) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto key = session::create_ephemeral_key(kSessionKeyHandle, members_[1], std::nullopt);
    // Disconnected after the key is created but before it is synchronized, so tracking still
    // succeeds and only the notice finds no usable connection.
    rt_.run(members_[1]->disconnect());
    synchronize(key);
    EXPECT_EQ(logs_.count(level::warn, "HsmConnection lost for ephemeral key. Error "), 1u);
    EXPECT_EQ(session_->internal().ephemeral_key_tracker.keys.size(), 1u);
    EXPECT_EQ(cluster_->key_cache(1).op_done_notices(), 0u);
}

// The connection of a session key is cleaned up (as the pool does when it drops the
// connection): the key loses its HSM and its tracker, and is offered nowhere any more.
TEST_F(KeyReplicationTest, ACleanedUpConnectionTakesItsSessionKeysWithIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Gives the handle a real object on index 1, the node whose connection the key is bound to.
    sim::SimObject object{.handle = kSessionKeyHandle, .object_class = sim::kClassSecretKey,
                          .key_type = sim::kKeyTypeAes};
    (void)cluster_->store(1).restore(std::move(object), nullptr, sim::Bytes(16, 0x11));
    const auto key = session::create_ephemeral_key(kSessionKeyHandle, members_[1], std::nullopt);
    synchronize(key);
    ASSERT_NE(table_entry(kSessionKeyHandle), nullptr);
    // The notice is queued without an answer: let it land before counting requests.
    ASSERT_TRUE(cluster_->hsm(1).wait_until([&] { return cluster_->key_cache(1).op_done_notices() == 1; }));

    rt_.run(connection::cleanup_hsm_connection_state(*members_[1], provider_->state_updater()),
            sim::testing::kSessionLongWait);
    EXPECT_EQ(logs_.count(level::trace, "Cleaning up ephemeral keys for session Session id: "), 1u);
    EXPECT_EQ(table_entry(kSessionKeyHandle), nullptr);
    EXPECT_THAT(session_->internal().ephemeral_key_tracker.keys, IsEmpty());
    // The key object outlives the clean-up and stays usable as a value, but its connection now
    // reads as null.
    EXPECT_EQ(rt_.run((*key.ephemeral())->connection()), nullptr);

    const std::size_t before = requests_everywhere();
    auto read = rt_.run(session::get_attributes(session_->internal(), key, {core::AttributeTag::Label}),
                        sim::testing::kSessionLongWait);
    ASSERT_FALSE(read.has_value());
    // The invalid handle error is produced locally: the unchanged request count below shows that
    // no HSM reported it.
    EXPECT_EQ(read.error().debug(), "GetObjectAttributes(KeyUsage(KeyHandleInvalid))");
    EXPECT_EQ(requests_everywhere(), before) << "no HSM is asked for it";
}

TEST_F(KeyReplicationTest, WithoutAMaskedObjectOnlyTheHoldersAreTold) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto handle = cluster_->store(0).generate_secret(sim::kKeyTypeAes, 16, {});
    ASSERT_TRUE(handle.has_value());
    // With nullopt in place of a masked object there is nothing to restore elsewhere, so the
    // copying step is skipped without a warning.
    const auto key = rt_.run(session::create_persistent_key(*handle, members_[0], std::nullopt));
    synchronize(key, KeyCacheOperation::Derive);
    EXPECT_EQ(logs_.count(level::trace, "Replicating to "), 0u);
    EXPECT_EQ(logs_.count(level::trace, "Inserting Masked key "), 0u);
    // The holder's cache is still told, with the Derive command 0x45 and a list naming id 1 alone.
    EXPECT_THAT(cluster_->key_cache(0).key_cache_additions(), ElementsAre(sim::KeyCacheAddition{0x45, *handle, {1}}));
    for (std::size_t i : {1u, 2u}) {
        EXPECT_FALSE(cluster_->store(i).object(*handle).has_value()) << "node " << i;
        EXPECT_THAT(cluster_->key_cache(i).key_cache_additions(), IsEmpty()) << "node " << i;
    }
    EXPECT_THAT(nodes_of(key), ElementsAre(1u));
}

TEST_F(KeyReplicationTest, KeyCacheAdditionsCarryTheCommandOfTheirKind) {
    ASSERT_NO_FATAL_FAILURE(start());
    const struct {
        KeyCacheOperation kind;
        std::uint16_t opcode;
    } rows[] = {
        {KeyCacheOperation::GenerateSymmetricKey, 0x17},
        {KeyCacheOperation::Unwrap, 0xE2},
        {KeyCacheOperation::Derive, 0x45},
        {KeyCacheOperation::SetAttribute, 0x15},
    };
    std::vector<sim::KeyCacheAddition> expected;
    std::uint64_t handle = 0x300;
    for (const auto& r : rows) {
        // Sent directly to one member, without synchronize. The node ids go out as passed in,
        // although no key exists under these handles.
        auto sent = rt_.run(session::send_server_key_cache_addition(*members_[0], handle, {1, 2, 3}, r.kind));
        EXPECT_TRUE(sent.has_value()) << r.opcode;
        // The post-increment records the handle just sent and then moves on, so the four rows use
        // 0x300 to 0x303 and a mixed-up order would show in the comparison.
        expected.push_back({r.opcode, handle++, {1, 2, 3}});
    }
    EXPECT_EQ(cluster_->key_cache(0).key_cache_additions(), expected);
}

TEST_F(KeyReplicationTest, KeyCacheRequestFailures) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The cache refuses: the refusal comes back.
    cluster_->key_cache(0).answer_next_additions({0x30000080});
    auto refused = rt_.run(session::send_server_key_cache_addition(*members_[0], 0x300, {1}, KeyCacheOperation::Unwrap));
    ASSERT_FALSE(refused.has_value());
    // 805306496 is 0x30000080 in decimal, the code queued above, so the cache's own answer reaches
    // the caller unchanged.
    EXPECT_EQ(refused.error()->debug(), "FunctionFailed(805306496)");

    // Too many node ids: refused before anything is sent.
    const std::size_t before = requests_everywhere();
    // Parentheses matter: they make 33 ids of value 1, where braces would make a list of the two
    // ids 33 and 1.
    auto too_many = rt_.run(session::send_server_key_cache_tombstone(*members_[0], 0x300, std::vector<std::uint32_t>(33, 1)));
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(requests_everywhere(), before);

    // A member that is not connected fails at once, for every request.
    rt_.run(members_[2]->disconnect());
    EXPECT_FALSE(rt_.run(session::send_server_key_cache_op_done(*members_[2])).has_value());
    EXPECT_FALSE(rt_.run(session::send_server_key_cache_addition(*members_[2], 0x300, {1}, KeyCacheOperation::Unwrap))
                     .has_value());
    // The earlier total still holds, so neither the oversized tombstone, the disconnect nor the
    // two failed calls reached a node.
    EXPECT_EQ(requests_everywhere(), before);
    EXPECT_EQ(cluster_->key_cache(2).op_done_notices(), 0u);
}

TEST_F(KeyReplicationTest, ASessionKeyMadeAfterItsProviderWentIsNeitherTrackedNorNoticed) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto key = session::create_ephemeral_key(kSessionKeyHandle, members_[1], std::nullopt);
    std::weak_ptr<provider::Ark1Connection> gone = provider_;
    provider_.reset();
    // Proves that the fixture held the last reference. If anything else kept the provider alive,
    // the test would not exercise the path it is meant for.
    ASSERT_TRUE(gone.expired());
    synchronize(key);
    EXPECT_EQ(logs_.count(level::warn, "Could not track ephemeral key. Reason: "), 1u);
    // One synchronize gives two separate warnings: the provider's table cannot be reached, and the
    // key's connection counts as lost although members_[1] still exists.
    EXPECT_EQ(logs_.count(level::warn, "HsmConnection lost for ephemeral key. Error "), 1u);
    // The session's own list does not depend on the provider, so the key is entered there all the
    // same.
    EXPECT_EQ(session_->internal().ephemeral_key_tracker.keys.size(), 1u);
    EXPECT_EQ(cluster_->key_cache(1).op_done_notices(), 0u);
}

TEST_F(KeyReplicationTest, APersistentKeyIsNotTrackedAsASessionKey) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto key = rt_.run(session::create_persistent_key(0x300, members_[0], std::nullopt));
    // Calls the tracking step directly, since it must itself turn away a persistent key: one debug
    // message, and no entry in the session's list or the provider's table.
    rt_.run(session::track_ephemeral_key(session_->internal(), key));
    EXPECT_EQ(logs_.count(level::debug, "ERROR: Expected ephemeral key. Found Persistent Key. Skipping Tracking."), 1u);
    EXPECT_THAT(session_->internal().ephemeral_key_tracker.keys, IsEmpty());
    EXPECT_EQ(table_entry(0x300), nullptr);
}

// The provider gone meanwhile: the key is still detached from its HSM, with a WARN.
TEST_F(KeyReplicationTest, ACleanUpAfterTheProviderWentStillDetachesTheKey) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto key = session::create_ephemeral_key(kSessionKeyHandle, members_[1], std::nullopt);
    synchronize(key);
    // Reset only after synchronize, so the key was tracked normally first. Clean-up then has to
    // find it through the session's list alone.
    provider_.reset();
    rt_.run(session::cleanup_session_keys_for_connection(session_->internal(), *members_[1]));
    EXPECT_EQ(logs_.count(level::warn, "Could not clean up ephemeral keys for connection. Reason: "), 1u);
    EXPECT_EQ(rt_.run((*key.ephemeral())->connection()), nullptr);
}

}  // namespace key_replication_test
}  // namespace velmora::integration
