// Key search against three simulated HSMs: a crypto user's search by attributes, an
// officer's listing of all keys, and the refusals that end a search before any HSM is asked.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include "codec/user_commands.hpp"
#include "core/attribute.hpp"
#include "session/binding/brelton_session.hpp"
#include "session/keys/find_key_by_handle.hpp"
#include "session/keys/key_errors.hpp"
#include "session/keys/key_reference.hpp"
#include "session/keys/key_search.hpp"
#include "sim/handler_wire.hpp"
#include "sim/handlers_find.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_matchers.hpp"

namespace velmora::integration {
namespace key_search_test {

using test_support::IsError;

using core::Attribute;
using core::AttributeTag;
using session::KeyReferenceErrorKind;
using session::FoundKeys;

// Plants keys directly in the stores of a three-node cluster, sets the recorded user type, runs a
// search coroutine to its end and judges the result by handle and by the nodes listed for the key.
// Log lines show which path a search took, and the HSMs' request counters show whether it left the
// client at all. start() has to run before a test touches the cluster or the session. Stores and
// scripted answers are indexed from 0 while node ids in results start at 1, so index 1 is node 2.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

// Each test calls start() itself, inside ASSERT_NO_FATAL_FAILURE: a fatal gtest assertion returns
// only from the function it stands in, so without the macro a test would go on with a cluster that
// never came up.
class KeySearchTest : public sim::testing::SimSessionSuite {
protected:
    void start() {
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 3}));
        // A first keep-alive falling between the two counts in RefusalsAndShortCutsAskNoHsm would
        // look like a request made by the search.
        ASSERT_NO_FATAL_FAILURE(wait_for_first_keep_alives());  // refused searches count requests
    }

    // A labelled secret key made on node 0 and copied to every other store under its handle.
    std::uint64_t labelled_key_everywhere(const std::string& label) {
        sim::Attributes attrs{{sim::attr::kLabel, sim::Bytes(label.begin(), label.end())}};
        auto made = cluster_->store(0).generate_secret(sim::kKeyTypeAes, 32, std::move(attrs));
        // gtest's fatal assertions need a function returning void, so this helper records failures
        // with EXPECT and goes on with handle 0.
        EXPECT_TRUE(made.has_value());
        EXPECT_TRUE(cluster_->copy_to_every_node(0, made.value_or(0)));
        return made.value_or(0);
    }
    // An empty attribute list sets no filter; whether attributes are allowed at all depends on the
    // recorded user type, so log_in() comes before this call.
    FoundKeys find(std::vector<Attribute> attributes) {
        return rt_.run(session::find_keys(session_, std::move(attributes)), kLongWait);
    }
    // The sum includes start-up and keep-alive traffic, so it is the difference between two calls
    // that tells something, not the number itself.
    std::size_t requests_everywhere() {
        std::size_t n = 0;
        for (std::size_t node = 0; node < cluster_->size(); ++node) n += cluster_->hsm(node).requests_received();
        return n;
    }
    // The result has two layers: the outer one is an error or an answer, the inner one a key or
    // nothing. A handle that no key has is therefore a success holding nothing, and tests check
    // both layers.
    session::FoundKey by_handle(std::vector<std::uint8_t> bytes) {
        return rt_.run(session::find_key_by_handle(session_->internal(), std::move(bytes)), kLongWait);
    }
    static std::vector<std::uint8_t> bytes_of(std::uint64_t handle) {
        const auto b = session::handle_to_bytes(handle);
        return {b.begin(), b.end()};
    }
    // A key that is not persistent gives an empty list, so comparing with {1, 2, 3} also proves
    // that the found key is a persistent one.
    static std::vector<std::uint32_t> nodes_of(const session::HsmKey& key) {
        const auto* persistent = key.persistent();
        return persistent ? (*persistent)->available_nodes.snapshot() : std::vector<std::uint32_t>{};
    }
};

