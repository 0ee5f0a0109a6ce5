// Symmetric keys generated through a session on two simulated HSMs: AES of each size,
// Triple-DES and a generic secret as session and as persistent keys, templates refused
// before anything is sent, share users resolved on the generating node, and a key that
// cannot be replicated while the cluster checks availability at creation.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/user_commands.hpp"
#include "session/keys/key_creation.hpp"
#include "session/keys/symmetric_key_generation.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_operation_errors.hpp"
#include "sim/handler_wire.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_matchers.hpp"

namespace velmora::integration {
namespace symmetric_key_generation_test {

using test_support::IsError;

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using core::Attribute;
using core::AttributeTag;

// Generates symmetric keys through a session and checks each outcome against the two simulated
// nodes' object stores, their request counters and the captured log. A test first calls start(),
// which brings up the cluster and logs a crypto user in, then takes a key builder, adds attributes
// to its template and hands it over for generation. Mostly that goes through generate(), which
// blocks until the result is there; the last test spawns the coroutine instead, because it has to
// stop a node while the generation is still waiting. Counts are summed over both nodes, since no
// test picks the node that generates.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

// Only chooses the builder; the key's size is not part of the kind and goes in as a Size
// attribute.
enum class Kind { Aes, Des3, Generic };

class SymmetricKeyGenerationTest : public sim::testing::SimSessionSuite {
protected:
    // Two nodes whose new objects without Token are session objects; `own_masks`: each
    // node masks with a key of its own, so no copy restores on the other.
    void start(bool own_masks = false, bool check_at_creation = false) {
        // own_masks is captured by value because the callback is moved away with the options and
        // must not depend on this function's parameter.
        sim::SimCluster::Options options{.nodes = 2, .configure = [own_masks](std::size_t node, sim::SimNodeConfig& c) {
                                             c.keys.session_objects = true;
                                             // Node 0 gets 32 bytes of 0x40 and node 1 gets 32
                                             // bytes of 0x41. Without own_masks the configured
                                             // default stays, and copies restore on the other
                                             // node.
                                             if (own_masks) c.keys.masking_key = sim::Bytes(32, static_cast<std::uint8_t>(0x40 + node));
                                         }};
        // A fatal failure inside a helper only returns from that helper, so the macro is needed to
        // end start() here too. The tests wrap start() in the same macro for the same reason.
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(options), sim::testing::quick_session_hooks(),
                                              check_at_creation ? R"({"check_key_availability_at_creation": true})" : ""));
        log_in(codec::UserType::QX_CRYPTO_USER);
        // Done last, so that records from start-up and login cannot be counted by errors() or
        // matched by a later log check.
        logs_.clear();
    }
    // The share users reach the AES and generic secret builders only; with Kind::Des3 the argument
    // is not used.
    session::ProviderKeyBuilder builder(Kind kind, std::optional<std::vector<std::string>> users = std::nullopt) {
        switch (kind) {
            case Kind::Aes: return session_->aes_key_builder(std::move(users));
            case Kind::Des3: return session_->triple_des_key_builder();
            // Leaves the switch for the return below it, so every kind returns a builder without a
            // default label.
            case Kind::Generic: break;
        }
        return session_->generic_secret_key_builder(std::move(users));
    }
    // Takes the builder over, so each key needs a new one, and a check on the template has to come
    // before this call.
    std::expected<session::HsmKey, session::KeyCreationError> generate(session::ProviderKeyBuilder b) {
        return rt_.run(session::generate_symmetric_key(std::move(b)), kLongWait);
    }
    // A running total over both nodes. A key counts once, on the node that generated it, and the
    // copy made on the other node does not add to it; a test with several steps compares the value
    // before and after.
    std::size_t generation_requests() { return cluster_->keys(0).generation_requests() + cluster_->keys(1).generation_requests(); }
    // User listings received by both nodes.
    std::size_t listings() {
        std::size_t n = 0;
        for (std::size_t node = 0; node < 2; ++node) {
            for (const auto& h : cluster_->hsm(node).received_headers()) n += h.opcode == codec::kListUsersOpcode ? 1 : 0;
        }
        return n;
    }
    // Keeps records of exactly the error level from exactly this target; a warning, or an error
    // logged elsewhere, does not show up. The messages are copied out, so the result does not
    // change with later logging.
    std::vector<std::string> errors(std::string_view target) const {
        std::vector<std::string> out;
        for (const auto& r : logs_.records()) {
            if (r.target == target && r.level == spdlog::level::err) out.push_back(r.message);
        }
        return out;
    }
};

