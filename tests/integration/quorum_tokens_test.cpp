// Quorum tokens on two simulated HSMs: tokens generated on each node, signed by the
// approvers with OpenSSL and checked by the HSMs against the approvers' registered keys;
// a guarded signing with enough approvals, with one too few, and what is left behind;
// the approval's refusals made before anything is sent; deletion of each node's own
// token; quorum values and token time limits on each connection; the cluster's listing of
// every node's tokens merged.

#include <cstdint>
#include <memory>
#include <optional>
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "codec/ecdsa_commands.hpp"
#include "ecdsa_keys.hpp"
#include "quorum_approver.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/mechanisms/sign/ec/ecdsa_sign.hpp"
#include "session/quorum/quorum_approve.hpp"
#include "session/quorum/quorum_cluster.hpp"
#include "session/quorum/quorum_consumption.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/quorum/quorum_token_listing.hpp"
#include "session/quorum/quorum_token_requests.hpp"
#include "session/quorum/quorum_value_requests.hpp"
#include "sim/handlers_asym.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace quorum_tokens_test {

using quorum_approver::approval_of;
using quorum_approver::QuorumApprover;

using boost::asio::awaitable;
using ecdsa_keys::Bytes;
using secret_alloc::SecretVec;

// Runs the session layer's quorum operations against two simulated nodes and checks both the
// answer and what the nodes hold afterwards. Token data is a run of 80-byte tokens, node 0's
// first, which the tests cut, alter and sign as bytes; an approval carries signatures over the
// whole run. The fixture starts the nodes, registers two approvers on both and logs the officer
// in; after that, log_in_as changes only who the session believes is logged in. Calls on a single
// connection set up states, such as nodes that disagree, for the cluster-wide calls to meet.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// Service numbers as the connection-level calls send them and as the first four bytes of a token
// hold them. The session-level calls take a QuorumService instead, whose values are different:
// UserManagement is 0 there and 3 here.
constexpr std::uint32_t kUseKey = 5;
constexpr std::uint32_t kUserMgmt = 3;

template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DeviceError, core::SessionError>(e);
}

// One merged token as a line: its user and service, then what the HSMs agree on.
std::string described(const session::ClusterQuorumToken& t) {
    // Indexed by the enumerator's value, not by the service number in the token: UserManagement is
    // entry 0 while its number is 3. A new QuorumService value needs an entry here, or the lookup
    // reads past the end.
    static constexpr const char* kServices[] = {"UserManagement", "MiscCryptoOfficer", "SetPartitionData", "UseKey",
                                                "ManageKey"};
    std::string out = t.user_name + " ";
    if (const auto* known = std::get_if<session::QuorumService>(&t.service)) {
        out += kServices[static_cast<std::size_t>(*known)];
    } else {
        out += std::get<std::string>(t.service);
    }
    // These fields are optionals inside optionals. An empty outer one means the field is not given
    // for this token, an empty inner one that the nodes disagree, and otherwise the value is
    // printed: names=absent, names=differs or names=2.
    const auto value = [](const auto& v) -> std::string {
        if (!v) return "absent";
        return *v ? std::to_string(**v) : std::string("differs");
    };
    // Key tokens are listed with a handle and a count, management tokens with the fields of the
    // next block. Printing a whole group as soon as one of its fields is set makes a missing
    // field, or one from the wrong group, show up in the compared line.
    if (t.key_handle || t.token_count) {
        out += " key=" + (t.key_handle ? std::to_string(*t.key_handle) : std::string("absent"));
        out += " tokens=" + (t.token_count ? std::to_string(*t.token_count) : std::string("absent"));
    }
    if (t.name_count || t.timeout_seconds || t.token_value || t.partial) {
        out += " names=" + value(t.name_count) + " timeout=" + value(t.timeout_seconds) + " value=" + value(t.token_value);
        out += std::string(" partial=") + (!t.partial ? "absent" : *t.partial ? "yes" : "no");
    }
    return out;
}

// Keeps apart where a signing stopped. A refusal before the streams open leaves its text in setup
// and result empty; a failure after that leaves setup at ok and its text in result. The signature
// is filled in only when both are ok.
struct SignOutcome {
    std::string setup = "ok";
    std::string result;
    Bytes der;
};

awaitable<SignOutcome> quorum_sign(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, Bytes digest,
                                   std::optional<core::QuorumApproval> approval) {
    auto streams = co_await session::ecdsa_sign_with_no_digest(s, key, std::move(approval), session::session_quorum_steps(s));
    if (!streams) co_return SignOutcome{streams.error().display(), "", {}};
    // The digest is the whole input. The sender is then moved into a block of its own, where it is
    // destroyed before the result is awaited, so that the signing sees the end of its data instead
    // of waiting for more.
    EXPECT_TRUE(streams->data_sender.send(std::move(digest)).has_value());
    { auto ended = std::move(streams->data_sender); }
    auto result = co_await streams->result_receiver.recv();
    // Two layers can fail: the receiver may yield no result at all, or the result it yields may be
    // an error. If no DER can be made, der stays empty, which the test's OpenSSL check then
    // rejects.
    if (!result) co_return SignOutcome{"ok", "no result", {}};
    if (!*result) co_return SignOutcome{"ok", result->error().display(), {}};
    auto der = codec::ecdsa_signature_into_der(std::move(**result));
    co_return SignOutcome{"ok", "ok", der ? std::move(*der) : Bytes{}};
}