// The same handle sits in three stores, so the three answers must merge into one entry that names
// three nodes. The key labelled "other" is there to be filtered out.
TEST_F(KeySearchTest, CryptoUserFindsALabelledKeyOnceWithEveryNode) {
    ASSERT_NO_FATAL_FAILURE(start());
    log_in(codec::UserType::QX_CRYPTO_USER);
    const auto handle = labelled_key_everywhere("k1");
    (void)labelled_key_everywhere("other");

    const auto found = find({Attribute::of<AttributeTag::Label>("k1")});
    ASSERT_TRUE(found.has_value()) << found.error().display();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().handle(), handle);
    EXPECT_EQ(nodes_of(found->front()), (std::vector<std::uint32_t>{1, 2, 3}));
    // The trace line tells the search by attributes from the officer's listing, which could have
    // returned the same key.
    EXPECT_TRUE(logs_.contains(spdlog::level::trace, "Getting keys by Attributes as a crypto user"));
}

// One key more than a page is the smallest number that forces a second request to each node. The
// index in the expected log line is written as a literal, so it has to be changed together with
// kFindAllKeysPage.
TEST_F(KeySearchTest, OfficerListsEveryKeyOverSeveralPages) {
    ASSERT_NO_FATAL_FAILURE(start());
    log_in(codec::UserType::QX_CRYPTO_OFFICER);
    // One page and one more handle on every node.
    for (std::size_t i = 0; i < session::kFindAllKeysPage + 1; ++i) (void)labelled_key_everywhere("bulk");

    const auto found = find({});
    ASSERT_TRUE(found.has_value()) << found.error().display();
    ASSERT_EQ(found->size(), session::kFindAllKeysPage + 1);
    // ASSERT stops at the first key with a wrong node list; EXPECT could print a failure for each
    // of the several hundred keys.
    for (const auto& key : *found) ASSERT_EQ(nodes_of(key), (std::vector<std::uint32_t>{1, 2, 3}));
    // Each node was asked for a second page, from the first page's total.
    EXPECT_EQ(logs_.count(spdlog::level::debug, "Search Index: 980"), 3u);
}

// A key is planted first, so an empty result cannot come from empty stores.
TEST_F(KeySearchTest, RefusalsAndShortCutsAskNoHsm) {
    ASSERT_NO_FATAL_FAILURE(start());
    (void)labelled_key_everywhere("k1");
    // The error text also selects the branch taken below: an empty one expects success with no
    // keys, any other expects a failure with exactly that text.
    struct Case {
        const char* name;
        std::optional<codec::UserType> user;
        std::vector<Attribute> attributes;
        std::string error;  // empty: an empty list
    };
    // The first two cases succeed with nothing because their attributes describe certificates,
    // which a key search does not return. The officer is refused for giving an attribute, as the
    // same role may list with none; the appliance user is refused even with none.
    const Case cases[] = {
        {"a subject can only match certificates", codec::UserType::QX_CRYPTO_USER,
         {Attribute::of<AttributeTag::Subject>({1, 2})}, ""},
        {"certificate class", codec::UserType::QX_CRYPTO_USER,
         {Attribute::of<AttributeTag::ObjectClass>(core::ObjectClass::Certificate)}, ""},
        {"an officer may not search by attributes", codec::UserType::QX_CRYPTO_OFFICER,
         {Attribute::of<AttributeTag::Label>("k1")},
         "The Admin role cannot perform the following action: find key with attributes. Allowed user roles: "
         "[CryptoUser]"},
        {"an appliance user may not search", codec::UserType::QX_APPLIANCE_USER, {},
         "The desired action cannot be performed because an appropriate user is not logged in."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_in(c.user);
        // Counted after log_in(), so that whatever the login causes is not charged to the search.
        const auto before = requests_everywhere();
        const auto found = find(c.attributes);
        if (c.error.empty()) {
            ASSERT_TRUE(found.has_value()) << found.error().display();
            EXPECT_TRUE(found->empty());
        } else {
            // This has to be fatal: reading error() of a result that holds a value is undefined
            // behaviour.
            ASSERT_FALSE(found.has_value());
            EXPECT_EQ(found.error().display(), c.error);
        }
        EXPECT_EQ(requests_everywhere(), before);
    }
}

// A missing user type is tolerated here, while a lookup by handle refuses the same state (see
// "nobody logged in" in FindByHandleRefusals). The count of one also pins that the warning is
// written once for a search, not once for each of the three HSMs.
TEST_F(KeySearchTest, NoRecordedUserSearchesAsACryptoUserAfterAWarning) {
    ASSERT_NO_FATAL_FAILURE(start());
    log_in(std::nullopt);
    (void)labelled_key_everywhere("k1");
    const auto found = find({Attribute::of<AttributeTag::Label>("k1")});
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found->size(), 1u);
    EXPECT_EQ(logs_.count(spdlog::level::warn,
                          "Client does not have last_logged_in_user_type, defaulting to QX_CRYPTO_USER"),
              1u);
}

