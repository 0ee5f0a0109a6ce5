// A new key spread over three simulated HSMs: copied from its masked object onto the
// nodes that lack it, every holder's server key cache told which nodes hold it, and the
// holders recorded; a refused copy or a refused cache addition; a session key tracked,
// its HSM told its creation is over, and forgotten when its connection is cleaned up.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connection/connection_lifecycle.hpp"
#include "connection/masked_object.hpp"
#include "provider/cluster_provider.hpp"
#include "session/attribute_helpers.hpp"
#include "session/hsm_key.hpp"
#include "session/key_replication.hpp"
#include "session/session_keys.hpp"
#include "sim/object_store.hpp"
#include "sim_session_fixture.hpp"

namespace velmora::integration {
namespace key_replication_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using codec::KeyCacheOperation;
using level = spdlog::level::level_enum;

constexpr std::uint64_t kSessionKeyHandle = 0x20101;

class KeyReplicationTest : public sim::testing::SimSessionSuite {
protected:
    // Node 2 masks with a key of its own when `foreign_mask_on_last`: copies made
    // elsewhere do not restore there.
    void start(bool foreign_mask_on_last = false) {
        sim::SimCluster::Options options{.nodes = 3, .configure = [foreign_mask_on_last](std::size_t node,
                                                                                         sim::SimNodeConfig& c) {
                                             if (foreign_mask_on_last && node == 2) c.keys.masking_key = sim::Bytes(32, 0x5A);
                                         }};
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(options)));
        logs_.clear();
    }

    // An AES key made on node 0, with the masked object node 0 gives of it.
    session::HsmKey key_made_on_node_0() {
        const auto handle = cluster_->store(0).generate_secret(sim::kKeyTypeAes, 16, {});
        EXPECT_TRUE(handle.has_value());
        const auto session_handle = rt_.run(members_[0]->get_session_handle());
        EXPECT_TRUE(session_handle.has_value());
        auto masked = rt_.run(connection::extract_masked_object(*members_[0], *handle, *session_handle));
        EXPECT_TRUE(masked.has_value());
        return rt_.run(session::create_persistent_key(*handle, members_[0],
                                                      secret_alloc::SecretVec::from_vec(std::move(*masked))));
    }
    void synchronize(const session::HsmKey& key, KeyCacheOperation operation = KeyCacheOperation::GenerateSymmetricKey) {
        rt_.run(session::synchronize_cluster(session_, key, operation), sim::testing::kSessionLongWait);
    }
    std::vector<std::uint32_t> nodes_of(const session::HsmKey& key) {
        return (*key.persistent())->available_nodes.snapshot();
    }
    std::size_t requests_everywhere() {
        std::size_t n = 0;
        for (std::size_t i = 0; i < cluster_->size(); ++i) n += cluster_->hsm(i).requests_received();
        return n;
    }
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
        EXPECT_THAT(cluster_->key_cache(i).key_cache_additions(),
                    ElementsAre(sim::KeyCacheAddition{0x17, h, {1, 2, 3}}))
            << "node " << i;
    }
    EXPECT_THAT(nodes_of(key), ElementsAre(1u, 2u, 3u));
    EXPECT_EQ(logs_.count(level::trace, "Replicating to 2 connections"), 1u);
    EXPECT_EQ(logs_.count(level::trace, "Available in 3 connections"), 1u);
    EXPECT_FALSE(logs_.any_at("warn"));

    // A second pass finds every node holding it: nothing is copied again.
    logs_.clear();
    synchronize(key, KeyCacheOperation::SetAttribute);
    EXPECT_EQ(logs_.count(level::trace, "Replicating to 0 connections"), 1u);
    EXPECT_EQ(cluster_->key_cache(2).key_cache_additions().back(), (sim::KeyCacheAddition{0x15, h, {1, 2, 3}}));
}

TEST_F(KeyReplicationTest, ARefusedCopyNamesItsHostAndThatNodeIsLeftOut) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    const auto key = key_made_on_node_0();
    const std::uint64_t h = key.handle();
    synchronize(key);
    const std::string refused = fmt::format("Masked key {} could not be inserted into {}. Error: ", h,
                                            members_[2]->display());
    EXPECT_EQ(logs_.count(level::warn, refused), 1u);
    EXPECT_NE(refused.find("127.0.0.3"), std::string::npos);
    EXPECT_FALSE(cluster_->store(2).object(h).has_value());
    EXPECT_THAT(cluster_->key_cache(2).key_cache_additions(), IsEmpty());
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_THAT(cluster_->key_cache(i).key_cache_additions(), ElementsAre(sim::KeyCacheAddition{0x17, h, {1, 2}}));
    }
    EXPECT_THAT(nodes_of(key), ElementsAre(1u, 2u));
}

// The cache's refusal is reported, yet the node holds the key and is recorded.
TEST_F(KeyReplicationTest, ARefusedCacheAdditionIsReportedAndTheNodeStillRecorded) {
    ASSERT_NO_FATAL_FAILURE(start());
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
    const std::size_t before = requests_everywhere();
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
    ASSERT_TRUE(cluster_->hsm(1).wait_until([&] { return cluster_->key_cache(1).op_done_notices() == 1; }));
    const auto tracker = table_entry(kSessionKeyHandle);
    ASSERT_NE(tracker, nullptr);

    const auto second = session::create_ephemeral_key(kSessionKeyHandle, members_[1], std::nullopt);
    synchronize(second);
    ASSERT_TRUE(cluster_->hsm(1).wait_until([&] { return cluster_->key_cache(1).op_done_notices() == 2; }));
    EXPECT_EQ(table_entry(kSessionKeyHandle), tracker) << "one tracker per handle";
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
    sim::SimObject object{.handle = kSessionKeyHandle, .object_class = sim::kClassSecretKey,
                          .key_type = sim::kKeyTypeAes};
    (void)cluster_->store(1).restore(std::move(object), nullptr, sim::Bytes(16, 0x11));
    const auto key = session::create_ephemeral_key(kSessionKeyHandle, members_[1], std::nullopt);
    synchronize(key);
    ASSERT_NE(table_entry(kSessionKeyHandle), nullptr);

    rt_.run(connection::cleanup_hsm_connection_state(*members_[1], provider_->state_updater()),
            sim::testing::kSessionLongWait);
    EXPECT_EQ(logs_.count(level::trace, "Cleaning up ephemeral keys for session Session id: "), 1u);
    EXPECT_EQ(table_entry(kSessionKeyHandle), nullptr);
    EXPECT_THAT(session_->internal().ephemeral_key_tracker.keys, IsEmpty());
    EXPECT_EQ(rt_.run((*key.ephemeral())->connection()), nullptr);

    const std::size_t before = requests_everywhere();
    auto read = rt_.run(session::get_attributes(session_->internal(), key, {core::AttributeTag::Label}),
                        sim::testing::kSessionLongWait);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().debug(), "GetObjectAttributes(KeyUsage(KeyHandleInvalid))");
    EXPECT_EQ(requests_everywhere(), before) << "no HSM is asked for it";
}

}  // namespace key_replication_test
}  // namespace velmora::integration
