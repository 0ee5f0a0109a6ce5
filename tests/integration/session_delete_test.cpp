// Deleting keys through a session against two simulated HSMs: a session key deleted on
// its own HSM and detached, a persistent key tombstoned on every node with both server
// key caches told which nodes took it, the partial and the failed tombstone, a cluster
// without a usable HSM, and a session's keys cleaned up at logout.

#include <array>
#include <map>
#include <mutex>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/config_file.hpp"
#include "connection/connection_login.hpp"
#include "provider/provider_factory.hpp"
#include "session/binding/brelton_session.hpp"
#include "session/lifecycle/lifecycle_errors.hpp"
#include "session/lifecycle/object_deletion.hpp"
#include "session/lifecycle/session_keys.hpp"
#include "session/records/hsm_key.hpp"
#include "sim/client_runtime.hpp"
#include "sim/handler_wire.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/log_capture.hpp"

namespace velmora::integration {
namespace session_delete_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using session::kDeleteObjectLogTarget;

// The limit given to rt_.run for the calls that talk to the simulated HSMs. It bounds a hang; no
// expected result depends on its length.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
constexpr std::uint64_t kPersistentHandle = 262163;  // 0x00040013
// 131329 in decimal. The success line in the log prints both forms, so a new value here needs the
// expected text below changed too. A handle alone does not name one key: one test puts this handle
// on both HSMs.
constexpr std::uint64_t kSessionHandle = 0x20101;

// Connection lookups give up at once: the test of an empty cluster waits for nothing.
provider::ProviderHooks delete_hooks() {
    auto hooks = sim::testing::quick_session_hooks();
    hooks.lookup_delay = 0ms;
    return hooks;
}

// An AES key under `handle` in `store`.
void put_key(sim::ObjectStore& store, std::uint64_t handle) {
    // Sixteen bytes of 0x11 make an AES-128 value. The object goes straight into the simulator's
    // store, so a test still has to build the client's own record for the same handle.
    sim::SimObject object{.handle = handle, .object_class = sim::kClassSecretKey, .key_type = sim::kKeyTypeAes};
    (void)store.restore(std::move(object), nullptr, sim::Bytes(16, 0x11));
}

// The helpers keep two sides apart: put_key changes what a node holds, while tracked_session_key
// and persistent_key build the client's record. A test that skips put_key for a node has a key
// which that HSM does not know.
class SessionDeleteTest : public sim::testing::SimSessionSuite {
protected:
    // Must work again after a TearDown inside one test, which the tombstone table relies on for
    // its later rows.
    void SetUp() override {
        SimClusterSuite::SetUp();
        // Each end-to-end session of a node gets its own handle.
        sim::SimCluster::Options options{.nodes = 2, .configure = [](std::size_t, sim::SimNodeConfig& c) {
                                             // One test tells the cryptographic from the
                                             // management session by handle, and stops at its
                                             // ASSERT_NE if the two are equal.
                                             c.e2e_session_handle_step = 1;
                                         }};
        // A fatal failure inside a helper only returns from that helper. This wrapper also ends
        // SetUp, so the lines after it do not run on a half-built session.
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(options), delete_hooks()));
        // Emptied last, because the tests compare whole lists of log lines and must not see those
        // of the start-up.
        logs_.clear();
    }

    std::expected<void, session::DeleteObjectError> delete_key(const session::HsmKey& key) {
        return rt_.run(session::delete_object(session_->internal(), session_->mode(), key), kLongWait);
    }
    // Binds the record to the member of `node` and enters it in both places the tests look at: the
    // session's tracker and the provider's table of handles. A caller that drops the returned
    // pointer gives up its own hold on the key object, but the handle stays tracked.
    std::shared_ptr<session::EphemeralHsmKey> tracked_session_key(std::uint64_t handle, std::size_t node) {
        auto key = *session::create_ephemeral_key(handle, members_[node], std::nullopt).ephemeral();
        rt_.run(session::track_session_key(session_->internal(), key));
        return key;
    }
    // The record is built with the member of node 0, yet deleting it concerns every node: the
    // tombstone table expects node 1 to be asked as well.
    session::HsmKey persistent_key() {
        return rt_.run(session::create_persistent_key(kPersistentHandle, members_[0], std::nullopt));
    }
    // The provider's table is looked up by handle alone, so two session keys with the same handle
    // on different HSMs answer to the same lookup. The entry has to stay until the last of them is
    // gone.
    bool in_table(std::uint64_t handle) { return provider_->tracked_session_keys().keys.contains(handle); }
    // Matches target and level exactly and keeps the order of capture, which the ElementsAre
    // checks depend on.
    std::vector<std::string> lines(std::string_view target, spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (const auto& r : logs_.records()) {
            if (r.target == target && r.level == level) out.push_back(r.message);
        }
        return out;
    }

};

