// Writing attributes through a session against two simulated HSMs: a session key made
// persistent (moved on its HSM, copied to the other, both server key caches told, the key
// object replaced), then written on both holders; persisting that reaches one HSM only, or
// with the other stopped; Token false as an ordinary write; a holder out of reach; a write
// that only one holder takes; the HSM's read-only refusal; and writes by key reference
// under a quorum approval.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/attribute_encoding.hpp"
#include "quorum_approver.hpp"
#include "session/availability/key_replication.hpp"
#include "session/keys/get_all_attributes.hpp"
#include "session/keys/get_attributes.hpp"
#include "session/keys/key_errors.hpp"
#include "session/keys/persist_key.hpp"
#include "session/keys/set_attribute.hpp"
#include "session/records/hsm_key.hpp"
#include "sim/handler_wire.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace session_attribute_write_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using core::Attribute;
using session::kPersistKeyLogTarget;
using session::kSetAttributeLogTarget;
using T = core::AttributeTag;

// Each test plants keys directly in the simulated stores with put_key, builds a matching key
// object, writes through the session, and then checks the result, the stores, the server key
// caches and the exact log lines. SetUp must run first: it starts the two-node session, logs the
// approver in and clears the log, so that whole-list log comparisons see just the test's own
// lines. Tests that loop over a table rebuild the cluster between rows, because stores, installed
// handlers and logs would otherwise carry over. The key object is shared state as well, since
// persisting replaces it in the caller's hands.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// In decimal this is 131333, the form in which the log lines print it.
constexpr std::uint64_t kSessionHandle = 0x20105;
// This is the handle expected after persisting kSessionHandle: 0x20105 without its 0x20000 bit, or
// 261 in decimal.
constexpr std::uint64_t kPersistedHandle = 0x105;
constexpr std::uint64_t kPersistentHandle = 262163;  // 0x00040013
// The key caches record this opcode with each addition, and the tests compare it.
constexpr std::uint16_t kPersistOpcode = 0x15;
// The quorum test intercepts this opcode on one HSM to make token deletion fail.
constexpr std::uint16_t kDeleteTokensOpcode = 0xDE;
// The same number is used to issue the quorum tokens and to look up the session's approval record,
// so the two must agree.
constexpr std::uint32_t kManageKey = 6;

// Connection lookups give up at once: a stopped node is not waited for.
provider::ProviderHooks write_hooks() {
    auto hooks = sim::testing::quick_session_hooks();
    hooks.lookup_delay = 0ms;
    return hooks;
}

Attribute label(std::string text) { return Attribute::of<T::Label>(std::move(text)); }