class QuorumTokensTest : public sim::testing::SimSessionSuite {
protected:
    void SetUp() override {
        SimSessionSuite::SetUp();
        sim::SimCluster::Options options{.nodes = 2};
        // Gives both nodes the same officer password and time limit as part of their start
        // options. issued_time_limit_ is read while SetUp runs, which is why a derived fixture
        // must set it in its constructor.
        options.configure = [this](std::size_t, sim::SimNodeConfig& node) {
            node.mgmt.officer_password = officer_password();
            node.mgmt.approval_timeout = issued_time_limit_;
        };
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(options)));
        for (std::size_t node = 0; node < 2; ++node) {
            for (const auto* a : {&first_, &second_}) cluster_->mgmt(node).add_user(a->sim_user());
        }
        // The officer logs in on both HSMs: setting values and time limits needs one.
        session::LoginCredentials officer{connection::UserCredentials{codec::UserType::QX_CRYPTO_OFFICER,
                                                                      marshaling::new_fixed_username("admin").value(),
                                                                      SecretVec::copy_of(officer_password())},
                                          nullptr};
        auto login = rt_.run(session::session_login(session_->internal(), std::move(officer)), kLongWait);
        ASSERT_TRUE(login.has_value()) << login.error().display();
    }
    static Bytes officer_password() { return Bytes{'o', 'f', 'f', 'i', 'c', 'e', 'r'}; }
    // Replaces the login record only (the HSMs keep their officer session).
    void log_in_as(std::string_view name, codec::UserType type) {
        cluster::LoginRecord record;
        record.credentials.user_type = type;
        record.credentials.username = marshaling::new_fixed_username(name).value();
        rt_.run(provider_->state_updater()->set_login(std::move(record)));
    }
    std::vector<std::shared_ptr<connection::HsmConnection>> members() const { return {members_[0], members_[1]}; }
    // One token of each node, node 0's first.
    Bytes tokens(std::uint32_t service, std::uint64_t key_handle = 0) {
        // With both nodes answering, the data is 160 bytes, and tests cut it at 80 to get one
        // node's token. Asking each connection directly skips the session's check of user against
        // service, so a token for a key service can be issued to admin here.
        Bytes data;
        for (const auto& member : members()) {
            auto token = rt_.run(session::generate_quorum_token_on_connection(
                                     member, key_handle, service, marshaling::new_fixed_username("admin").value()),
                                 kLongWait);
            EXPECT_TRUE(token.has_value()) << (token ? "" : token.error().display());
            if (token) data.insert(data.end(), token->as_slice().begin(), token->as_slice().end());
        }
        return data;
    }
    // Sets the value on each connection directly, which also works for kUseKey, a service that
    // set_quorum_value refuses.
    void set_m(std::uint32_t service, std::uint8_t m) {
        for (const auto& member : members()) {
            auto set = rt_.run(session::set_quorum_value_on_connection(member, service, m), kLongWait);
            ASSERT_TRUE(set.has_value()) << set.error().display();
        }
    }
    std::size_t tokens_held() const { return cluster_->mgmt(0).token_count() + cluster_->mgmt(1).token_count(); }
    std::string approve(core::QuorumApproval approval) {
        return shape_of(rt_.run(session::approve_quorum_token(*session_, std::move(approval)), kLongWait));
    }
    std::string approve_text(core::QuorumApproval approval) {
        auto r = rt_.run(session::approve_quorum_token(*session_, std::move(approval)), kLongWait);
        return r ? "ok" : r.error().display();
    }

    QuorumApprover first_{"approver1"};
    QuorumApprover second_{"approver2"};
    // The approval time limit the nodes issue tokens with until a test sets another.
    std::uint32_t issued_time_limit_ = sim::MgmtConfig{}.approval_timeout;
};

// Nodes that issue tokens without a time limit until one is set.
class QuorumTokenListingTest : public QuorumTokensTest {
protected:
    // The fixture is constructed before SetUp runs, so the nodes already start with 0. The
    // assignment is in the body because a base class member cannot be named in the initializer
    // list.
    QuorumTokenListingTest() { issued_time_limit_ = 0; }
};