TEST_F(KeySearchTest, AGoneSessionCannotSearch) {
    ASSERT_NO_FATAL_FAILURE(start());
    log_in(codec::UserType::QX_CRYPTO_USER);
    // The builder is made while the session is alive and run after the test has let go of it. It
    // must not keep the session usable: find() has to notice the loss and answer with a Session
    // error.
    auto builder = session::find_key_builder(session_);
    session_.reset();
    const auto found = rt_.run(std::move(builder).find(), kLongWait);
    EXPECT_THAT(found, IsError(KeyReferenceErrorKind::Session));
}

TEST_F(KeySearchTest, FindByHandleFindsTheKeyOnEveryNode) {
    ASSERT_NO_FATAL_FAILURE(start());
    (void)labelled_key_everywhere("first");
    const auto handle = labelled_key_everywhere("k1");
    // Both roles must give the same answer although they search differently: the crypto user asks
    // by the handle, the officer filters a listing. The key planted before this one makes a lookup
    // that just takes the first key fail.
    for (const auto user : {codec::UserType::QX_CRYPTO_USER, codec::UserType::QX_CRYPTO_OFFICER}) {
        SCOPED_TRACE(static_cast<int>(user));
        log_in(user);
        const auto found = by_handle(bytes_of(handle));
        ASSERT_TRUE(found.has_value()) << found.error().display();
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ((*found)->handle(), handle);
        EXPECT_EQ(nodes_of(**found), (std::vector<std::uint32_t>{1, 2, 3}));
    }
    log_in(codec::UserType::QX_CRYPTO_USER);
    // The planted key is an AES key, yet the reference is encoded and looked up as Rsa. The lookup
    // is expected to go by the handle inside the reference and not to compare the stated type with
    // the key it finds.
    auto reference = session::encode_key_reference(24, handle, core::KeyType::Rsa);
    ASSERT_TRUE(reference.has_value());
    const auto by_reference = rt_.run(
        session::find_key_by_reference(session_->internal(), std::move(*reference),
                                       static_cast<std::uint8_t>(core::KeyType::Rsa)),
        kLongWait);
    ASSERT_TRUE(by_reference.has_value()) << by_reference.error().display();
    ASSERT_TRUE(by_reference->has_value());
    EXPECT_EQ((*by_reference)->handle(), handle);
}

// Callers above the session reach the searches through its interface only.
TEST_F(KeySearchTest, TheSessionInterfaceSearchesAndFindsByHandle) {
    ASSERT_NO_FATAL_FAILURE(start());
    log_in(codec::UserType::QX_CRYPTO_USER);
    const auto handle = labelled_key_everywhere("k1");
    // Calls through the base reference resolve against what ProviderSession declares, so a search
    // missing from the interface would not compile.
    session::ProviderSession& api = *session_;

    const auto found = rt_.run(api.find_keys({Attribute::of<AttributeTag::Label>("k1")}), kLongWait);
    ASSERT_TRUE(found.has_value()) << found.error().display();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().handle(), handle);
    // This local hides the fixture's by_handle() for the rest of the test.
    const auto by_handle = rt_.run(api.find_key_by_handle(bytes_of(handle)), kLongWait);
    ASSERT_TRUE(by_handle.has_value()) << by_handle.error().display();
    ASSERT_TRUE(by_handle->has_value());
    EXPECT_EQ(nodes_of(**by_handle), (std::vector<std::uint32_t>{1, 2, 3}));
    // One key was planted, so a handle 1000 above it belongs to none. The call must succeed and
    // hold nothing.
    const auto absent = rt_.run(api.find_key_by_handle(bytes_of(handle + 1000)), kLongWait);
    ASSERT_TRUE(absent.has_value()) << absent.error().display();
    EXPECT_FALSE(absent->has_value());
}

