// A key's masked object taken through a session from two simulated HSMs: it restores the
// key on either node; copies that disagree are refused by the check of the caller's
// role; and who may extract does not depend on whether the check is skipped.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection/masked_object.hpp"
#include "session/mechanisms/wrap_derive/key_import.hpp"
#include "session/mechanisms/wrap_derive/masked_object_extraction.hpp"
#include "session/records/key_builders.hpp"
#include "sim/handlers_mgmt.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace masked_object_extraction_test {

using core::Attribute;
using T = core::AttributeTag;
using Bytes = std::vector<std::uint8_t>;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// User id of alice, which import_aes makes the owner of the copy on each node. Cases that need a
// different owner on node 1 use kOtherUser, the id of bob.
constexpr std::uint16_t kOwner = 3;
constexpr std::uint16_t kOtherUser = 4;

using ExtractResult = std::expected<std::vector<std::uint8_t>, session::ExtractMaskedObjectError>;

// Reduces a result to one string so that the case tables can hold the expected outcome as plain
// text: "ok" for success, otherwise the error's shape, for example "KeyUsage/KeyNotSynchronized".
std::string extract_shape(const ExtractResult& r) {
    if (r) return "ok";
    return test_support::error_shape<core::AuthenticationError, core::KeyUsageError, core::DeviceError>(r.error());
}

// Adds two users, a key import and the extraction call to the shared session fixture. A test calls
// start() before the other helpers, because they use the cluster and session it sets up.
class MaskedObjectExtractionTest : public sim::testing::SimSessionSuite {
protected:
    // The ASSERT macros here leave only this function, so each test wraps the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well when the setup fails.
    void start() {
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}));
        // Each node is given its own user list, so both users are added to both, with the same
        // ids.
        for (std::size_t node : {0u, 1u}) {
            for (const auto& [name, id] : {std::pair{"alice", kOwner}, std::pair{"bob", kOtherUser}}) {
                sim::SimUser user;
                user.name = name;
                user.id = id;
                user.type = 1;
                cluster_->mgmt(node).add_user(std::move(user));
            }
        }
        log_in(codec::UserType::QX_CRYPTO_USER);
    }
    // A persistent AES key with `value`, imported through the session onto both nodes and
    // owned by the same user there.
    session::HsmKey import_aes(const Bytes& value) {
        auto b = session::new_attribute_template_builder(session_, core::OperationMode::ImportAesKey, std::nullopt);
        EXPECT_TRUE(b.attribute_template_builder.validate_attribute(Attribute::of<T::Value>(core::SecretBytes(value))).has_value());
        // Token set to true is what makes the key persistent; extraction refuses other keys with
        // KeyNotPersistent.
        EXPECT_TRUE(b.attribute_template_builder.validate_attribute(Attribute::of<T::Token>(true)).has_value());
        auto key = rt_.run(session::import_key(std::move(b)), kLongWait);
        EXPECT_TRUE(key.has_value()) << key.error().display();
        // The owner is set explicitly on both nodes, so the copies agree on it before a test
        // spoils one of them.
        for (std::size_t node : {0u, 1u}) EXPECT_TRUE(cluster_->store(node).set_owner(key->handle(), kOwner));
        return *key;
    }
    // With skip_check true the comparison of the copies is left out, but the demands on the
    // caller's role and on a persistent key remain.
    ExtractResult extract(const session::HsmKey& key, bool skip_check) {
        return rt_.run(session::session_extract_masked_object(*session_, key, skip_check), kLongWait);
    }
    // Counts the log lines written when an extraction request is generated. Zero after a refusal
    // shows that it came before that point; the count covers everything since the last
    // logs_.clear().
    std::size_t extraction_requests() const { return logs_.count(spdlog::level::trace, "Generated extract masked key object request"); }
    // The node's copy of the key replaced by one holding `value` under the same handle.
    void replace_value(std::size_t node, std::uint64_t handle, const Bytes& value) {
        auto object = cluster_->store(node).object(handle);
        ASSERT_TRUE(object.has_value());
        ASSERT_TRUE(cluster_->store(node).destroy(handle));
        EXPECT_EQ(cluster_->store(node).restore(*object, nullptr, value), handle);
    }
};

TEST_F(MaskedObjectExtractionTest, TheMaskedObjectRestoresTheKeyOnEitherNode) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes value(32, 0x5E);
    const auto key = import_aes(value);
    const std::uint64_t handle = key.handle();
    // The two roles go through different checks, so copies that agree have to pass both.
    for (const auto role : {codec::UserType::QX_CRYPTO_USER, codec::UserType::QX_CRYPTO_OFFICER}) {
        log_in(role);
        auto masked = extract(key, false);
        ASSERT_TRUE(masked.has_value()) << masked.error().display();
        // Whichever node answered, the object opens on both: each loses the key and gets it back.
        for (std::size_t node : {0u, 1u}) {
            // The copy is destroyed first, so the secret read back below can only come from the
            // masked object.
            ASSERT_TRUE(cluster_->store(node).destroy(handle));
            // The session handle is read from the same member that receives the insertion, not
            // shared between the nodes.
            const auto session_handle = members_[node]->get_session_handle();
            ASSERT_TRUE(session_handle.has_value());
            auto inserted = rt_.run(connection::insert_masked_object(*members_[node], handle, *masked, *session_handle), kLongWait);
            ASSERT_TRUE(inserted.has_value()) << inserted.error()->display();
            EXPECT_EQ(cluster_->store(node).secret_bytes(handle), value) << node;
            // Gives the copy its owner again, so the second role starts with copies that agree, as
            // import_aes left them.
            EXPECT_TRUE(cluster_->store(node).set_owner(handle, kOwner));
        }
    }
}