// M approvals let the guarded signing through and its tokens are gone from both HSMs
// afterwards; M-1 is refused before anything is signed.
TEST_F(QuorumTokensTest, GuardedSigningNeedsMApprovalsAndConsumesItsTokens) {
    set_m(kUseKey, 2);
    auto pair = ecdsa_keys::ec_pair_on_both(*cluster_, NID_X9_62_prime256v1, {}, {});
    const auto key = ecdsa_keys::persistent_key(*cluster_, pair.private_handle);
    const Bytes digest(32, 0x5C);
    // Counts over both nodes, as a signing may go to either: 0 shows that the refusal came first,
    // 1 that the guarded signing ran once and not on each node.
    const auto signs = [&] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            for (const auto& o : cluster_->asym(i).operations()) n += o == "ecdsa sign" ? 1 : 0;
        }
        return n;
    };

    const Bytes few = tokens(kUseKey, pair.private_handle);
    ASSERT_EQ(few.size(), 160u);
    // One signature out of two. The refusal lands in setup, so no stream was opened, and the
    // tracker stays empty, so a later signing cannot lean on this half-approved set.
    auto refused = rt_.run(quorum_sign(session_, key, digest, approval_of(few, first_.sign(few))), kLongWait);
    EXPECT_EQ(refused.setup, "Too few quorum approvals: currently 1 approvals, but 2 approvals required");
    EXPECT_EQ(signs(), 0u);
    EXPECT_FALSE(session_->internal().approved_quorum_token_tracker.get(kUseKey).has_value());
    // The refused tokens are the caller's to delete.
    ASSERT_TRUE(rt_.run(session::delete_quorum_token(quorum_approver::secret_of(few), *session_, std::nullopt,
                                                     [](auto c, const auto& data, auto all, bool) {
                                                         return session::delete_quorum_token_on_connection(c, data, all);
                                                     }),
                        kLongWait));
    EXPECT_EQ(tokens_held(), 0u);

    const Bytes enough = tokens(kUseKey, pair.private_handle);
    auto signed_ = rt_.run(
        quorum_sign(session_, key, digest, approval_of(enough, first_.sign(enough), second_.sign(enough))), kLongWait);
    ASSERT_EQ(signed_.setup, "ok");
    ASSERT_EQ(signed_.result, "ok");
    EXPECT_TRUE(ecdsa_keys::openssl_verify(cluster_->store(0).evp_pkey(pair.private_handle).get(), digest, signed_.der));
    EXPECT_EQ(signs(), 1u);
    EXPECT_EQ(tokens_held(), 0u) << "the signing consumed both nodes' tokens";
    EXPECT_FALSE(session_->internal().approved_quorum_token_tracker.get(kUseKey).has_value());
}