// The key sits on node 1, not on the first member, so a deletion sent to the first HSM of the pool
// would be refused and fail the test.
TEST_F(SessionDeleteTest, ASessionKeyIsDeletedOnItsOwnHsmAndDetached) {
    put_key(cluster_->store(1), kSessionHandle);
    auto key = tracked_session_key(kSessionHandle, 1);
    auto deleted = delete_key(key);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().display();
    EXPECT_FALSE(cluster_->store(1).object(kSessionHandle).has_value());
    EXPECT_EQ(rt_.run(key->connection()), nullptr) << "detached";
    EXPECT_FALSE(in_table(kSessionHandle));
    EXPECT_THAT(session_->internal().ephemeral_key_tracker.keys, IsEmpty());
    EXPECT_THAT(lines(kDeleteObjectLogTarget, spdlog::level::info),
                ElementsAre("Successfully deleted key handle on the HSM: 131329(0x00020101)"));
}

// Two session keys may share a handle on different HSMs: deleting one leaves the other
// tracked, so the logout clean-up still deletes it on its own HSM.
TEST_F(SessionDeleteTest, DeletingASessionKeyLeavesTheSameHandleOfAnotherHsmTracked) {
    put_key(cluster_->store(0), kSessionHandle);
    put_key(cluster_->store(1), kSessionHandle);
    auto first = tracked_session_key(kSessionHandle, 0);
    (void)tracked_session_key(kSessionHandle, 1);

    auto deleted = delete_key(first);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().display();
    EXPECT_FALSE(cluster_->store(0).object(kSessionHandle).has_value());
    EXPECT_TRUE(cluster_->store(1).object(kSessionHandle).has_value());
    const auto& tracked = session_->internal().ephemeral_key_tracker.keys;
    // Fatal, because the next lines read tracked[0]. The entry left must differ from the deleted
    // one by its HSM, since the handles are equal.
    ASSERT_EQ(tracked.size(), 1u);
    EXPECT_EQ(tracked[0].handle, kSessionHandle);
    EXPECT_EQ(tracked[0].hsm, members_[1]->hsm_info());
    EXPECT_TRUE(in_table(kSessionHandle)) << "the other key still uses the handle";

    // Runs only the key clean-up of a logout; this test sends no logout to the nodes.
    rt_.run(session::delete_session_keys(session_), kLongWait);
    EXPECT_FALSE(cluster_->store(1).object(kSessionHandle).has_value()) << "deleted at logout";
    EXPECT_FALSE(in_table(kSessionHandle));
    EXPECT_THAT(session_->internal().ephemeral_key_tracker.keys, IsEmpty());
}

// No put_key here, so node 0 refuses the handle. A refused deletion must change nothing on the
// client: the key keeps its connection and its table entry, and no success line is logged.
TEST_F(SessionDeleteTest, ASessionKeyTheHsmDoesNotKnowStaysBound) {
    auto key = tracked_session_key(kSessionHandle, 0);
    auto refused = delete_key(key);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().debug(), "KeyUsage(KeyHandleInvalid)");
    EXPECT_EQ(rt_.run(key->connection()), members_[0]);
    EXPECT_TRUE(in_table(kSessionHandle));
    EXPECT_THAT(lines(kDeleteObjectLogTarget, spdlog::level::info), IsEmpty());
}