class SessionAttributeWriteTest : public sim::testing::SimSessionSuite {
protected:
    void SetUp() override {
        SimClusterSuite::SetUp();
        // A fatal failure inside start_session ends SetUp here instead of going on to log in
        // without a session.
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}, write_hooks()));
        // The approver is the logged-in user: an approval needs one by name.
        log_in(codec::UserType::QX_CRYPTO_USER, approver_.name());
        // Lines logged by the start and the login are dropped; matchers such as ElementsAre and
        // IsEmpty would otherwise count them.
        logs_.clear();
    }

    // An AES key under `handle` in the store of `node`.
    void put_key(std::size_t node, std::uint64_t handle, sim::Attributes attributes = {}) {
        // The object goes straight into the store, past the session, so planting it adds no
        // session write and no key cache entry.
        sim::SimObject object{.handle = handle, .object_class = sim::kClassSecretKey, .key_type = sim::kKeyTypeAes,
                              .attributes = std::move(attributes)};
        // try_emplace keeps a Token value given by the caller and fills in 0 only when there is
        // none.
        object.attributes.try_emplace(sim::attr::kToken, std::uint64_t{0});
        (void)cluster_->store(node).restore(std::move(object), nullptr, sim::Bytes(16, 0x11));
    }
    session::HsmKey session_key(std::uint64_t handle, std::size_t node) {
        // The key is bound to one member's connection, so the node must be the one whose store
        // holds the handle.
        return session::create_ephemeral_key(handle, members_[node], std::nullopt);
    }
    session::HsmKey persistent_key(std::uint64_t handle) {
        auto key = std::make_shared<session::PersistentHsmKey>();
        key->hsm_handle = session::handle_to_bytes(handle);
        // Both nodes are named as holders whatever the stores contain. RefusedWrites uses this to
        // address an HSM that does not have the key.
        for (std::size_t node = 0; node < 2; ++node) key->available_nodes.insert(cluster_->node_id(node));
        return session::HsmKey(key);
    }
    // The key is taken by reference because a write of Token true replaces it with a persistent
    // key that the caller then sees.
    std::expected<void, session::SetAttributeError> write(session::HsmKey& key, Attribute attribute) {
        return rt_.run(session::set_attribute(*session_, key, std::move(attribute)), kLongWait);
    }
    // A missing object and a missing attribute both give nullopt, so an empty result alone does
    // not say which one is absent.
    std::optional<sim::AttrValue> stored(std::size_t node, std::uint64_t handle, std::uint32_t type) {
        auto object = cluster_->store(node).object(handle);
        if (!object) return std::nullopt;
        auto it = object->attributes.find(type);
        if (it == object->attributes.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::string> lines(std::string_view target, spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (const auto& r : logs_.records()) {
            // The level must match exactly: asking for warnings leaves errors out. Messages keep
            // the order in which they were logged.
            if (r.target == target && r.level == level) out.push_back(r.message);
        }
        return out;
    }
    // Persisted with one holder: a success whose warning names the replication count.
    void expect_persistent_on_the_first_node_only(const session::HsmKey& key) {
        // A fatal failure here leaves this helper but not the test that called it.
        ASSERT_NE(key.persistent(), nullptr);
        EXPECT_EQ((*key.persistent())->available_nodes.snapshot(), std::vector<std::uint32_t>{cluster_->node_id(0)});
        // ElementsAre requires this to be the only warning of the persist target, so a second one
        // fails the test too.
        EXPECT_THAT(lines(kPersistKeyLogTarget, spdlog::level::warn),
                    ElementsAre("KS000: Key(" + key.debug() +
                                ") is not synchronized to enough HSMs in the cluster. Replication count: 1"));
    }
    // This is the host:port form in which the log lines name a connection.
    std::string address(std::size_t node) const { return fmt::format("{}:{}", cluster_->host(node), cluster_->port()); }
    // The order is part of the comparison, since both available_nodes snapshots and key cache
    // additions are matched against this vector.
    std::vector<std::uint32_t> both_nodes() const { return {cluster_->node_id(0), cluster_->node_id(1)}; }

    // The approver belongs to the fixture and outlives a TearDown and SetUp inside a test, so each
    // fresh cluster has to be given its user again.
    quorum_approver::QuorumApprover approver_{"approver1"};
};

TEST_F(SessionAttributeWriteTest, TokenTrueMakesTheSessionKeyPersistentOnBothHsmsThenBothTakeALabel) {
    // The second store starts without the key, so a copy found there later must come from
    // replication.
    put_key(0, kSessionHandle);
    auto key = session_key(kSessionHandle, 0);

    // Writing Token true to a session key persists it rather than setting one attribute in place.
    auto persisted = write(key, Attribute::of<T::Token>(true));
    ASSERT_TRUE(persisted.has_value()) << persisted.error().display();
    ASSERT_NE(key.persistent(), nullptr) << "the caller's key object is the persistent key";
    EXPECT_EQ(key.handle(), kPersistedHandle);
    EXPECT_EQ((*key.persistent())->available_nodes.snapshot(), both_nodes());
    // The persistent record carries a masked object, the form in which the other HSM is offered
    // the key.
    EXPECT_TRUE((*key.persistent())->masked_object.has_value());
    EXPECT_FALSE(cluster_->store(0).object(kSessionHandle).has_value()) << "moved off the session handle";
    for (std::size_t node = 0; node < 2; ++node) {
        SCOPED_TRACE(node);
        EXPECT_EQ(stored(node, kPersistedHandle, sim::attr::kToken), sim::AttrValue(std::uint64_t{1}));
        // Each cache is told exactly once, under the persisted handle, and both entries list both
        // holders rather than just the cache's own node.
        EXPECT_THAT(cluster_->key_cache(node).key_cache_additions(),
                    ElementsAre(sim::KeyCacheAddition{kPersistOpcode, kPersistedHandle, both_nodes()}));
    }
    // The line gives the new handle in both notations: 0x105 = 256 + 5 = 261.
    EXPECT_THAT(lines(kPersistKeyLogTarget, spdlog::level::info),
                ElementsAre("Key is persistent on the HSM with handle: 261(0x00000105)"));
    EXPECT_THAT(lines(kPersistKeyLogTarget, spdlog::level::debug),
                ::testing::Contains("Key handle on HSM is 131333(0x00020105)"));
    EXPECT_THAT(lines(kPersistKeyLogTarget, spdlog::level::warn), IsEmpty());
    // Other trace lines may appear as well. The counts are one target besides the source, then two
    // connections in all once the copy is made.
    EXPECT_THAT(lines(session::kKeyReplicationLogTarget, spdlog::level::trace),
                ::testing::IsSupersetOf({"Replicating to 1 connections", "Available in 2 connections"}));

    // The same key object is used again, now persistent, so this write goes to both holders.
    auto renamed = write(key, label("renamed"));
    ASSERT_TRUE(renamed.has_value()) << renamed.error().display();
    const auto first = stored(0, kPersistedHandle, sim::attr::kLabel);
    // Without this check two missing labels would compare equal below.
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(stored(1, kPersistedHandle, sim::attr::kLabel), first) << "both holders agree";
    const auto& bytes = std::get<sim::Bytes>(*first);
    // Seven is the length of "renamed"; bytes after it in the stored value are not compared.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 7), "renamed");
    // A holder left out of the write would show here as a "written on 1 of 2 HSMs" warning.
    EXPECT_THAT(lines(kSetAttributeLogTarget, spdlog::level::warn), IsEmpty());
}

// Callers above the session reach these operations through its interface only.
TEST_F(SessionAttributeWriteTest, TheSessionInterfacePersistsWritesAndReads) {
    put_key(0, kSessionHandle);
    auto key = session_key(kSessionHandle, 0);
    // Calls go through a reference to the interface type, so they compile only if the interface
    // itself offers them.
    session::ProviderSession& api = *session_;

    auto persisted = rt_.run(api.persist_key(key), kLongWait);
    ASSERT_TRUE(persisted.has_value()) << persisted.error().display();
    // persist_key has the same effect on the caller's key as a Token write: the object now carries
    // the persistent handle, and the calls below depend on it.
    EXPECT_EQ(key.handle(), kPersistedHandle);
    auto written = rt_.run(api.set_attribute(key, label("via the interface")), kLongWait);
    ASSERT_TRUE(written.has_value()) << written.error().display();

    // The builder is made after persisting, so it queries the new handle and not the one the key
    // was moved from.
    auto query = api.get_attributes_builder(key);
    query.add_attribute(codec::empty_attribute(T::Label));
    auto read = rt_.run(std::move(query).execute(), kLongWait);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    ASSERT_EQ(read->size(), 1u);
    ASSERT_TRUE(read->front().result.has_value());
    // Comparing debug forms checks the decoded label without depending on how the store lays out
    // its bytes.
    EXPECT_EQ(read->front().result->debug(), label("via the interface").debug());

    auto merged = rt_.run(api.get_all_attributes(key), kLongWait);
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    const auto merged_label = std::find_if(merged->begin(), merged->end(),
                                           [](const session::AttributeConsistency& a) { return a.entry.tag == T::Label; });
    // The iterator is dereferenced next, so a missing label has to end the test here.
    ASSERT_NE(merged_label, merged->end());
    EXPECT_EQ(merged_label->mark, session::Consistency::Consistent) << "both holders took the write";
    auto one = rt_.run(api.get_all_attributes_from_one_hsm(key), kLongWait);
    ASSERT_TRUE(one.has_value()) << one.error().display();
    EXPECT_TRUE(std::any_of(one->begin(), one->end(), [](const Attribute& a) { return a.tag() == T::Label; }));

    // The builders are created but not executed; the check covers just the key type each one
    // starts with.
    EXPECT_EQ(api.ec_key_pair_builder(std::nullopt).key_type(), core::KeyType::Ec);
    EXPECT_EQ(api.rsa_key_pair_builder(std::nullopt).key_type(), core::KeyType::Rsa);
}

TEST_F(SessionAttributeWriteTest, PersistingThatReachesOneHsmOnlySucceedsWithAWarning) {
    put_key(0, kSessionHandle);
    // The second HSM will not take the key's masked object.
    for (std::uint16_t opcode : {0xF1, 0x82}) {
        // The handler is installed on the second HSM alone and before the write. Both opcodes are
        // refused, so neither request can bring the key across.
        cluster_->hsm(1).on(sim::handler_wire::kMsgLibrary, opcode, [](const sim::SimRequest&) {
            return std::optional<sim::SimReply>(sim::handler_wire::failure(sim::kStatusFunctionFailed));
        });
    }
    auto key = session_key(kSessionHandle, 0);

    // One holder is enough for success here, because the cluster options leave the availability
    // check off.
    auto persisted = write(key, Attribute::of<T::Token>(true));
    ASSERT_TRUE(persisted.has_value()) << persisted.error().display();
    expect_persistent_on_the_first_node_only(key);
    EXPECT_THAT(lines(kPersistKeyLogTarget, spdlog::level::err), IsEmpty());
    EXPECT_FALSE(cluster_->store(1).object(kPersistedHandle).has_value());
    // An HSM that did not receive the key must not have its cache told about it.
    EXPECT_THAT(cluster_->key_cache(1).key_cache_additions(), IsEmpty());
    // The first cache's entry lists a single holder, in contrast to the two listed after full
    // replication.
    EXPECT_THAT(cluster_->key_cache(0).key_cache_additions(),
                ElementsAre(sim::KeyCacheAddition{kPersistOpcode, kPersistedHandle, {cluster_->node_id(0)}}));
}

// A key persisted on one HSM only fails when the cluster checks a new key's availability,
// as a created key does: Provider(FunctionFailed) and the KS000 ERROR; without the check the
// same is a success with the warning. Either way the caller holds the persistent key.
TEST_F(SessionAttributeWriteTest, PersistingThatReachesOneHsmOnlyFollowsTheAvailabilityCheck) {
    // The two rows differ in the cluster options alone; the HSM failure is the same in both.
    const struct {
        const char* name;
        std::string cluster_options;
        bool fails;
    } cases[] = {
        {"the check off", "", false},
        {"the check on", R"({"check_key_availability_at_creation": true})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's SetUp has already started a cluster without options, so even the first row
        // must tear it down.
        TearDown();
        // The base SetUp is called directly because the fixture's own would start the session
        // without this row's options. No user is logged in for these rows.
        SimClusterSuite::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}, write_hooks(), c.cluster_options));
        // This repeats the clearing that the fixture's SetUp would have done, so each row's log
        // checks start from nothing.
        logs_.clear();
        put_key(0, kSessionHandle);
        // The second HSM will not take the key's masked object.
        for (std::uint16_t opcode : {0xF1, 0x82}) {
            cluster_->hsm(1).on(sim::handler_wire::kMsgLibrary, opcode, [](const sim::SimRequest&) {
                return std::optional<sim::SimReply>(sim::handler_wire::failure(sim::kStatusFunctionFailed));
            });
        }
        auto key = session_key(kSessionHandle, 0);

        // The key is persisted by a direct call instead of a Token write, so the error examined
        // below is the one persist_key itself returns.
        auto persisted = rt_.run(session::persist_key(*session_, key), kLongWait);
        // These four checks come before the rows part ways, because they hold for the failure as
        // well: the key has already moved on the first HSM, and the caller must hold its new
        // handle rather than one that is gone.
        ASSERT_NE(key.persistent(), nullptr) << "the caller holds the persistent key";
        EXPECT_EQ(key.handle(), kPersistedHandle);
        EXPECT_EQ((*key.persistent())->available_nodes.snapshot(), std::vector<std::uint32_t>{cluster_->node_id(0)});
        EXPECT_EQ(stored(0, kPersistedHandle, sim::attr::kToken), sim::AttrValue(std::uint64_t{1}));
        if (!c.fails) {
            ASSERT_TRUE(persisted.has_value()) << persisted.error().display();
            expect_persistent_on_the_first_node_only(key);
            EXPECT_THAT(lines(kPersistKeyLogTarget, spdlog::level::err), IsEmpty());
            continue;
        }
        ASSERT_FALSE(persisted.has_value());
        EXPECT_EQ(test_support::error_shape<core::ProviderError>(persisted.error()), "Provider/FunctionFailed");
        // The error line has no replication count, unlike the warning of the other row.
        EXPECT_THAT(lines(kPersistKeyLogTarget, spdlog::level::err),
                    ElementsAre("KS000: Key(" + key.debug() + ") is not synchronized to enough HSMs in the cluster."));
        // A short replication is reported once, either as an error or as a warning, not both.
        EXPECT_THAT(lines(kPersistKeyLogTarget, spdlog::level::warn), IsEmpty());
    }
}