// Crypto users get KeyNotSynchronized for a differing owner or label and for a missing copy.
// Officers get it for a differing value, but a missing copy gives them KeyVerificationUnavailable,
// because the key hash cannot be fetched.
TEST_F(MaskedObjectExtractionTest, CopiesThatDisagreeAreRefusedByTheCallersCheck) {
    ASSERT_NO_FATAL_FAILURE(start());
    const struct {
        const char* name;
        codec::UserType role;
        std::function<void(sim::ObjectStore&, std::uint64_t)> spoil;  // applied to node 1's copy
        std::string shape;
        const char* line;  // a line the check writes, or nullptr
    } cases[] = {
        {"crypto user, another owner", codec::UserType::QX_CRYPTO_USER,
         [](sim::ObjectStore& s, std::uint64_t h) { s.set_owner(h, kOtherUser); }, "KeyUsage/KeyNotSynchronized", nullptr},
        {"crypto user, another label", codec::UserType::QX_CRYPTO_USER,
         [](sim::ObjectStore& s, std::uint64_t h) { EXPECT_EQ(s.set_attribute(h, sim::attr::kLabel, Bytes{'x'}), 0u); },
         "KeyUsage/KeyNotSynchronized", "info|The following attribute is inconsistent: Label"},
        {"crypto user, key missing", codec::UserType::QX_CRYPTO_USER,
         [](sim::ObjectStore& s, std::uint64_t h) { s.destroy(h); }, "KeyUsage/KeyNotSynchronized", nullptr},
        {"officer, another value", codec::UserType::QX_CRYPTO_OFFICER,
         [](sim::ObjectStore& s, std::uint64_t h) {
             // The object is fetched before the destroy because restore needs it afterwards. The
             // new value is 32 bytes long like the imported one, so the length does not give the
             // difference away.
             auto o = s.object(h);
             s.destroy(h);
             (void)s.restore(*o, nullptr, Bytes(32, 0x11));
         },
         "KeyUsage/KeyNotSynchronized", nullptr},
        {"officer, key missing", codec::UserType::QX_CRYPTO_OFFICER,
         [](sim::ObjectStore& s, std::uint64_t h) { s.destroy(h); }, "KeyVerificationUnavailable",
         "error|Failed to get key hash: "},
    };
    for (const auto& c : cases) {
        // A new key for each case keeps the damage done by one case out of the next.
        const auto key = import_aes(Bytes(32, 0x42));
        c.spoil(cluster_->store(1), key.handle());
        log_in(c.role);
        // Cleared after the import and the login, so the counts below cover the checked extraction
        // alone.
        logs_.clear();
        EXPECT_EQ(extract_shape(extract(key, false)), c.shape) << c.name;
        EXPECT_EQ(extraction_requests(), 0u) << c.name;
        if (c.line != nullptr) {
            const auto lines = logs_.lines();
            // Matches by prefix, since a line may go on with details after the expected text, and
            // demands exactly one such line.
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.line); }), 1)
                << c.name;
        }
        // Skipping the check extracts from the node the load balancer picks, if it holds the key.
        if (cluster_->store(1).object(key.handle())) {
            // Three of the five cases get here. In the two with a missing key the outcome would
            // depend on which node is picked, so they are left out.
            EXPECT_EQ(extract_shape(extract(key, true)), "ok") << c.name;
        }
    }
}

TEST_F(MaskedObjectExtractionTest, OnlyOfficersAndCryptoUsersExtractWhetherCheckedOrNot) {
    ASSERT_NO_FATAL_FAILURE(start());
    // One key serves all roles, since extracting leaves it in place.
    const auto key = import_aes(Bytes(16, 0x07));
    const struct {
        // An empty role stands for nobody logged in, which gives an Authentication error, while a
        // logged-in role that may not extract gives InternalError/UserNotLoggedIn.
        std::optional<codec::UserType> role;
        std::string shape;
    } cases[] = {
        {std::nullopt, "Authentication/UserNotLoggedIn"},
        {codec::UserType::QX_2FA_CRYPTO_USER, "InternalError/UserNotLoggedIn"},
        {codec::UserType::QX_APPLIANCE_USER, "InternalError/UserNotLoggedIn"},
        {codec::UserType::QX_CRYPTO_PRE_OFFICER, "ok"},
        {codec::UserType::QX_CRYPTO_PCO, "ok"},
    };
    for (const auto& c : cases) {
        log_in(c.role);
        // Both settings are held to the same expected shape, which shows that skipping the check
        // opens extraction to no further role.
        for (const bool skip : {false, true}) {
            logs_.clear();
            const auto r = extract(key, skip);
            EXPECT_EQ(extract_shape(r), c.shape) << static_cast<int>(c.role.value_or(codec::UserType{})) << " skip " << skip;
            if (!r) {
                EXPECT_EQ(extraction_requests(), 0u);
            }
            if (c.shape == "InternalError/UserNotLoggedIn") {
                EXPECT_EQ(r.error().display(),
                          "The desired action cannot be performed because an appropriate user is not logged in.");
            }
        }
    }
    // A session key has no masked object, checked or not.
    log_in(codec::UserType::QX_CRYPTO_USER);
    // A crypto user is logged in at this point, a role that may extract, so the refusal comes from
    // the kind of key and not from the caller.
    const auto session_key = session::create_ephemeral_key(key.handle() | 0x20000, members_[0], std::nullopt);
    for (const bool skip : {false, true}) EXPECT_EQ(extract_shape(extract(session_key, skip)), "KeyNotPersistent");
}

}  // namespace masked_object_extraction_test
}  // namespace velmora::integration