// Makes ten keys on one cluster: each of the five kinds once as a session key and once as a
// persistent key. The handle of each key is looked up in both stores, which shows where the key
// really is and how long it is.
TEST_F(SymmetricKeyGenerationTest, SessionAndPersistentKeysOfEveryKindAndSize) {
    ASSERT_NO_FATAL_FAILURE(start());
    const struct {
        const char* name;
        Kind kind;
        std::optional<std::uint64_t> size;  // none: the mode's default
        std::size_t length;                 // the key's bytes on the HSM
    } kinds[] = {
        {"AES-128", Kind::Aes, 16, 16},
        {"AES-192", Kind::Aes, 24, 24},
        {"AES-256", Kind::Aes, 32, 32},
        {"Triple-DES without Size", Kind::Des3, std::nullopt, 24},
        {"generic secret", Kind::Generic, 64, 64},
    };
    // Compared as a whole vector with the key's node snapshot further down, so the order counts as
    // well as the ids.
    const std::vector<std::uint32_t> both_nodes = {cluster_->node_id(0), cluster_->node_id(1)};
    for (const auto& k : kinds) {
        for (const bool persistent : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (persistent ? ", persistent" : ", session"));
            auto b = builder(k.kind);
            // The Triple-DES row adds no Size at all, and its key must still come out 24 bytes
            // long.
            if (k.size) {
                // validate_attribute does more than check: an accepted attribute is also stored in
                // the template, which is how the size reaches the generation.
                ASSERT_TRUE(b.attribute_template_builder.validate_attribute(Attribute::of<AttributeTag::Size>(*k.size)));
            }
            if (persistent) {
                ASSERT_TRUE(b.attribute_template_builder.validate_attribute(Attribute::of<AttributeTag::Token>(true)));
            }
            auto key = generate(std::move(b));
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on a result that holds a key.
            ASSERT_TRUE(key.has_value()) << key.error().display();
            const std::uint64_t handle = key->handle();
            const auto on0 = cluster_->store(0).secret_bytes(handle);
            const auto on1 = cluster_->store(1).secret_bytes(handle);
            if (persistent) {
                // An assertion rather than an expectation, because the pointer is dereferenced
                // below to read the available nodes.
                ASSERT_NE(key->persistent(), nullptr);
                EXPECT_FALSE(session::is_session_handle(handle));
                // Must hold before the two values are dereferenced. Equal bytes on both nodes then
                // show that one key was copied, not that two were generated.
                ASSERT_TRUE(on0.has_value() && on1.has_value()) << "replicated to both nodes";
                EXPECT_EQ(on0->size(), k.length);
                EXPECT_EQ(*on0, *on1);
                EXPECT_EQ((*key->persistent())->available_nodes.snapshot(), both_nodes);
            } else {
                ASSERT_NE(key->ephemeral(), nullptr);
                EXPECT_TRUE(session::is_session_handle(handle));
                // Two booleans that differ mean exactly one store knows the handle; which one is
                // left open, so the next line measures whichever copy exists.
                EXPECT_NE(on0.has_value(), on1.has_value()) << "on its own HSM only";
                EXPECT_EQ((on0 ? *on0 : *on1).size(), k.length);
            }
        }
    }
    // Covers all ten generations at once, as the log is not cleared between them.
    EXPECT_THAT(errors(session::kCreateKeyInternalLogTarget), IsEmpty());
}

// Covers two moments of refusal. A wrong attribute is refused by validate_attribute at once, while
// a missing one can only be noticed when the generation looks at the whole template. A case with
// `refused` set takes the first path, the others the second.
TEST_F(SymmetricKeyGenerationTest, InvalidTemplatesAreRefusedBeforeAnythingIsSent) {
    ASSERT_NO_FATAL_FAILURE(start());
    const struct {
        const char* name;
        Kind kind;
        std::vector<Attribute> accepted;
        std::optional<Attribute> refused;
        std::string error;  // the refused attribute's text, or the generation's error (debug form)
    } cases[] = {
        {"a modulus in an AES template", Kind::Aes, {}, Attribute::of<AttributeTag::Modulus>(core::BigEndianUnsignedBigInteger::from_vec({1})),
         "Unsupported attribute"},
        {"an AES size of 20 bytes", Kind::Aes, {}, Attribute::of<AttributeTag::Size>(20),
         "Invalid value for attribute Size. Reason: Invalid key size: 20 bytes. Valid AES key sizes in bytes are [16, 24, "
         "32]"},
        {"a Triple-DES key type in an AES template", Kind::Aes, {}, Attribute::of<AttributeTag::KeyType>(core::KeyType::Des3),
         "Invalid value for attribute KeyType. Reason: Key Type (Des3) is not supported for AES key generation."},
        {"a public key class", Kind::Generic, {}, Attribute::of<AttributeTag::ObjectClass>(core::ObjectClass::PublicKey),
         "Invalid value for attribute ObjectClass. Reason: Object Class (PublicKey) is inconsistent with generating "
         "symmetric key."},
        {"an AES template without Size", Kind::Aes, {Attribute::of<AttributeTag::Token>(true)}, std::nullopt,
         "Attribute(IncompleteTemplate)"},
        {"a generic secret without Size", Kind::Generic, {}, std::nullopt, "Attribute(IncompleteTemplate)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = builder(c.kind);
        for (const auto& a : c.accepted) ASSERT_TRUE(b.attribute_template_builder.validate_attribute(a));
        if (c.refused) {
            auto refused = b.attribute_template_builder.validate_attribute(*c.refused);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().display(), c.error);
            // A refused value must leave no trace in the template, or a later generation from the
            // same builder would use it.
            EXPECT_FALSE(b.attribute_template_builder.attributes_store.contains(c.refused->tag())) << "not stored";
        } else {
            auto key = generate(std::move(b));
            ASSERT_FALSE(key.has_value());
            EXPECT_EQ(key.error().debug(), c.error);
        }
    }
    // Checked once after the loop: a single request from any of the six cases would make the sum
    // non-zero.
    EXPECT_EQ(generation_requests(), 0u);
    EXPECT_EQ(cluster_->store(0).size() + cluster_->store(1).size(), 0u);
}