TEST_F(SessionAttributeWriteTest, PersistingWithTheOtherHsmStoppedSucceedsWithAWarning) {
    put_key(0, kSessionHandle);
    // The HSM is stopped and its connection closed before the write, so persisting finds no second
    // connection to copy to. This differs from the tests above, where the second HSM answers but
    // refuses.
    cluster_->stop(1);
    rt_.run(members_[1]->disconnect());
    auto key = session_key(kSessionHandle, 0);

    auto persisted = write(key, Attribute::of<T::Token>(true));
    ASSERT_TRUE(persisted.has_value()) << persisted.error().display();
    expect_persistent_on_the_first_node_only(key);
}

TEST_F(SessionAttributeWriteTest, TokenFalseIsAnOrdinaryWriteOnTheSessionKeysHsm) {
    // Token is planted as 1 so that the change to 0 can be seen; put_key's default is already 0
    // and would hide a write that did nothing.
    put_key(1, kSessionHandle, {{sim::attr::kToken, std::uint64_t{1}}});
    // The second node is used, which shows that the write follows the key's own connection and not
    // the first one in the cluster.
    auto key = session_key(kSessionHandle, 1);
    auto written = write(key, Attribute::of<T::Token>(false));
    ASSERT_TRUE(written.has_value()) << written.error().display();
    EXPECT_NE(key.ephemeral(), nullptr) << "still a session key";
    EXPECT_EQ(stored(1, kSessionHandle, sim::attr::kToken), sim::AttrValue(std::uint64_t{0}));
    EXPECT_THAT(lines(kPersistKeyLogTarget, spdlog::level::debug), IsEmpty()) << "nothing persisted";
    // The full list of four lines proves a single request on a single connection, the one to the
    // second HSM.
    EXPECT_THAT(lines(kSetAttributeLogTarget, spdlog::level::trace),
                ElementsAre("Setting attributes for key handle 131333",
                            "Generating a set attribute request packet for connection " + address(1),
                            "Sending set attribute request over e2e", "Processing set attribute response"));
}