TEST_F(SessionDeleteTest, PersistentKeyTombstones) {
    const struct {
        const char* name;
        std::vector<std::size_t> holders;  // the nodes whose store has the key
        std::optional<std::string> error;  // debug form; none: deleted
        // Indexed by node: what each node's key cache is told. The inner lists name the nodes that
        // took the tombstone, counted from 1, so node 0 appears as 1 and node 1 as 2. With node 0
        // as the only holder, its cache gets {handle, {1}} and the cache of node 1 gets nothing.
        std::array<std::vector<sim::KeyCacheTombstone>, 2> caches;
        bool partial;  // the WARN naming node 1
    } cases[] = {
        {"held by both nodes",
         {0, 1},
         std::nullopt,
         {{{{kPersistentHandle, {1, 2}}}, {{kPersistentHandle, {1, 2}}}}},
         false},
        {"held by node 0 only",
         {0},
         std::nullopt,
         {{{{kPersistentHandle, {1}}}, {}}},
         true},
        {"held by neither", {}, "KeyUsage(KeyHandleInvalid)", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row uses the cluster that SetUp made before the test body; comparing addresses
        // finds that row without a counter.
        if (&c != &cases[0]) {  // a fresh cluster and provider per row
            TearDown();
            SetUp();
        }
        // A signal is also registered under the handle, so that each row can show its fate: a
        // deletion that succeeds on at least one node drops it, a failed one leaves it.
        for (std::size_t node : c.holders) put_key(cluster_->store(node), kPersistentHandle);
        (void)provider_->mitigation_trackers()->insert_signal(kPersistentHandle, 1, std::make_shared<connection::MitigationSignal>());

        auto result = delete_key(persistent_key());
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().debug(), *c.error);
            EXPECT_NE(provider_->mitigation_trackers()->find(kPersistentHandle), nullptr) << "mitigations kept";
            EXPECT_THAT(lines(kDeleteObjectLogTarget, spdlog::level::info), IsEmpty());
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(provider_->mitigation_trackers()->find(kPersistentHandle), nullptr) << "mitigations forgotten";
            EXPECT_THAT(lines(kDeleteObjectLogTarget, spdlog::level::info),
                        ElementsAre("Successfully deleted key handle on the HSM: 262163(0x00040013)"));
        }
        // The key is absent from both stores in every row, either deleted or not there to begin
        // with. The caches are what tells the rows apart.
        for (std::size_t node = 0; node < 2; ++node) {
            EXPECT_FALSE(cluster_->store(node).object(kPersistentHandle).has_value()) << node;
            EXPECT_EQ(cluster_->key_cache(node).key_cache_tombstones(), c.caches[node]) << node;
        }
        std::vector<std::string> warnings;
        // The address is read from the cluster because it is not a constant. In the other rows the
        // list stays empty, so the comparison below also proves that no warning was logged.
        if (c.partial) {
            warnings.push_back(fmt::format("Key handle 262163 was tombstoned on 1 of 2 HSMs; the tombstone failed on {}:{}",
                                           cluster_->host(1), cluster_->port()));
        }
        EXPECT_EQ(lines(kDeleteObjectLogTarget, spdlog::level::warn), warnings);
    }
}