// The approval's own refusals: nothing reaches the HSMs (no approver is counted).
TEST_F(QuorumTokensTest, RefusalsBeforeAnythingIsSent) {
    set_m(kUserMgmt, 2);
    const Bytes data = tokens(kUserMgmt);
    Bytes mixed = data;
    // The service number is the first four bytes of a token, high byte first, so its low byte for
    // node 1 is at 80 + 3 = 83. The altered data is signed as it is, so the signature matches and
    // the mixed services are what is refused.
    mixed[80 + 3] = static_cast<std::uint8_t>(kUseKey);  // node 1's token names another service
    auto short_signature = first_.sign(data);
    short_signature.signature = SecretVec::copy_of(Bytes(255, 1));
    auto internal = first_.sign(data);
    internal.role = core::UserRole::internal("x");
    auto long_name = first_.sign(data);
    long_name.username = std::string(32, 'a');

    // The approvals are move-only and are moved out in the loop, so the array cannot be const and
    // a row can be used once. In the first row a good signature stands before the short one: it
    // must not be sent on its own. The last row fails because 100 bytes are one token and 20 bytes
    // over.
    struct {
        const char* what;
        core::QuorumApproval approval;
        std::string text;
    } cases[] = {
        {"signature of 255 bytes", approval_of(data, second_.sign(data), std::move(short_signature)),
         "Invalid signature length in token approval file: 255 bytes. Expected length: 256 bytes"},
        {"internal role", approval_of(data, std::move(internal)), "Invalid Role: provided role Internal(x) is invalid"},
        {"name of 32 bytes", approval_of(data, std::move(long_name)),
         "Invalid username length: 32. Maximum allowed length is: 31."},
        {"tokens of two services", approval_of(mixed, first_.sign(mixed)),
         "Invalid username-signature pair for quorum authorization"},
        {"no signatures", approval_of(data), "No token signatures provided"},
        {"token data of 100 bytes", approval_of(Bytes(data.begin(), data.begin() + 100), first_.sign(data)),
         "Approval data size invalid: 100 bytes. Expected a multiple of 80 bytes up to a max of 65535 tokens"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(approve_text(std::move(c.approval)), c.text);
    }
    // Nobody was counted: one approver now still leaves the quorum one short.
    EXPECT_EQ(approve_text(approval_of(data, first_.sign(data))),
              "Too few quorum approvals: currently 1 approvals, but 2 approvals required");

    // Nobody logged in, or a read-only session.
    log_in(std::nullopt);
    // approver1 is already counted, so approver2's signature would complete the quorum of 2. The
    // refusal therefore comes from the missing login and, once the login is back, from the
    // read-only session.
    EXPECT_EQ(approve(approval_of(data, second_.sign(data))), "NotLoggedIn");
    log_in_as("admin", codec::UserType::QX_CRYPTO_OFFICER);
    auto read_only = rt_.run(session::create_session(provider_, false));
    EXPECT_EQ(shape_of(rt_.run(session::approve_quorum_token(*read_only, approval_of(data, second_.sign(data))))),
              "Session/SessionReadOnly");
}

// Approvals the HSMs judge: a forged signature, a repeated approval while its tokens
// live, and the same approval after its tokens are gone.
TEST_F(QuorumTokensTest, TheHsmsJudgeEveryApproval) {
    set_m(kUserMgmt, 2);
    const Bytes data = tokens(kUserMgmt);
    Bytes other = data;
    // One bit is changed outside the service number and the node id. approver1's signature is then
    // genuine but made over other bytes, so it does not match the data that is sent, while
    // approver2's does.
    other[20] ^= 1;
    EXPECT_EQ(approve_text(approval_of(data, first_.sign(other), second_.sign(data))),
              "Invalid username-signature pair for quorum authorization");
    EXPECT_FALSE(session_->internal().approved_quorum_token_tracker.get(kUserMgmt).has_value());

    // A name in capitals reaches the HSM in small letters.
    const auto good = [&] {
        auto shouted = first_.sign(data);
        shouted.username = "APPROVER1";
        return approval_of(data, std::move(shouted), second_.sign(data));
    };
    EXPECT_EQ(approve(good()), "ok");
    ASSERT_TRUE(session_->internal().approved_quorum_token_tracker.get(kUserMgmt).has_value());
    EXPECT_EQ(approve(good()), "ok") << "already counted on both HSMs";

    // Node 0 loses its token: the same approval is refused there, recorded or not.
    const Bytes node0(data.begin(), data.begin() + 80);
    ASSERT_TRUE(rt_.run(session::delete_quorum_token_on_connection(members_[0], quorum_approver::secret_of(node0), std::nullopt), kLongWait));
    EXPECT_EQ(cluster_->mgmt(0).token_count(), 0u);
    EXPECT_EQ(cluster_->mgmt(1).token_count(), 1u) << "node 1 holds no token in that data: nothing was sent to it";
    EXPECT_EQ(approve(good()), "Provider/InternalError");
}

// An approval given for an operation that will then not run is withdrawn from every HSM
// that counted it: one only node 0 accepts, and one both accept whose first token (of no
// node of the cluster, with both time limits set) names no service the session can read.
TEST_F(QuorumTokensTest, AFailedApprovalForAnOperationIsWithdrawn) {
    // With a quorum of one, approver1 alone is enough, so neither row can fail for too few
    // approvals.
    set_m(kUserMgmt, 1);
    const auto unreadable_first = [&] {
        const Bytes issued = tokens(kUserMgmt);
        // Copies node 0's token and overwrites the copy's node id, bytes 4 to 7. Setting the low
        // bit of bytes 71 and 79 makes both time limits nonzero whatever they were. The copy goes
        // in front of the issued pair, so the data is 80 + 160 = 240 bytes.
        Bytes data(issued.begin(), issued.begin() + 80);
        std::fill(data.begin() + 4, data.begin() + 8, std::uint8_t{0xEE});
        data[71] |= 1;
        data[79] |= 1;
        data.insert(data.end(), issued.begin(), issued.end());
        return data;
    };
    // Issues a pair and deletes node 1's token but returns the data of both, so node 0 can accept
    // the approval while node 1 has nothing left to match it.
    const auto node0_only = [&] {
        const Bytes data = tokens(kUserMgmt);
        const Bytes node1(data.begin() + 80, data.end());
        EXPECT_TRUE(rt_.run(session::delete_quorum_token_on_connection(members_[1], quorum_approver::secret_of(node1), std::nullopt), kLongWait));
        return data;
    };
    // The data is made by a function so that a row's tokens are issued only when its turn comes;
    // made up front, the second row's would spoil the first row's count of 1.
    const struct {
        const char* what;
        std::function<Bytes()> data;
        std::size_t held;  // tokens on the HSMs before the approval
        std::string result;
    } cases[] = {
        {"refused by node 1", node0_only, 1, "Provider/InternalError"},
        {"accepted by both, first token unreadable", unreadable_first, 2, "InvalidQuorumAuthorization"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes data = c.data();
        ASSERT_EQ(tokens_held(), c.held);
        auto approved =
            rt_.run(session::approve_quorum_token_for_operation(*session_, approval_of(data, first_.sign(data))), kLongWait);
        EXPECT_EQ(shape_of(approved), c.result);
        // Withdrawing removes the tokens from the nodes that accepted, so even an approval counted
        // on node 0 alone cannot be used later.
        EXPECT_EQ(tokens_held(), 0u) << "withdrawn";
        EXPECT_FALSE(session_->internal().approved_quorum_token_tracker.get(kUserMgmt).has_value());
    }
}

// Deleting sends each node its own token; a node without one in the data is left alone,
// and a crypto user may not delete every token.
TEST_F(QuorumTokensTest, DeletionPicksEachNodesToken) {
    const Bytes first = tokens(kUserMgmt);
    const Bytes second = tokens(kUserMgmt + 1);
    ASSERT_EQ(tokens_held(), 4u);
    // Data and flag are alternatives: either the tokens to delete, or no data and true for every
    // token held. The last argument of the per-connection call is not needed here.
    const auto remove = [&](std::optional<Bytes> data, std::optional<bool> all) {
        return shape_of(rt_.run(session::delete_quorum_token(data ? quorum_approver::secret_of(*data) : std::nullopt, *session_, all,
                                                              [](auto c, const auto& d, auto a, bool) {
                                                                  return session::delete_quorum_token_on_connection(c, d, a);
                                                              }),
                                kLongWait));
    };
    // Only node 1's half is sent, so node 1 drops from two tokens to one and node 0 keeps both.
    // The full pair is sent next, although node 1's token is already gone; that still succeeds and
    // leaves only the second service's pair.
    EXPECT_EQ(remove(Bytes(first.begin() + 80, first.end()), std::nullopt), "ok");
    EXPECT_EQ(cluster_->mgmt(0).token_count(), 2u);
    EXPECT_EQ(cluster_->mgmt(1).token_count(), 1u);
    EXPECT_EQ(remove(first, std::nullopt), "ok");
    EXPECT_EQ(tokens_held(), 2u);

    log_in_as("approver1", codec::UserType::QX_CRYPTO_USER);
    // The HSMs still have the officer's session, so this refusal comes from the session's own
    // login record, and the count stays at 2.
    EXPECT_EQ(remove(std::nullopt, true), "AdminNotLoggedIn");
    EXPECT_EQ(tokens_held(), 2u);
    log_in_as("admin", codec::UserType::QX_CRYPTO_OFFICER);
    EXPECT_EQ(remove(second, std::nullopt), "ok");
    EXPECT_EQ(tokens_held(), 0u);
}

// Tokens listed per connection, quorum values agreed or not, the time limits.
TEST_F(QuorumTokensTest, ListingValuesAndTimeLimits) {
    const Bytes data = tokens(kUserMgmt);
    auto listed = rt_.run(session::list_tokens_on_connection(members_[1]), kLongWait);
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].token.node_id, cluster_->node_id(1));
    EXPECT_EQ(static_cast<std::uint32_t>((*listed)[0].token.service), kUserMgmt);

    set_m(kUserMgmt, 3);
    const auto agreed = [&] {
        return test_support::error_shape<core::DeviceError>(
            rt_.run(session::list_quorum_value_on_all_connections(members(), kUserMgmt), kLongWait));
    };
    EXPECT_EQ(agreed(), "ok:3");
    // Node 1 now says 2 and node 0 still 3. The empty list of connections, next, is an error too
    // and not a trivial agreement.
    ASSERT_TRUE(rt_.run(session::set_quorum_value_on_connection(members_[1], kUserMgmt, 2), kLongWait));
    EXPECT_EQ(agreed(), "Inconsistent");
    EXPECT_EQ(test_support::error_shape<core::DeviceError>(
                  rt_.run(session::list_quorum_value_on_all_connections({}, kUserMgmt), kLongWait)),
              "Device/Disconnected");
    EXPECT_EQ(shape_of(rt_.run(session::set_quorum_value_on_connection(members_[0], kUserMgmt, 0), kLongWait)),
              "InvalidValue");

    // The flag picks the limit: true for approval, false for the operation. The list returns them
    // in that order, here 90 and 2147483647, which is the largest value accepted; one more, 2^31,
    // is refused.
    const auto set_timeout = [&](std::uint64_t seconds, bool first) {
        auto r = rt_.run(session::set_quorum_token_timeout_on_connection(members_[0], seconds, first), kLongWait);
        return r ? std::string("ok") : r.error().display();
    };
    EXPECT_EQ(set_timeout(0, true), "Invalid timeout. Provided: 0, Minimum value: 1");
    EXPECT_EQ(set_timeout(2147483648ULL, true), "Provided token timeout of 2147483648 seconds is too large");
    EXPECT_EQ(set_timeout(2147483647ULL, false), "ok");
    EXPECT_EQ(set_timeout(90, true), "ok");
    auto timeouts = rt_.run(session::list_quorum_token_timeouts_on_connection(members_[0]), kLongWait);
    ASSERT_TRUE(timeouts.has_value());
    EXPECT_EQ(*timeouts, (codec::TokenTimeouts{90, 2147483647}));

    log_in_as("approver1", codec::UserType::QX_CRYPTO_USER);
    (void)data;
}