TEST_F(SymmetricKeyGenerationTest, SessionsThatCannotGenerate) {
    ASSERT_NO_FATAL_FAILURE(start());
    const struct {
        const char* name;
        bool read_write;
        bool closed;
        std::string error;
    } cases[] = {
        {"a closed session", true, true, "Session(SessionHandleInvalid)"},
        {"a read-only session", false, false, "Session(SessionReadOnly)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = rt_.run(session::create_session(provider_, c.read_write));
        auto b = session->aes_key_builder(std::nullopt);
        // The template is complete, so the error that follows can only come from the state of the
        // session.
        ASSERT_TRUE(b.attribute_template_builder.validate_attribute(Attribute::of<AttributeTag::Size>(32)));
        // The builder is made while the session is open and outlives it, so it is the generation
        // that has to find the session gone.
        if (c.closed) session.reset();
        auto key = generate(std::move(b));
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().debug(), c.error);
    }
    EXPECT_EQ(generation_requests(), 0u);
}

// One cluster serves all three cases, so the counters are read before each case and compared as
// differences.
TEST_F(SymmetricKeyGenerationTest, ShareUsersAreResolvedOnTheGeneratingNode) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (std::size_t node = 0; node < 2; ++node) {
        sim::SimUser alice;
        alice.name = "alice";
        // alice has id 3 on node 0 and id 4 on node 1, so an id looked up on one node does not fit
        // the other.
        alice.id = static_cast<std::uint32_t>(3 + node);
        alice.type = 1;
        cluster_->mgmt(node).add_user(std::move(alice));
    }
    const struct {
        const char* name;
        std::optional<std::vector<std::string>> users;
        std::string error;  // debug form; empty: made
        std::size_t requests;
        bool listed;  // the HSMs were asked for their users
    } cases[] = {
        {"no share users: no HSM is asked for its users", std::nullopt, "", 1, false},
        {"a crypto user every node lists", std::vector<std::string>{"alice"}, "", 1, true},
        {"a user no node lists: nothing is generated", std::vector<std::string>{"nobody"},
         "Provider(InternalError(CryptoUserDoesNotExist", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = generation_requests();
        const std::size_t listings_before = listings();
        auto b = builder(Kind::Aes, c.users);
        ASSERT_TRUE(b.attribute_template_builder.validate_attribute(Attribute::of<AttributeTag::Size>(32)));
        auto key = generate(std::move(b));
        if (c.error.empty()) {
            EXPECT_TRUE(key.has_value()) << key.error().display();
        } else {
            ASSERT_FALSE(key.has_value());
            // Only the start of the text is compared; the expected string stops inside the nested
            // error, before its closing brackets.
            EXPECT_THAT(key.error().debug(), StartsWith(c.error));
        }
        EXPECT_EQ(generation_requests() - before, c.requests);
        // Compares only whether a listing arrived, not how many did.
        EXPECT_EQ(listings() > listings_before, c.listed);
    }
}