TEST_F(SessionAttributeWriteTest, AHolderThatIsNotConnectedIsNamedInAWarning) {
    // Both connected holders have the key, so the third node added below is the only one that
    // cannot be written.
    for (std::size_t node = 0; node < 2; ++node) put_key(node, kPersistentHandle);
    auto key = persistent_key(kPersistentHandle);
    (*key.persistent())->available_nodes.insert(cluster_->node_id(1) + 10);  // a node no connection reaches
    auto written = write(key, label("renamed"));
    // An unreachable holder does not fail the write, whereas a reachable holder that refuses it
    // does, as the first row of RefusedWrites shows.
    ASSERT_TRUE(written.has_value()) << written.error().display();
    for (std::size_t node = 0; node < 2; ++node) {
        EXPECT_TRUE(stored(node, kPersistentHandle, sim::attr::kLabel).has_value()) << node;
    }
    // The total counts the listed holders, not the connections: two known nodes plus the added one
    // make three.
    EXPECT_THAT(lines(kSetAttributeLogTarget, spdlog::level::warn),
                ElementsAre("Attribute Label of key 262163 written on 2 of 3 HSMs"));
}

TEST_F(SessionAttributeWriteTest, RefusedWrites) {
    // The rows cover a refusal by one HSM, by both, and by the session before anything is sent.
    const struct {
        const char* name;
        std::vector<std::size_t> holders;  // the stores holding the persistent key
        sim::Attributes attributes;
        Attribute attribute;
        std::string display;
        std::vector<std::pair<std::size_t, std::string>> errors;  // ERROR lines: node and text, any order
        std::vector<std::string> warnings;  // WARN lines
        bool first_node_written;
    } cases[] = {
        {"only the first holder takes it",
         {0},
         {},
         label("renamed"),
         "The specified key handle is not valid.",
         {{1, "The specified key handle is not valid."}},
         {"Attribute Label of key 262163 written on 1 of 2 HSMs"},
         true},
        {"the HSMs refuse a label that may not change",
         {0, 1},
         {{sim::attr::kModifiable, std::uint64_t{0}}},
         label("renamed"),
         "Read only attribute (Label) cannot be set",
         {{0, "Read only attribute (Label) cannot be set"}, {1, "Read only attribute (Label) cannot be set"}},
         {},
         false},
        {"an attribute that cannot be written is refused before sending",
         {0, 1},
         {},
         Attribute::of<T::MldsaAlgorithm>(core::MldsaAlgorithm::MlDsa65),
         "Attribute (Unknown) is invalid",
         {},
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row runs on the cluster from the fixture's SetUp; later rows replace it.
        if (&c != &cases[0]) {  // a fresh cluster per row
            TearDown();
            SetUp();
        }
        for (std::size_t node : c.holders) put_key(node, kPersistentHandle, c.attributes);
        // The key names both HSMs even when only one store holds it. In the first row this makes
        // the second HSM answer with an invalid handle.
        auto key = persistent_key(kPersistentHandle);
        auto refused = write(key, c.attribute);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().display(), c.display);
        std::vector<std::string> errors;
        // The text is assembled here and not in the table because the address belongs to the
        // cluster running for this row.
        for (const auto& [node, text] : c.errors) errors.push_back("Received error on connection " + address(node) + ":" + text);
        // Both HSMs are asked, and their answers may be logged in either order.
        EXPECT_THAT(lines(kSetAttributeLogTarget, spdlog::level::err), ::testing::UnorderedElementsAreArray(errors));
        // The count warning belongs to a partial write: the first row reports 1 of 2, while a
        // write that no HSM took logs no warning.
        EXPECT_EQ(lines(kSetAttributeLogTarget, spdlog::level::warn), c.warnings);
        // put_key plants no label in any row, so finding one proves the write arrived. In the
        // first row it stays on the first HSM although the call as a whole failed.
        EXPECT_EQ(stored(0, kPersistentHandle, sim::attr::kLabel).has_value(), c.first_node_written);
        // Only the last row expects no HSM errors, and there the missing "Sending" line shows that
        // the refusal came before any request.
        if (c.errors.empty()) {
            EXPECT_THAT(lines(kSetAttributeLogTarget, spdlog::level::trace),
                        ::testing::Not(::testing::Contains("Sending set attribute request over e2e")));
        }
    }
}