// The cluster's listing: every node's tokens merged by user, key handle and service, with
// what the nodes agree on. Rows run in order on the same two nodes; each row starts with
// no token held, and the time limits a row sets stay for the rows after it.
TEST_F(QuorumTokenListingTest, TokensListedForTheCluster) {
    constexpr std::uint32_t kMiscOfficer = 4;
    constexpr std::uint32_t kBackupByOfficer = 1;
    // The listing prints handles in decimal, so 0x1111 appears as 4369 and 0x2222 as 8738 in the
    // expected lines.
    constexpr std::uint64_t kKeyA = 0x1111;
    constexpr std::uint64_t kKeyB = 0x2222;
    const auto token_on = [&](std::size_t node, std::uint32_t service, std::string_view user, std::uint64_t key = 0) {
        auto token = rt_.run(session::generate_quorum_token_on_connection(members_[node], key, service,
                                                                          marshaling::new_fixed_username(user).value()),
                             kLongWait);
        EXPECT_TRUE(token.has_value()) << (token ? "" : token.error().display());
        return token ? quorum_approver::bytes_of(*token) : Bytes{};
    };
    const auto on_both = [&](std::uint32_t service, std::string_view user, std::uint64_t key = 0) {
        Bytes data = token_on(0, service, user, key);
        const Bytes second = token_on(1, service, user, key);
        data.insert(data.end(), second.begin(), second.end());
        return data;
    };
    // Presents one approver's signature to one node, below the session layer, so that the nodes
    // can be made to disagree on who approved. Each call starts with an empty record buffer, or an
    // earlier signature would be sent again.
    const auto approve_on = [&](std::size_t node, const Bytes& data, const QuorumApprover& approver) {
        SecretVec records;
        ASSERT_TRUE(session::append_quorum_signature(approver.sign(data), records).has_value());
        ASSERT_TRUE(rt_.run(session::approve_quorum_token_on_connection(members_[node], records.as_slice(), data), kLongWait));
    };
    const auto time_limit = [&](std::size_t node, std::uint64_t seconds) {
        ASSERT_TRUE(rt_.run(session::set_quorum_token_timeout_on_connection(members_[node], seconds, true), kLongWait));
    };
    const std::string management = "admin UserManagement names=";

    // Each tokens function runs in the loop, after the clean-up. The listed lines must be in byte
    // order because the result is sorted before comparing: admin before approver1, and
    // BACKUP_BY_CO before MiscCryptoOfficer before UserManagement. Time limits start at 0 and are
    // changed by the last two rows, so rows that expect timeout=0 must stay above them.
    const struct {
        const char* name;
        std::function<void()> tokens;
        std::vector<std::string> listed;
    } cases[] = {
        {"no token on either node", [] {}, {}},
        {"a management token on each node", [&] { on_both(kUserMgmt, "admin"); },
         {management + "0 timeout=0 value=0 partial=no"}},
        {"a management token only node 1 holds", [&] { token_on(1, kUserMgmt, "admin"); },
         {management + "0 timeout=0 value=0 partial=yes"}},
        {"approved by both approvers on both nodes",
         [&] {
             const Bytes data = on_both(kUserMgmt, "admin");
             // Two approvers on each node count as names=2, not 4: the nodes' counts are compared,
             // not added.
             for (std::size_t node : {0u, 1u}) {
                 approve_on(node, data, first_);
                 approve_on(node, data, second_);
             }
         },
         {management + "2 timeout=0 value=0 partial=no"}},
        {"approved on node 0 only", [&] { approve_on(0, on_both(kUserMgmt, "admin"), first_); },
         {management + "differs timeout=0 value=0 partial=no"}},
        {"users and services apart",
         [&] {
             on_both(kUserMgmt, "admin");
             on_both(kUserMgmt, "approver1");
             on_both(kMiscOfficer, "admin");
             token_on(0, kBackupByOfficer, "admin");
         },
         {"admin BACKUP_BY_CO names=0 timeout=0 value=0 partial=yes", "admin MiscCryptoOfficer names=0 timeout=0 value=0 partial=no",
          management + "0 timeout=0 value=0 partial=no", "approver1 UserManagement names=0 timeout=0 value=0 partial=no"}},
        {"key tokens: two on node 0, one on node 1",
         [&] {
             on_both(kUseKey, "approver1", kKeyA);
             // Node 0 now has two tokens for the key and node 1 one. The merged count is the
             // smaller, 1.
             token_on(0, kUseKey, "approver1", kKeyA);
         },
         {"approver1 UseKey key=4369 tokens=1"}},
        {"key tokens: two on each node, and another key's on node 0",
         [&] {
             on_both(kUseKey, "approver1", kKeyA);
             on_both(kUseKey, "approver1", kKeyA);
             // Node 1 has none for this key, yet the count is 1 and not 0: a node without such
             // tokens does not lower it.
             token_on(0, kUseKey, "approver1", kKeyB);
         },
         {"approver1 UseKey key=4369 tokens=2", "approver1 UseKey key=8738 tokens=1"}},
        {"a time limit on node 0 only",
         [&] {
             // Node 1 still issues without a limit, so one side has a time and the other none,
             // which counts as differing.
             time_limit(0, 60);
             on_both(kUserMgmt, "admin");
         },
         {management + "0 timeout=differs value=0 partial=no"}},
        {"time limits of 300 and 120 seconds",
         [&] {
             // When both nodes have a limit, different values do not count as differing: the
             // smaller one, 120, is listed.
             time_limit(0, 300);
             time_limit(1, 120);
             on_both(kUserMgmt, "admin");
         },
         {management + "0 timeout=120 value=0 partial=no"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No data together with true deletes everything the node holds, so one row's tokens do not
        // show up in the next row's listing.
        for (const auto& member : members()) {
            ASSERT_TRUE(rt_.run(session::delete_quorum_token_on_connection(member, std::nullopt, true), kLongWait));
        }
        ASSERT_EQ(tokens_held(), 0u);
        c.tokens();
        auto listed = rt_.run(session::list_tokens(*session_), kLongWait);
        ASSERT_TRUE(listed.has_value()) << listed.error().display();
        std::vector<std::string> lines;
        for (const auto& t : *listed) lines.push_back(described(t));
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, c.listed);
    }

    // Read-only sessions list too; nobody logged in may not.
    auto read_only = rt_.run(session::create_session(provider_, false));
    // The last row's pair is still on the nodes and merges into one entry.
    auto listed = rt_.run(session::list_tokens(*read_only), kLongWait);
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    EXPECT_EQ(listed->size(), 1u);
    log_in(std::nullopt);
    auto nobody = rt_.run(session::list_tokens(*session_), kLongWait);
    ASSERT_FALSE(nobody.has_value());
    EXPECT_EQ(shape_of(nobody.error()), "NotLoggedIn");
}

// Generating for the cluster: one token per node in connection order, and the checks of
// who may ask for which service, made before any HSM is asked.
TEST_F(QuorumTokensTest, GeneratingForTheCluster) {
    using session::QuorumService;
    auto pair = ecdsa_keys::ec_pair_on_both(*cluster_, NID_X9_62_prime256v1, {}, {});
    const auto key = ecdsa_keys::persistent_key(*cluster_, pair.private_handle);
    const auto generate = [&](QuorumService service, std::optional<session::HsmKey> k) {
        auto r = rt_.run(session::generate_quorum_token(*session_, service, std::move(k)), kLongWait);
        return r ? "ok:" + std::to_string(r->size()) : r.error().display();
    };
    const struct {
        const char* what;
        std::optional<codec::UserType> user;
        QuorumService service;
        bool with_key;
        std::string outcome;
    } cases[] = {
        {"officer, user management", codec::UserType::QX_CRYPTO_OFFICER, QuorumService::UserManagement, false, "ok:160"},
        {"crypto user, use key", codec::UserType::QX_CRYPTO_USER, QuorumService::UseKey, true, "ok:160"},
        {"officer, use key", codec::UserType::QX_CRYPTO_OFFICER, QuorumService::UseKey, true,
         "The Admin role cannot perform the following action: generate token for key related services. Allowed user "
         "roles: [CryptoUser]"},
        {"crypto user, user management", codec::UserType::QX_CRYPTO_USER, QuorumService::UserManagement, false,
         "The CryptoUser role cannot perform the following action: generate token for management services. Allowed "
         "user roles: [Admin]"},
        {"use key without a key", codec::UserType::QX_CRYPTO_USER, QuorumService::ManageKey, false,
         "A key must be provided to generate a token for the specified service"},
        {"officer service with a key", codec::UserType::QX_CRYPTO_OFFICER, QuorumService::MiscCryptoOfficer, true,
         "A token cannot be generated with a key for the specified service"},
        {"appliance user", codec::UserType::QX_APPLIANCE_USER, QuorumService::UserManagement, false,
         "The desired action cannot be performed because an appropriate user is not logged in."},
        {"nobody", std::nullopt, QuorumService::UserManagement, false,
         "The desired action cannot be performed because an appropriate user is not logged in."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.user) {
            log_in_as(*c.user == codec::UserType::QX_CRYPTO_OFFICER ? "admin" : "approver1", *c.user);
        } else {
            log_in(std::nullopt);
        }
        // Accepted rows leave their tokens on the nodes, so each row is judged by the difference:
        // 0 to 2 in the first, 2 to 4 in the second, and no change after a refusal.
        const auto before = tokens_held();
        const auto outcome = generate(c.service, c.with_key ? std::optional(key) : std::nullopt);
        // Compares only as many characters as the expectation has, so a message may go on after
        // the expected part.
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome);
        EXPECT_EQ(tokens_held(), before + (c.outcome.starts_with("ok") ? 2 : 0));
    }

    log_in_as("admin", codec::UserType::QX_CRYPTO_OFFICER);
    auto data = rt_.run(session::generate_quorum_token(*session_, QuorumService::MiscCryptoOfficer, std::nullopt), kLongWait);
    ASSERT_TRUE(data.has_value());
    // One token of each node, each naming the service.
    std::set<std::uint32_t> nodes;
    // Reads the node id from bytes 4 to 7, high byte first. A set would collapse two tokens of the
    // same node into one entry, so finding both ids proves that each node gave one. Byte 3 is the
    // low byte of the service number, here 4.
    for (std::size_t at = 0; at < data->size(); at += 80) {
        const auto d = data->as_slice();
        nodes.insert((std::uint32_t{d[at + 4]} << 24) | (std::uint32_t{d[at + 5]} << 16) | (std::uint32_t{d[at + 6]} << 8) |
                     d[at + 7]);
        EXPECT_EQ(d[at + 3], 4);
    }
    EXPECT_EQ(nodes, (std::set<std::uint32_t>{cluster_->node_id(0), cluster_->node_id(1)}));
}