// A key's reference leads back to it; keys without references and lengths too short are
// refused, each with its ERROR line.
TEST_F(KeySearchTest, AKeyReferenceLeadsBackToTheKey) {
    ASSERT_NO_FATAL_FAILURE(start());
    log_in(codec::UserType::QX_CRYPTO_USER);
    auto pair = cluster_->store(0).generate_ec_pair(NID_X9_62_prime256v1, {}, {});
    ASSERT_TRUE(pair.has_value());
    // The private half alone is copied to the other nodes, since the lookups below use no other
    // handle of the pair.
    ASSERT_TRUE(cluster_->copy_to_every_node(0, pair->private_handle));
    const std::uint64_t ec = pair->private_handle;
    const auto aes = labelled_key_everywhere("k1");
    session::ProviderSession& api = *session_;
    // Folds an error and a missing key into nullopt, after recording the error. Callers must
    // assert on the result before they dereference it.
    const auto key_of = [&](std::uint64_t handle) {
        auto found = by_handle(bytes_of(handle));
        EXPECT_TRUE(found.has_value()) << found.error().display();
        return found.has_value() ? *found : std::nullopt;
    };

    const auto ec_key = key_of(ec);
    ASSERT_TRUE(ec_key.has_value());
    auto reference = rt_.run(api.key_reference(*ec_key, 24), kLongWait);
    ASSERT_TRUE(reference.has_value()) << reference.error().display();
    EXPECT_EQ(reference->size(), 24u);
    const auto back = rt_.run(api.find_key_by_reference(*reference, static_cast<std::uint8_t>(core::KeyType::Ec)),
                              kLongWait);
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ((*back)->handle(), ec);

    // Each shape is compared with the start of the error's debug text, each error_line with the
    // log. For EC the least length is 12, of which the handle takes 8 bytes and the prefix the
    // other 4, so 11 is the longest length that must fail. A length of 2 to the power 62 must come
    // back as an error value, not as an exception.
    const struct {
        const char* what;
        std::uint64_t handle;
        std::uint64_t length;
        std::string shape;
        std::string error_line;
    } refusals[] = {
        {"no references for AES", aes, 24, "KeyUsage(UnsupportedKeyType)", "KeyType Aes is not supported for KeyReference"},
        {"too short for the EC prefix and the handle", ec, 11, "Internal",
         "Input buffer length 11 is too small for the KeyReference. Must be at least 12"},
        {"a length no host can hold", ec, std::uint64_t{1} << 62, "Provider(HostMemory)",
         "The host does not have sufficient memory to perform the requested function."},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        const auto key = key_of(c.handle);
        ASSERT_TRUE(key.has_value());
        // Cleared after the key lookup, so that the single ERROR line counted below belongs to the
        // refused call.
        logs_.clear();
        const auto refused = rt_.run(api.key_reference(*key, c.length), kLongWait);
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().debug().starts_with(c.shape)) << refused.error().debug();
        EXPECT_EQ(logs_.count(spdlog::level::err, c.error_line), 1u);
    }
}