// Each node masks with its own key, so the copy for the second node cannot be restored there. The
// same failure is then run with the availability check on and off, which decides between an error
// and a key on one node.
TEST_F(SymmetricKeyGenerationTest, AKeyThatCannotBeReplicated) {
    const struct {
        const char* name;
        bool check;
    } cases[] = {
        {"checked at creation: no object is left on any node", true},
        {"not checked: the key on its own HSM is a success", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first round uses the fixture that the framework has already set up. Each later round
        // takes it down and sets it up again, in that order, so start() gets a new cluster with
        // the other setting; the last one is left to the framework's own tear-down.
        if (&c != &cases[0]) {
            TearDown();
            SimClusterSuite::SetUp();
        }
        ASSERT_NO_FATAL_FAILURE(start(true, c.check));
        auto b = builder(Kind::Aes);
        ASSERT_TRUE(b.attribute_template_builder.validate_attribute(Attribute::of<AttributeTag::Size>(32)));
        // Token makes the key persistent; a session key stays on one HSM, and there would be no
        // copy to fail.
        ASSERT_TRUE(b.attribute_template_builder.validate_attribute(Attribute::of<AttributeTag::Token>(true)));
        auto key = generate(std::move(b));
        const auto failures = errors(session::kCreateKeyInternalLogTarget);
        if (!c.check) {
            ASSERT_TRUE(key.has_value()) << key.error().display();
            // Only the generating node is listed, since the copy was not accepted by the other.
            EXPECT_EQ((*key->persistent())->available_nodes.size(), 1u);
            EXPECT_THAT(failures, IsEmpty());
            continue;
        }
        ASSERT_THAT(key, IsError(session::KeyCreationErrorKind::KeyCreation));
        EXPECT_THAT(key.error().display(), HasSubstr("does not meet the availability requirements"));
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_THAT(failures[0], StartsWith("KS000: Unable to synchronize key(Persistent("));
        // Zero means that the key already made on the generating HSM was deleted again, not just
        // that the copy failed.
        EXPECT_EQ(cluster_->store(0).size() + cluster_->store(1).size(), 0u) << "no object on any node";
        // The failed replication does not lead to a second generation.
        EXPECT_EQ(generation_requests(), 1u);
    }
}

// What a generation came to: "ok" or its error's text.
boost::asio::awaitable<std::string> generation_text(session::ProviderKeyBuilder b) {
    // The builder is a by-value parameter, so it lives in the coroutine's frame and stays valid
    // after the spawning statement has ended.
    auto key = co_await session::generate_symmetric_key(std::move(b));
    if (key) co_return std::string("ok");
    co_return key.error().display();
}

// A node lost after it took the replicated key but before it answered may still hold the
// key: the clean-up of the refused key names that HSM at WARN and does not call the key
// deleted, while the connected HSM's copy goes.
TEST_F(SymmetricKeyGenerationTest, ANodeLostAfterTakingTheCopyIsNamedByTheCleanUp) {
    // Masking keys are shared here, so the other node can take the copy, and the lost node is the
    // only reason for the failure.
    ASSERT_NO_FATAL_FAILURE(start(false, true));
    constexpr std::uint16_t kInsertMasked = 0xF1;
    // Set on both nodes because it is not yet known which one generates and which one gets the
    // copy.
    for (std::size_t node = 0; node < 2; ++node) cluster_->hsm(node).hold_answers(sim::handler_wire::kMsgLibrary, kInsertMasked);
    auto b = builder(Kind::Aes);
    ASSERT_TRUE(b.attribute_template_builder.validate_attribute(Attribute::of<AttributeTag::Size>(32)));
    ASSERT_TRUE(b.attribute_template_builder.validate_attribute(Attribute::of<AttributeTag::Token>(true)));
    // Spawned with a future, so this thread can go on and stop a node while the generation waits
    // for the held answer.
    auto generated = boost::asio::co_spawn(rt_.executor(), generation_text(std::move(b)), boost::asio::use_future);
    // The target node can be searched for in the log only once this record has been written.
    ASSERT_TRUE(logs_.wait_for(spdlog::level::trace, "Inserting Masked key "));
    std::optional<std::size_t> lost;
    for (std::size_t node = 0; node < 2; ++node) {
        // The insert record names the member it goes into, which tells the receiving node from the
        // generating one.
        if (logs_.contains(spdlog::level::trace, " into " + members_[node]->display())) lost = node;
    }
    ASSERT_TRUE(lost.has_value());
    auto& hsm = cluster_->hsm(*lost);
    // A held answer shows that the node has carried out the insert. Stopping it earlier could lose
    // the request, and then no copy would be left behind.
    ASSERT_TRUE(hsm.wait_until([&] { return hsm.held_answers() == 1; })) << "the copy was taken";
    cluster_->stop(*lost);

    // Waits for the whole generation, clean-up included, so the stores and the log are final when
    // they are checked below.
    EXPECT_THAT(test_support::wait_get(generated), HasSubstr("does not meet the availability requirements"));
    // 1 - *lost turns index 0 into 1 and 1 into 0, which works for a cluster of two nodes only.
    EXPECT_EQ(cluster_->store(1 - *lost).size(), 0u) << "the connected HSM's copy is gone";
    EXPECT_EQ(cluster_->store(*lost).size(), 1u) << "the lost node kept its copy";
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "may still be held by " + members_[*lost]->display()));
    EXPECT_FALSE(logs_.contains(spdlog::level::info, "Successfully deleted key handle on the HSM"));
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "Please clean up the key manually."));
}

}  // namespace symmetric_key_generation_test
}  // namespace velmora::integration