// Quorum values for the cluster: set on every HSM by an officer, the local refusals before
// an approval is presented, the approval forgotten after a success and its tokens
// deleted after a failure.
TEST_F(QuorumTokensTest, QuorumValuesForTheCluster) {
    using session::QuorumService;
    const auto set = [&](QuorumService service, std::uint8_t value, std::optional<core::QuorumApproval> approval,
                         std::shared_ptr<session::BreltonSession> s = nullptr) {
        auto r = rt_.run(session::set_quorum_value(s ? *s : *session_, service, value, std::move(approval)), kLongWait);
        return r ? std::string("ok") : r.error().display();
    };
    const auto values = [&] {
        auto r = rt_.run(session::list_cluster_quorum_values(*session_), kLongWait);
        EXPECT_TRUE(r.has_value());
        return r.value_or(session::ClusterQuorumValues{});
    };
    EXPECT_EQ(set(QuorumService::UserManagement, 2, std::nullopt), "ok");
    // The two values that were not set stay at 1. Service 5, asked for next, is a key service, for
    // which this listing answers with an error.
    EXPECT_EQ(values(), (session::ClusterQuorumValues{2, 1, 1}));
    EXPECT_EQ(test_support::error_shape<core::DeviceError>(rt_.run(session::list_quorum_values(*session_, 5), kLongWait)),
              "KeyQuorumNotSuported");
    EXPECT_EQ(set(QuorumService::UseKey, 2, std::nullopt), "Set quorum value is not implemented");

    // The officer service needs two approvers from now on.
    EXPECT_EQ(set(QuorumService::MiscCryptoOfficer, 2, std::nullopt), "ok");
    auto& tracker = session_->internal().approved_quorum_token_tracker;
    // Issues a new pair on each call and has both approvers sign it. As an argument it is
    // evaluated before the session call starts, so its two tokens already exist when that call
    // refuses. The tokens name MiscCryptoOfficer even when the value being set is
    // UserManagement's, because that service guards the setting of values.
    const auto approved = [&] {
        const Bytes data = quorum_approver::bytes_of(
            rt_.run(session::generate_quorum_token(*session_, QuorumService::MiscCryptoOfficer, std::nullopt), kLongWait)
                .value());
        return approval_of(data, first_.sign(data), second_.sign(data));
    };

    // Refused locally: nothing is approved, no token is touched.
    auto read_only = rt_.run(session::create_session(provider_, false));
    EXPECT_EQ(set(QuorumService::UserManagement, 3, approved(), read_only), "A write operation was attempted on a read-only session");
    EXPECT_EQ(tokens_held(), 2u);
    EXPECT_FALSE(tracker.get(4).has_value());
    log_in_as("approver1", codec::UserType::QX_CRYPTO_USER);
    EXPECT_EQ(set(QuorumService::UserManagement, 3, std::nullopt), "An Admin must be logged in to set quorum value");
    log_in_as("admin", codec::UserType::QX_CRYPTO_OFFICER);
    // The approval was moved into the refused call and its bytes are no longer at hand, so the
    // leftover pair is removed by deleting everything.
    ASSERT_TRUE(rt_.run(session::delete_quorum_token(std::nullopt, *session_, true,
                                                     [](auto c, const auto& d, auto a, bool) {
                                                         return session::delete_quorum_token_on_connection(c, d, a);
                                                     }),
                        kLongWait));
    EXPECT_EQ(tokens_held(), 0u);

    // Refused by the HSMs after approving: the approval's tokens go.
    EXPECT_EQ(set(QuorumService::UserManagement, 0, approved()), "Invalid quorum value provided");
    // A value of 0 gets past the local checks, so the approval is counted before the HSMs refuse,
    // and it must not remain usable for another operation.
    EXPECT_EQ(tokens_held(), 0u);
    EXPECT_FALSE(tracker.get(4).has_value());

    EXPECT_EQ(set(QuorumService::UserManagement, 3, approved()), "ok");
    EXPECT_EQ(values().user_mgmt, 3);
    EXPECT_FALSE(tracker.get(4).has_value()) << "the approval is used up";
    EXPECT_FALSE(tracker.get(3).has_value());
}