TEST_F(SessionDeleteTest, DeleteGoesOnTheCryptographicSessionAndTombstoneOnTheManagementOne) {
    // The handlers hold this by shared_ptr since they live in cluster_, which outlasts the locals
    // of the test body. The mutex covers the map between the handlers and the test.
    struct Seen {
        std::mutex mutex;
        std::map<std::uint16_t, std::uint32_t> session_by_opcode;
    };
    auto seen = std::make_shared<Seen>();
    constexpr std::uint16_t kDelete = 0x11;
    constexpr std::uint16_t kTombstone = 0x2D;
    for (std::uint16_t opcode : {kDelete, kTombstone}) {
        // Replaces node 0's answer for both opcodes with a plain success, so its store is not
        // consulted. That is why neither key is put there.
        cluster_->hsm(0).on(sim::handler_wire::kMsgLibrary, opcode, [seen](const sim::SimRequest& r) {
            std::lock_guard lock(seen->mutex);
            seen->session_by_opcode[r.header.opcode] = r.header.session_handle;
            return std::optional<sim::SimReply>(sim::SimReply::ok(sim::handler_wire::response_header(0)));
        });
    }
    // Node 1 has no such handler and looks in its store, so it needs the real object to take the
    // tombstone.
    put_key(cluster_->store(1), kPersistentHandle);
    ASSERT_TRUE(delete_key(tracked_session_key(kSessionHandle, 0)).has_value());
    ASSERT_TRUE(delete_key(persistent_key()).has_value());

    const auto cryptographic = members_[0]->get_session_handle();
    const auto management = members_[0]->get_management_session_handle();
    ASSERT_TRUE(cryptographic.has_value() && management.has_value());
    // With equal handles the map comparison below could not tell which connection carried a
    // request.
    ASSERT_NE(*cryptographic, *management) << "two connections per HSM";
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->session_by_opcode, (std::map<std::uint16_t, std::uint32_t>{{kDelete, *cryptographic},
                                                                               {kTombstone, *management}}));
}

TEST_F(SessionDeleteTest, NoUsableHsmIsDisconnected) {
    for (std::size_t node = 0; node < 2; ++node) {
        // Stopping the node ends the listening side, and disconnect then puts the client's member
        // in a known state, so the test need not wait for the loss to be noticed.
        cluster_->stop(node);
        rt_.run(members_[node]->disconnect());
    }
    auto failed = delete_key(persistent_key());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().debug(), "Device(Disconnected)");
    EXPECT_THAT(lines(kDeleteObjectLogTarget, spdlog::level::trace), IsEmpty()) << "nothing tombstoned";
}

// Covers a key whose object is still held, two whose objects the test has let go and one that its
// HSM refuses. The refusal must not stop the keys after it.
TEST_F(SessionDeleteTest, LogoutCleanUpDeletesEveryKeyAndForgetsEveryHandle) {
    put_key(cluster_->store(0), 0x20101);
    put_key(cluster_->store(1), 0x20102);
    put_key(cluster_->store(1), 0x20104);
    // The only key object the test holds on to, so that its detachment can be checked at the end.
    auto kept = tracked_session_key(0x20101, 0);
    (void)tracked_session_key(0x20102, 1);
    (void)tracked_session_key(0x20103, 0);  // unknown to node 0: refused
    (void)tracked_session_key(0x20104, 1);  // its object already released: deleted by handle

    rt_.run(session::delete_session_keys(session_), kLongWait);
    const auto target = connection::kAuthenticationLogTarget;
    EXPECT_THAT(lines(target, spdlog::level::info),
                ElementsAre("Could not clean up ephemeral key from HSM. Reason: The specified key handle is not valid."));
    EXPECT_THAT(lines(target, spdlog::level::warn), IsEmpty());
    // The refused 0x20103 is forgotten too. This differs from deleting a single key, where a
    // refusal keeps the entry: after a logout the session has no more use for the handle.
    for (std::uint64_t h : {0x20101u, 0x20102u, 0x20103u, 0x20104u}) EXPECT_FALSE(in_table(h)) << h;
    EXPECT_FALSE(cluster_->store(0).object(0x20101).has_value());
    EXPECT_FALSE(cluster_->store(1).object(0x20102).has_value());
    EXPECT_FALSE(cluster_->store(1).object(0x20104).has_value());
    EXPECT_EQ(rt_.run(kept->connection()), nullptr);
    EXPECT_THAT(session_->internal().ephemeral_key_tracker.keys, IsEmpty());
}

}  // namespace session_delete_test
}  // namespace velmora::integration