// The approval is made on the HSMs and lives only as long as the write: used up after a
// write, withdrawn (tokens deleted, the session's record gone) after a refused one. A token
// the HSMs keep after a write is a warning: the attribute is written, and the write succeeds.
TEST_F(SessionAttributeWriteTest, WritesByReferenceUnderAQuorumApproval) {
    // A session object needs just one HSM to have it, while a persistent key must be written on
    // both. Hence one holder is a success in the second row and an error in the fourth.
    const struct {
        const char* name;
        std::uint64_t handle;
        std::vector<std::size_t> holders;
        bool delete_fails;                 // the second HSM refuses to delete tokens
        bool signed_approval;              // else no signatures: the approval is refused
        std::optional<std::string> error;  // display; none: written
        std::size_t tokens_left;           // on the two HSMs afterwards
    } cases[] = {
        {"a persistent key on both; the token clean-up fails", kPersistentHandle, {0, 1}, true, true, std::nullopt, 1},
        {"a session object on the second HSM only", kSessionHandle, {1}, false, true, std::nullopt, 0},
        {"a session object nowhere", kSessionHandle, {}, false, true, "The specified key handle is not valid.", 0},
        {"a persistent key on the first HSM only", kPersistentHandle, {0}, false, true,
         "The specified key handle is not valid.", 0},
        {"the approval refused", kPersistentHandle, {0, 1}, false, false, "No token signatures provided", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            TearDown();
            SetUp();
        }
        for (std::size_t node : c.holders) put_key(node, c.handle);
        // Every row has new HSMs, so the approver must be registered on both before tokens are
        // issued in that user's name.
        for (std::size_t node = 0; node < 2; ++node) cluster_->mgmt(node).add_user(approver_.sim_user());
        if (c.delete_fails) {
            // Only the second HSM refuses the deletion, so the first one still clears its token
            // and exactly one remains.
            cluster_->hsm(1).on(sim::handler_wire::kMsgLibrary, kDeleteTokensOpcode, [](const sim::SimRequest&) {
                return std::optional<sim::SimReply>(sim::handler_wire::failure(sim::kStatusFunctionFailed));
            });
        }
        // Tokens are issued on both members for this one handle, so they have to be requested
        // after the row's handle is known and its cluster is running.
        const auto tokens = quorum_approver::issued_tokens(rt_, {members_[0], members_[1]}, kManageKey, c.handle,
                                                           approver_.name());
        // Without signatures the approval is turned down before the write, with "No token
        // signatures provided".
        auto approval = c.signed_approval ? quorum_approver::approval_of(tokens, approver_.sign(tokens))
                                          : quorum_approver::approval_of(tokens);
        // The key is named by its handle bytes alone, so the session gets no list of holders with
        // it.
        const auto reference = session::handle_to_bytes(c.handle);
        auto result = rt_.run(session_->set_attribute_by_reference(std::vector<std::uint8_t>(reference.begin(), reference.end()),
                                                                  label("by-ref"), std::move(approval)),
                              kLongWait);
        // This is checked before the rows split, so it holds after a success, a refused write and
        // a refused approval alike.
        EXPECT_FALSE(session_->internal().approved_quorum_token_tracker.get(kManageKey).has_value())
            << "the approval does not outlive the write";
        // The sum covers both HSMs: 0 + 1 in the first row, where one deletion fails, and 1 + 1 in
        // the last, where the refused approval leaves the issued tokens in place.
        EXPECT_EQ(cluster_->mgmt(0).token_count() + cluster_->mgmt(1).token_count(), c.tokens_left);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().display(), *c.error);
            // No row that expects an error also makes the deletion fail, so the kind must be
            // something other than TokenDeletion here. A failed clean-up by itself shows up as a
            // warning on a successful write.
            EXPECT_EQ(result.error().kind() == session::SetAttributeError::Kind::TokenDeletion, c.delete_fails);
            // Nothing is sent without an approval; a holder that took the write keeps it.
            for (std::size_t node : c.holders) {
                // In the fourth row the first HSM has the label despite the error, as nothing is
                // rolled back; in the last row neither HSM has it.
                EXPECT_EQ(stored(node, c.handle, sim::attr::kLabel).has_value(), c.signed_approval) << node;
            }
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error().display();
        for (std::size_t node : c.holders) EXPECT_TRUE(stored(node, c.handle, sim::attr::kLabel).has_value()) << node;
        const auto warnings = lines(kSetAttributeLogTarget, spdlog::level::warn);
        if (c.delete_fails) {
            ASSERT_EQ(warnings.size(), 1u);
            // Only the start is compared, because the rest of the line is the text of the deletion
            // error.
            EXPECT_THAT(warnings[0], ::testing::StartsWith("Quorum token clean-up after the attribute write failed: "));
        } else {
            EXPECT_THAT(warnings, IsEmpty());
        }
    }
}

}  // namespace session_attribute_write_test
}  // namespace velmora::integration