// The token time limits: whole seconds on every HSM, read back where all agree, and a
// token that outlives its time limit can no longer be approved.
TEST_F(QuorumTokensTest, TimeLimitsForTheClusterExpireTokens) {
    using namespace std::chrono_literals;
    // Nanoseconds let the tests pass milliseconds or seconds without a cast. Fractions of a second
    // are dropped, not rounded: 90900 ms is set as 90, and 500 ms becomes 0, below the minimum of
    // 1.
    const auto set = [&](std::chrono::nanoseconds t, bool first, std::shared_ptr<session::BreltonSession> s = nullptr) {
        auto r = rt_.run(session::set_timeout_quorum_token(s ? *s : *session_, t, first), kLongWait);
        return r ? std::string("ok") : r.error().display();
    };
    const auto limits = [&] {
        auto r = rt_.run(session::list_timeouts_quorum_token(*session_), kLongWait);
        return r ? std::to_string(r->approval_timeout) + "," + std::to_string(r->operation_timeout) : r.error().display();
    };
    EXPECT_EQ(set(90900ms, true), "ok");
    EXPECT_EQ(set(120s, false), "ok");
    EXPECT_EQ(limits(), "90,120");
    EXPECT_EQ(set(500ms, true), "Invalid timeout. Provided: 0, Minimum value: 1");
    auto read_only = rt_.run(session::create_session(provider_, false));
    EXPECT_EQ(set(30s, true, read_only), "A write operation was attempted on a read-only session");
    // Node 1 alone goes to 60 while node 0 keeps 90. Setting the limit for the cluster afterwards
    // brings them together at 60, which the rest of the test counts on.
    ASSERT_TRUE(rt_.run(session::set_quorum_token_timeout_on_connection(members_[1], 60, true), kLongWait));
    EXPECT_EQ(limits(), "The timeout values are inconsistent");
    EXPECT_EQ(set(60s, true), "ok");

    set_m(kUserMgmt, 2);
    // Each node has its own simulated clock, so both are moved on, and nothing really waits. The
    // tokens are issued before the clocks move, so wait is their age when they are approved.
    const auto approve_fresh = [&](std::uint64_t wait) {
        const Bytes data = tokens(kUserMgmt);
        for (std::size_t node = 0; node < 2; ++node) cluster_->mgmt(node).advance_clock(wait);
        return approve(approval_of(data, first_.sign(data), second_.sign(data)));
    };
    // At 59 of 60 seconds the approval still counts. The second call issues a new pair and lets it
    // age 60 seconds: reaching the limit is already too late. By then the first pair is 59 + 60 =
    // 119 seconds old, and it is gone too.
    EXPECT_EQ(approve_fresh(59), "ok");
    EXPECT_EQ(tokens_held(), 2u) << "one second left";
    EXPECT_EQ(approve_fresh(60), "Provider/InternalError");
    EXPECT_EQ(tokens_held(), 0u) << "both pairs ran out";
}

}  // namespace quorum_tokens_test
}  // namespace velmora::integration