TEST_F(KeySearchTest, FindByHandleRefusals) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto handle = labelled_key_everywhere("k1");
    struct Case {
        const char* name;
        std::optional<codec::UserType> user;
        std::vector<std::uint8_t> bytes;
        std::string error;            // empty: nothing found, no error
        std::size_t error_lines = 0;  // "Find keys error" lines
    };
    // A well-formed handle has eight bytes; dropping or adding one at the front gives the nearest
    // wrong lengths on either side.
    auto seven = bytes_of(handle);
    seven.erase(seven.begin());
    auto nine = bytes_of(handle);
    nine.insert(nine.begin(), 0);
    // For a crypto user a malformed handle fails once for each of the three nodes, hence 3 error
    // lines. The officer's bytes merely match no listed key, which is no error, and the last two
    // users are refused before any node is searched, hence 0.
    const Case cases[] = {
        {"seven bytes", codec::UserType::QX_CRYPTO_USER, seven,
         "Unable to parse key reference Attribute. Reason: Invalid key handle", 3},
        {"nine bytes", codec::UserType::QX_CRYPTO_USER, nine,
         "Unable to parse key reference Attribute. Reason: Key handle is of invalid length", 3},
        {"an officer's filter of seven bytes keeps nothing", codec::UserType::QX_CRYPTO_OFFICER, seven, ""},
        {"nobody logged in", std::nullopt, bytes_of(handle),
         "The desired action cannot be performed because an appropriate user is not logged in."},
        {"a two-factor user", codec::UserType::QX_2FA_CRYPTO_USER, bytes_of(handle),
         "The desired action cannot be performed because an appropriate user is not logged in."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_in(c.user);
        logs_.clear();
        const auto found = by_handle(c.bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(found.has_value()) << found.error().display();
            EXPECT_FALSE(found->has_value());
        } else {
            ASSERT_FALSE(found.has_value());
            EXPECT_EQ(found.error().display(), c.error);
        }
        EXPECT_EQ(logs_.count(spdlog::level::err, "Find keys error"), c.error_lines);
    }
    // A missing user type is an authentication failure, not a boxed one.
    log_in(std::nullopt);
    // The table compares the text alone; this checks the kind of the error for the same state.
    EXPECT_THAT(by_handle(bytes_of(handle)), IsError(KeyReferenceErrorKind::Authentication));
    log_in(codec::UserType::QX_CRYPTO_USER);
    const auto typeless = rt_.run(session::find_key_by_reference(session_->internal(), bytes_of(handle),
                                                                 session::kNoKeyType),
                                  kLongWait);
    ASSERT_FALSE(typeless.has_value());
    EXPECT_EQ(typeless.error().display(),
              "UX000: KeyType is a required Attribute for finding with KeyReference, but one was not provided");
}

TEST_F(KeySearchTest, ANodeRefusingTheHandleDoesNotHoldItAndAFailingNodeIsPartial) {
    ASSERT_NO_FATAL_FAILURE(start());
    log_in(codec::UserType::QX_CRYPTO_USER);
    const auto handle = labelled_key_everywhere("k1");
    // node_1_status is what the HSM at index 1 answers for a handle it does not have. That HSM is
    // node 2, which is why the expected lists read {1, 3}. A partial line is expected when the
    // status counts as a failure rather than as "not here".
    struct Case {
        const char* name;
        std::uint32_t node_1_status;
        std::vector<std::uint32_t> nodes;
        std::size_t partial_lines;
    };
    const Case cases[] = {
        {"key not found (208)", 208, {1, 3}, 0},
        {"invalid object (168)", 168, {1, 3}, 0},
        {"function failed", 192, {1, 3}, 1},
        // The key refused to this user: a failure, not a node without the key.
        {"key access denied (198)", 198, {1, 3}, 1},
    };
    // With the key gone from this one store the scripted status is what the HSM answers with,
    // while the other two still find the key.
    ASSERT_TRUE(cluster_->store(1).destroy(handle));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cluster_->find(1).answer_missing_with(c.node_1_status);
        logs_.clear();
        const auto found = by_handle(bytes_of(handle));
        ASSERT_TRUE(found.has_value()) << found.error().display();
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ(nodes_of(**found), c.nodes);
        EXPECT_EQ(logs_.count(spdlog::level::warn, "Find keys partial failure 1 of 3"), c.partial_lines);
    }
    // Every HSM holds the key and refuses it to this user: the user is told so, not that no
    // key has the handle.
    for (std::size_t node = 0; node < 3; ++node) {
        cluster_->refusals(node).refuse({.msg_type = sim::handler_wire::kMsgLibrary, .opcode = 0xBF, .status = 198});
    }
    // k1 is gone from one store, so a new key is planted to be held by all three. Planting writes
    // to the stores directly and does not meet the refusals set above.
    const auto refused = by_handle(bytes_of(labelled_key_everywhere("k2")));
    ASSERT_FALSE(refused.has_value());
    // The code in the text is the refused status in hexadecimal: 0xC6 is 12 * 16 + 6 = 198.
    EXPECT_EQ(refused.error().display(),
              "Key not found, or you don't have permission to key. Internal error code: 0x000000C6");
}

}  // namespace key_search_test
}  // namespace velmora::integration
