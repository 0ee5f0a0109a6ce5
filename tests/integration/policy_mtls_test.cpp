// HSM policies, the audit log level, mTLS enforcement and trust anchors against two
// simulated HSMs: read and merged across both, set on both, refused before any HSM is
// asked where the session, the login, the quorum value or the cluster's features say so;
// trust anchors registered in the free slot, listed with their coverage and removed; and
// the HSMs' own admission of a client certificate once mTLS is enforced, checked with
// OpenSSL against the registered anchors.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "async/channel.hpp"
#include "async/notifier.hpp"
#include "codec/client_data_commands.hpp"
#include "codec/json_extension.hpp"
#include "common/credentials.hpp"
#include "dispatcher/connect.hpp"
#include "marshaling/username.hpp"
#include "quorum_approver.hpp"
#include "session/admin/masked_users.hpp"
#include "session/admin/mtls_trust_anchors.hpp"
#include "session/admin/policy_operations.hpp"
#include "session/admin/quorum_key_registration.hpp"
#include "session/admin/user_management.hpp"
#include "session/admin/user_password.hpp"
#include "session/quorum/quorum_approve.hpp"
#include "session/quorum/quorum_cluster.hpp"
#include "session/quorum/quorum_consumption.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "sim/handler_wire.hpp"
#include "sim/test_pki.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_matchers.hpp"

namespace velmora::integration {
namespace policy_mtls_test {

using test_support::IsError;

using core::PolicyType;
using session::AuditLogLevel;
using session::HsmPolicy;
using session::PolicyState;
using level = spdlog::level::level_enum;
using namespace std::chrono_literals;

// start() stores this name and password on both nodes and AdminSource hands the same pair to the
// login, so the two must change together. The name also goes into the tokens that
// partition_approval() asks for.
constexpr std::string_view kAdmin = "poladmin";
constexpr std::string_view kAdminPassword = "policy-admin-pw";
// The numbers under which the simulated HSMs keep the policies. The session calls take a
// PolicyType instead, so a test that sets PolicyType::CryptoLogging and then reads 514 from the
// nodes also checks the mapping between the two.
constexpr std::uint32_t kMgmtLogging = 513;
constexpr std::uint32_t kCryptoLogging = 514;
constexpr std::uint32_t kEnforceMtls = 522;
// The service whose quorum value decides whether a policy change needs approval: the tests set it
// per node, and the session files an approval under this same number.
constexpr std::uint32_t kPartitionService = 7;
constexpr std::uint16_t kSetPolicyOpcode = 0x71;

// The default for start(). With "CertificateOperations" alone the audit level, enforcement and
// trust anchor calls are all refused, as FeatureGatesNameTheOperation shows, so a test of those
// calls needs the other names too.
const std::vector<std::string> kAllFeatures = {"MtlsConfiguration", "CertificateOperations",
                                               "CryptoAuditLoggingConfiguration"};

// Answers the login without asking anyone: both coroutines finish without awaiting, and the user
// type is the same in both, so PIN and user credentials cannot name different kinds of user.
class AdminSource final : public common::CredentialSource {
public:
    [[nodiscard]] boost::asio::awaitable<common::PinCredentials> get_pin() const override {
        co_return common::PinCredentials{admin_type(), std::nullopt};
    }
    [[nodiscard]] boost::asio::awaitable<common::UserCredentials> get_user_credentials() const override {
        co_return common::UserCredentials{admin_type(), std::string(kAdmin),
                                          common::SecretVec::from_string(std::string(kAdminPassword))};
    }

private:
    static common::UserType admin_type() { return common::UserType{common::UserType::Kind::Admin, {}}; }
};

// Tests call start() first and login_admin() after it, since the users are created in start().
// Both helpers use fatal assertions, which leave just the helper itself; callers therefore wrap
// them in ASSERT_NO_FATAL_FAILURE, or the test would run on without a session or a login.
class PolicyMtlsTest : public sim::testing::SimSessionSuite {
protected:
    // Two nodes allowing `features`, each with the officer the tests log in as.
    void start(std::vector<std::string> features = kAllFeatures,
               provider::ProviderHooks hooks = sim::testing::quick_session_hooks()) {
        // The nodes trust the other CA's clients too, so that only the trust anchors tell
        // the two client certificates apart.
        sim::SimCluster::Options options{.nodes = 2, .configure = [features, other = pki_->other_ca.cert_pem()](
                                                                      std::size_t, sim::SimNodeConfig& c) {
                                             // The lambda holds its own copies of the feature list
                                             // and the certificate text, so it does not depend on
                                             // how long start()'s parameters live.
                                             c.mgmt.allowed_features = features;
                                             c.more_client_ca_pems = {other};
                                         }};
        // The users are added to nodes that are already running. That is early enough because
        // nothing logs in before login_admin().
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(options), std::move(hooks)));
        const std::string password(kAdminPassword);
        for (std::size_t i = 0; i < 2; ++i) {
            cluster_->mgmt(i).add_user(sim::SimUser{std::string(kAdmin), 2, sim::Bytes(password.begin(), password.end())});
            // The same approver, with the same key, is known to both nodes, so one signer can
            // approve the tokens of both.
            cluster_->mgmt(i).add_user(approver_.sim_user());
        }
    }
    void login_admin() {
        AdminSource source;
        auto login = rt_.run(session_->login(source), sim::testing::kSessionLongWait);
        ASSERT_TRUE(login.has_value()) << login.error().display();
    }
    // A connection of its own to node `i` presenting `client`, asking the client data query
    // (plain, as the provider asks it): whether the node answered. A node refusing the
    // client's certificate in the handshake fails the connection or, when the handshake
    // ends on the client's side first (TLS 1.3), the request on it.
    bool node_answers(std::size_t i, const sim::IssuedCert& client) {
        tls::ServerTlsConfig tls;
        // The node's own certificate is checked against this CA whichever client certificate is
        // presented, so that half of the handshake is the same for both clients and does not tell
        // them apart.
        tls.ca_certificates = {pki_->ca.cert_pem()};
        tls.client_identity = tls::ClientIdentityPem{client.cert_pem, tls::SecretBytes::from_string(std::string(client.key_pem))};
        const auto translation = tls::AddressTranslation::passthrough();
        const dispatcher::ServerConnectionInputs inputs{tls, translation, tls::HsmAddress{cluster_->host(i), cluster_->port()}};
        tls::ConnectSchedule once;
        // One attempt with no retries: a refused handshake is an expected answer here, and
        // repeating it would only make the negative checks slower.
        once.attempt_limit = 30s;
        once.retries = 0;
        // The connection takes the sending half. The receiving half is never read, but the binding
        // keeps it in scope until the helper returns, so the channel does not lose its reader
        // while the query is running.
        auto [out_of_band, unused] = async::make_channel<marshaling::HsmResponse>();
        auto connected = rt_.run(dispatcher::tls_connect_with_timeout(inputs, std::move(out_of_band),
                                                                      std::make_shared<async::Notifier>(), once),
                                 sim::testing::kSessionLongWait);
        // The first of two places where a refusal can show. Getting past it does not prove
        // admission: in TLS 1.3 the client can finish its side before the node has judged the
        // client's certificate, hence the query below.
        if (!connected) return false;
        auto query = codec::create_get_client_data_request();
        auto request = codec::create_tarsel_ext_request(std::move(query->text));
        auto answer = rt_.run((*connected)->send_dispatched_request(std::move(*request), 30s),
                              sim::testing::kSessionLongWait);
        // The request must have succeeded before its header may be read, so the order of the two
        // conditions matters. An error here covers the late refusal, and a status other than 0
        // also counts as no answer.
        return answer.has_value() && answer->header.status == 0;
    }
    // Reads the nodes' state directly and not through the session, so a change that reached one
    // node shows up as two different values. An empty optional means that the node does not list
    // the policy at all, which is different from false.
    std::array<std::optional<bool>, 2> policy_on_nodes(std::uint32_t number) {
        return {cluster_->mgmt(0).policy(number), cluster_->mgmt(1).policy(number)};
    }
    // Opened from the same provider as session_. The tests use it after login_admin(), and listing
    // trust anchors through it works without a login of its own, while changes are refused because
    // it is read-only.
    std::shared_ptr<session::BreltonSession> read_only_session() {
        return rt_.run(session::create_session(provider_, false));
    }
    // The level read back; a failed read fails the test.
    std::optional<AuditLogLevel> audit_level() {
        auto level = rt_.run(session::get_audit_log_level(*session_));
        // The streamed message is evaluated only if the expectation fails, so error() is not
        // touched on a successful read.
        EXPECT_TRUE(level.has_value()) << level.error().display();
        // Folds a failed read into the same empty value as "no common level". The expectation
        // above tells them apart by failing the test, so a test that expects either outcome calls
        // get_audit_log_level itself.
        return level.value_or(std::nullopt);
    }
    // The false is a filler, as a read needs just the kind: asking with {MgmtLogging, false} gives
    // back {MgmtLogging, true} when the nodes have it on.
    auto get(PolicyType kind) { return rt_.run(session::get_policy(*session_, HsmPolicy{kind, false})); }
    // Passes no approval, so it can succeed only while the nodes ask for no quorum on the change.
    auto set(PolicyType kind, bool value) {
        return rt_.run(session::set_policy(*session_, HsmPolicy{kind, value}, std::nullopt));
    }
    // A fresh approval of partition data changes: a token of each node, signed.
    core::QuorumApproval partition_approval() {
        // Both nodes issue a token here, on each call. Tokens of an approval that is never used
        // stay on the nodes and count in tokens_held(), which matters to tests that compare that
        // number.
        const auto tokens = quorum_approver::issued_tokens(rt_, {members_[0], members_[1]}, kPartitionService, 0, kAdmin);
        return quorum_approver::approval_of(tokens, approver_.sign(tokens));
    }
    // Looks at the session's own record of approvals, not at the nodes; tokens_held() covers the
    // nodes' side. A withdrawn approval has to be gone from both.
    bool partition_approved() const {
        return session_->internal().approved_quorum_token_tracker.get(kPartitionService).has_value();
    }
    // A sum over both nodes, so 0 proves that neither holds a token, while another number does not
    // say where the tokens are.
    std::size_t tokens_held() const { return cluster_->mgmt(0).token_count() + cluster_->mgmt(1).token_count(); }

    quorum_approver::QuorumApprover approver_{"approver1"};
};

using Both = std::array<std::optional<bool>, 2>;

TEST_F(PolicyMtlsTest, PolicySetOnBothHsmsAndReadBackMerged) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(login_admin());
    // The state the nodes start in, management logging on and cryptography logging off, is what
    // the later checks are measured against: setting the second to true is a real change on both
    // nodes.
    EXPECT_EQ(get(PolicyType::MgmtLogging), (PolicyState{PolicyType::MgmtLogging, true}));
    EXPECT_EQ(get(PolicyType::CryptoLogging), (PolicyState{PolicyType::CryptoLogging, false}));

    // Drops the messages of the start and the login, so that the lines matched below come from the
    // change itself.
    logs_.clear();
    ASSERT_TRUE(set(PolicyType::CryptoLogging, true).has_value());
    EXPECT_EQ(policy_on_nodes(kCryptoLogging), (Both{true, true}));
    // The neighbouring policies must keep their values: a change written under the wrong number
    // would show here, even if the session read its own mistake back consistently.
    EXPECT_EQ(policy_on_nodes(kMgmtLogging), (Both{true, true}));
    EXPECT_EQ(policy_on_nodes(kEnforceMtls), (Both{false, false}));
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(logs_.contains(level::info, "Successfully set Cryptography Logging policy to true on connection " +
                                                    members_[i]->display()));
    }
    EXPECT_EQ(get(PolicyType::CryptoLogging), (PolicyState{PolicyType::CryptoLogging, true}));

    // The HSMs disagree: the kind is known, its value is not.
    cluster_->mgmt(1).set_policy(kCryptoLogging, false);
    EXPECT_EQ(get(PolicyType::CryptoLogging), (PolicyState{PolicyType::CryptoLogging, std::nullopt}));
}

// Two different kinds of disagreement exist. When both nodes list a policy with different values,
// the read succeeds without a value; when a node does not list it, as here, the read fails.
TEST_F(PolicyMtlsTest, CoverageCountsHsmsThatListThePolicy) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(login_admin());
    // An empty value removes the policy from the node's list. One of two nodes now has it, which
    // counts as partial; once node 0 loses it too, none of two has it and the error changes to
    // "doesn't exist".
    cluster_->mgmt(1).set_policy(kCryptoLogging, std::nullopt);
    auto partial = get(PolicyType::CryptoLogging);
    ASSERT_FALSE(partial.has_value());
    EXPECT_EQ(partial.error().display(), "policy is only partially existing in cluster");
    // The log line and the error text are separate strings and are matched letter by letter,
    // including their spelling, so changing one does not change the other.
    EXPECT_TRUE(logs_.contains(level::err, "policy is partialy existing in cluster"));

    cluster_->mgmt(0).set_policy(kCryptoLogging, std::nullopt);
    auto none = get(PolicyType::CryptoLogging);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display(), "Policy doesn't exist in cluster");
    EXPECT_TRUE(logs_.contains(level::err, "Policy doesn't exists in cluster"));

    // The undefined kind has an error of its own, checked by kind: it is not reported as a policy
    // that the cluster happens to lack.
    auto undefined = get(PolicyType::Undefined);
    EXPECT_THAT(undefined, IsError(session::ListPoliciesErrorKind::PolicyNotDefined));
}

TEST_F(PolicyMtlsTest, SettingIsRefusedBeforeAnyChange) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Nobody logged in: neither reading nor setting asks an HSM.
    auto read = get(PolicyType::MgmtLogging);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().display(),
              "The desired action cannot be performed because an appropriate user is not logged in.");
    // Just the failure is checked here. The nodes' values are compared in the cases below, whose
    // expected false on both would also expose a change made by this call.
    ASSERT_FALSE(set(PolicyType::CryptoLogging, true).has_value());

    ASSERT_NO_FATAL_FAILURE(login_admin());
    // The quorum value is set per node because the check has two steps: the nodes must agree on
    // the number, and the agreed number must allow a change without approval.
    struct Case {
        const char* what;
        std::uint32_t quorum_node0;
        std::uint32_t quorum_node1;
        PolicyType kind;
        std::string text;
    };
    // Values 2 and 2 agree but call for an approval that set() does not pass. Values 2 and 1 are
    // refused as inconsistent, although node 1 alone would let the change through. Values 1 and 1
    // pass the quorum check, so the last refusal can only be about the kind.
    const Case cases[] = {
        {"quorum of two", 2, 2, PolicyType::CryptoLogging, "Quorum approval is required for this operation"},
        {"quorum values differ", 2, 1, PolicyType::CryptoLogging,
         "Required number of approvers for this operation is inconsistent across the cluster"},
        {"undefined policy", 1, 1, PolicyType::Undefined, "Policy not defined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cluster_->mgmt(0).set_quorum_value(kPartitionService, c.quorum_node0);
        cluster_->mgmt(1).set_quorum_value(kPartitionService, c.quorum_node1);
        auto refused = set(c.kind, true);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().display(), c.text);
        // Both nodes start at false, so a write that reached either of them before the refusal
        // would show as true.
        EXPECT_EQ(policy_on_nodes(kCryptoLogging), (Both{false, false}));
    }

    cluster_->mgmt(0).set_quorum_value(kPartitionService, 1);
    // Both quorum values are 1 by now and the policy is a known one, so the session's read-only
    // mode is the one reason left. The temporary session lives until the end of this full
    // expression, which includes the run.
    auto read_only = rt_.run(session::set_policy(*read_only_session(), HsmPolicy{PolicyType::CryptoLogging, true},
                                                 std::nullopt));
    ASSERT_FALSE(read_only.has_value());
    EXPECT_EQ(read_only.error().display(), "A write operation was attempted on a read-only session");
    EXPECT_EQ(policy_on_nodes(kCryptoLogging), (Both{false, false}));
}

// The level is not stored as such but read from the two logging policies: management on with
// cryptography on gives ManagementAndCrypto, management on with cryptography off gives
// ManagementOnly. The checks on the nodes follow that translation in both directions.
TEST_F(PolicyMtlsTest, AuditLevelSetAndReadBack) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(login_admin());
    ASSERT_TRUE(rt_.run(session::set_audit_log_level(*session_, AuditLogLevel::ManagementAndCrypto, std::nullopt)));
    EXPECT_EQ(policy_on_nodes(kCryptoLogging), (Both{true, true}));
    EXPECT_EQ(audit_level(), std::optional(AuditLogLevel::ManagementAndCrypto));

    ASSERT_TRUE(rt_.run(session::set_audit_log_level(*session_, AuditLogLevel::ManagementOnly, std::nullopt)));
    EXPECT_EQ(policy_on_nodes(kCryptoLogging), (Both{false, false}));
    EXPECT_EQ(policy_on_nodes(kMgmtLogging), (Both{true, true}));
    EXPECT_EQ(audit_level(), std::optional(AuditLogLevel::ManagementOnly));

    // Node 0 now logs cryptography and node 1 does not. Management logging is still on in both, so
    // the read succeeds but has no single level to report.
    cluster_->mgmt(0).set_policy(kCryptoLogging, true);
    auto split = rt_.run(session::get_audit_log_level(*session_));
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(*split, std::nullopt);

    // Management logging is now true on node 0 and false on node 1. The merged value is empty,
    // which the log prints as "None", and a read without a clear "on" fails as a whole, unlike the
    // disagreement about cryptography logging above.
    cluster_->mgmt(1).set_policy(kMgmtLogging, false);
    auto off = rt_.run(session::get_audit_log_level(*session_));
    ASSERT_FALSE(off.has_value());
    EXPECT_EQ(off.error().display(), "The requested function could not be performed.");
    EXPECT_TRUE(logs_.contains(level::err, "Management logging is disabled, mgmt_value: None"));
}

TEST_F(PolicyMtlsTest, FeatureGatesNameTheOperation) {
    // The one feature given is not enough for any call below, including those that work with
    // certificates. Each refusal must carry its own operation's name, so that a caller can tell
    // which one the cluster lacks.
    ASSERT_NO_FATAL_FAILURE(start({"CertificateOperations"}));
    ASSERT_NO_FATAL_FAILURE(login_admin());
    const auto text = [](std::string_view name) {
        return "The following operation is not implemented: " + std::string(name) + ".";
    };
    auto audit = rt_.run(session::set_audit_log_level(*session_, AuditLogLevel::ManagementOnly, std::nullopt));
    ASSERT_FALSE(audit.has_value());
    EXPECT_EQ(audit.error().display(), text("Enable audit log level"));
    // A wrong argument is not looked at before the gate.
    auto get_mtls = rt_.run(session::get_mtls_enforcement(*session_, HsmPolicy{PolicyType::MgmtLogging, true}));
    ASSERT_FALSE(get_mtls.has_value());
    EXPECT_EQ(get_mtls.error().display(), text("get mTLS enforcement"));
    auto set_mtls = rt_.run(session::set_mtls_enforcement(*session_, HsmPolicy{PolicyType::EnforceMtls, true}, std::nullopt));
    ASSERT_FALSE(set_mtls.has_value());
    EXPECT_EQ(set_mtls.error().display(), text("set mTLS enforcement"));
    auto list = rt_.run(session::list_mtls_trust_anchors(*session_));
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().display(), text("list trust anchors"));
    auto reg = rt_.run(session::register_mtls_trust_anchor(*session_, pki_->ca.cert_pem(), std::nullopt));
    ASSERT_FALSE(reg.has_value());
    EXPECT_EQ(reg.error().display(), text("register trust anchor"));
    // Slot 1 is within the valid range, so the refusal is not about the argument, and the gate is
    // what answers.
    auto dereg = rt_.run(session::deregister_mtls_trust_anchor(*session_, std::uint32_t{1}, std::nullopt));
    ASSERT_FALSE(dereg.has_value());
    EXPECT_EQ(dereg.error().display(), text("deregister trust anchor"));
    EXPECT_EQ(policy_on_nodes(kCryptoLogging), (Both{false, false}));
}

TEST_F(PolicyMtlsTest, TrustAnchorsRegisteredListedAndRemoved) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(login_admin());
    const std::string first = pki_->ca.cert_pem();
    const std::string second = pki_->other_ca.cert_pem();

    // An empty cluster gives a successful, empty list and not an error.
    auto listed = rt_.run(session::list_mtls_trust_anchors(*session_));
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());

    auto one = rt_.run(session::register_mtls_trust_anchor(*session_, first, std::nullopt));
    ASSERT_TRUE(one.has_value()) << one.error().display();
    // The third field is the slot. The two anchors in the listing below differ in it, 1 and 2,
    // while the second field is 1 for both.
    EXPECT_EQ(*one, (session::MtlsTrustAnchor{first, 1, 1, false}));
    auto two = rt_.run(session::register_mtls_trust_anchor(*session_, second, std::nullopt));
    ASSERT_TRUE(two.has_value()) << two.error().display();
    EXPECT_EQ(two->slot_id, 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(cluster_->mgmt(i).trust_anchor_count(), 2u);

    // Listing changes nothing, so a read-only session may do it. The result comes in slot order,
    // and an anchor that both nodes hold appears once, not once per node.
    listed = rt_.run(session::list_mtls_trust_anchors(*read_only_session()));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, (std::vector<session::MtlsTrustAnchor>{{first, 1, 1, false}, {second, 1, 2, false}}));

    // Both slots are taken and this certificate is in slot 1, so two refusals would fit. The
    // duplicate is reported, which fixes the order: a known certificate is recognised before a
    // free slot is looked for.
    auto again = rt_.run(session::register_mtls_trust_anchor(*session_, first, std::nullopt));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), "Invalid Certificate: Trust anchor already exists.");
    // The server certificate serves as a third, not yet registered text. The same text is accepted
    // further down once a slot is free, so the lack of room is what refuses it here.
    auto third = rt_.run(session::register_mtls_trust_anchor(*session_, pki_->server.cert_pem, std::nullopt));
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error().display(), "Maximum number of certificates registered.");

    ASSERT_TRUE(rt_.run(session::deregister_mtls_trust_anchor(*session_, std::uint32_t{1}, std::nullopt)).has_value());
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(cluster_->mgmt(i).trust_anchor_count(), 1u);
    auto freed = rt_.run(session::register_mtls_trust_anchor(*session_, pki_->server.cert_pem, std::nullopt));
    ASSERT_TRUE(freed.has_value()) << freed.error().display();
    // Slot 2 is still occupied and slot 1 was just emptied, so the new anchor goes into the gap
    // and does not count on to 3.
    EXPECT_EQ(freed->slot_id, 1u);

    // The input is either a slot number or a certificate. The literals are spelled as
    // std::uint32_t so that they match the slot alternative exactly.
    struct Case {
        const char* what;
        session::TrustAnchorInputData input;
        std::string text;
    };
    // Slots 0 and 3 lie just outside the valid range of 1 to 2, one on either side. Removal by
    // certificate is refused whatever the certificate; the one used here is no longer registered,
    // and the answer still speaks of the operation.
    const Case refusals[] = {
        {"by certificate", session::TrustAnchorByCertificate{first},
         "The following operation is not implemented: TrustAnchorInputData::Certificate is not implemented."},
        {"slot 3", std::uint32_t{3}, "Invalid slot id: 3. Minimum slot id is 1 and Maximum slot id is 2."},
        {"slot 0", std::uint32_t{0}, "Invalid slot id: 0. Minimum slot id is 1 and Maximum slot id is 2."},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        auto refused = rt_.run(session::deregister_mtls_trust_anchor(*session_, c.input, std::nullopt));
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().display().find(c.text), std::string::npos) << refused.error().display();
    }
    // The server certificate in slot 1 and the second CA in slot 2 are both still there: none of
    // the refused removals reached a node.
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(cluster_->mgmt(i).trust_anchor_count(), 2u);
}

TEST_F(PolicyMtlsTest, TrustAnchorCertificatesCheckedBeforeAnyWrite) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(login_admin());
    sim::CertSpec expired_spec{.common_name = "Expired CA", .is_ca = true};
    // Valid from two hours ago until one hour ago, so the period is well formed and simply over.
    // The margin of an hour keeps the result from depending on small clock differences.
    expired_spec.not_before_offset_s = -7200;
    expired_spec.not_after_offset_s = -3600;
    sim::CertSpec sha1_spec{.common_name = "Weak CA", .is_ca = true};
    // Only the digest is changed and the validity keeps its defaults, so this certificate cannot
    // be refused as expired instead.
    sha1_spec.digest = sim::SignDigest::Sha1;
    struct Case {
        const char* what;
        std::string pem;
        codec::RegisterTrustAnchorErrorKind kind;
    };
    // Each input is wrong in a way that has its own kind. The second has proper markers around a
    // body that is no certificate, so the markers alone are not enough. The last is no PEM either,
    // yet it is reported as oversized, which shows that the length is checked before the text is
    // parsed.
    const Case cases[] = {
        {"empty", "", codec::RegisterTrustAnchorErrorKind::InvalidCertificate},
        {"not PEM", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         codec::RegisterTrustAnchorErrorKind::InvalidCertificate},
        {"expired", pki_->ca.issue(expired_spec).cert_pem, codec::RegisterTrustAnchorErrorKind::ExpiredCertificate},
        {"SHA-1", sim::self_signed(sha1_spec).cert_pem, codec::RegisterTrustAnchorErrorKind::UnsupportedSignatureAlgorithm},
        {"6981 bytes", std::string(6981, 'A'), codec::RegisterTrustAnchorErrorKind::OversizedCertificate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto refused = rt_.run(session::register_mtls_trust_anchor(*session_, c.pem, std::nullopt));
        EXPECT_THAT(refused, IsError(c.kind));
    }
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(cluster_->mgmt(i).trust_anchor_count(), 0u);

    // A good certificate with both slots free, so the read-only session is the one thing left to
    // refuse.
    auto read_only = rt_.run(session::register_mtls_trust_anchor(*read_only_session(), pki_->ca.cert_pem(), std::nullopt));
    ASSERT_FALSE(read_only.has_value());
    EXPECT_EQ(read_only.error().display(), "A write operation was attempted on a read-only session");
}

TEST_F(PolicyMtlsTest, EnforcementOnlyAdmitsCertificatesTheAnchorSigned) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(login_admin());
    const HsmPolicy enforce{PolicyType::EnforceMtls, true};

    // An anchor on one HSM only blocks the switch, whichever way it goes.
    cluster_->mgmt(0).install_trust_anchor(1, pki_->ca.cert_pem(), 1);
    // Switching off is blocked as well, even though enforcement is off already: the coverage check
    // does not look at the requested value.
    for (bool value : {true, false}) {
        auto blocked = rt_.run(session::set_mtls_enforcement(*session_, HsmPolicy{PolicyType::EnforceMtls, value},
                                                             std::nullopt));
        ASSERT_FALSE(blocked.has_value());
        EXPECT_EQ(blocked.error().display(),
                  "Failed to set the mtls enforcement. Trust anchors must have full coverage.");
    }
    EXPECT_TRUE(logs_.contains(level::err, "Set mTLS enforcement Failed. Trust Anchor 1 has partial coverage."));
    EXPECT_EQ(policy_on_nodes(kEnforceMtls), (Both{false, false}));

    // Registering the same text writes it to its slot on every HSM: the one lacking it
    // takes it, the one holding it refuses a second copy, and that refusal is the answer.
    auto repaired = rt_.run(session::register_mtls_trust_anchor(*session_, pki_->ca.cert_pem(), std::nullopt));
    ASSERT_FALSE(repaired.has_value());
    // The call failed and still changed the cluster: node 1 went from no anchor to one, node 0
    // kept its own. A caller must not read this error as "nothing happened"; the listing is what
    // shows the coverage.
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(cluster_->mgmt(i).trust_anchor_count(), 1u);
    auto listed = rt_.run(session::list_mtls_trust_anchors(*session_));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, (std::vector<session::MtlsTrustAnchor>{{pki_->ca.cert_pem(), 1, 1, false}}));

    // Cryptography logging is a valid kind for set_policy but not for this call. Coverage is
    // complete by now, so the partial anchor cannot be what is refused.
    auto wrong = rt_.run(session::set_mtls_enforcement(*session_, HsmPolicy{PolicyType::CryptoLogging, true}, std::nullopt));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().display(), "Policy not defined");

    // The state before the switch, with both clients let in by both nodes. Without it, the refusal
    // of the other client further down could be put down to something other than enforcement.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(cluster_->mgmt(i).admits_client_certificate(pki_->other_client.cert_pem));
        EXPECT_TRUE(node_answers(i, pki_->client)) << "node " << i;
        EXPECT_TRUE(node_answers(i, pki_->other_client)) << "node " << i;
    }
    ASSERT_TRUE(rt_.run(session::set_mtls_enforcement(*session_, enforce, std::nullopt)).has_value());
    EXPECT_EQ(policy_on_nodes(kEnforceMtls), (Both{true, true}));
    // Asked with false and answered with true: the value in the argument is a filler, and the
    // result comes from the nodes.
    EXPECT_EQ(rt_.run(session::get_mtls_enforcement(*session_, HsmPolicy{PolicyType::EnforceMtls, false})),
              (PolicyState{PolicyType::EnforceMtls, true}));
    // Admission is checked at two levels, by the node's own judgement of the certificate text and
    // by a real connection, so that neither a wrong rule nor a rule the handshake ignores can
    // pass.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(cluster_->mgmt(i).admits_client_certificate(pki_->client.cert_pem));
        EXPECT_FALSE(cluster_->mgmt(i).admits_client_certificate(pki_->other_client.cert_pem));
        // Through the nodes' own handshakes: the anchor's client in, the other CA's out.
        EXPECT_TRUE(node_answers(i, pki_->client)) << "node " << i;
        EXPECT_FALSE(node_answers(i, pki_->other_client)) << "node " << i;
    }

    // The session can still make changes while enforcement is on, which is needed to switch it off
    // again. The other CA's client is then admitted as before.
    ASSERT_TRUE(rt_.run(session::set_mtls_enforcement(*session_, HsmPolicy{PolicyType::EnforceMtls, false},
                                                      std::nullopt))
                    .has_value());
    EXPECT_EQ(policy_on_nodes(kEnforceMtls), (Both{false, false}));
    EXPECT_TRUE(cluster_->mgmt(0).admits_client_certificate(pki_->other_client.cert_pem));
    for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(node_answers(i, pki_->other_client)) << "node " << i;
}

// An approval serves the one change it was given for: refusals that need no HSM come
// before it is made, a change the HSMs refuse withdraws it (its tokens deleted, the
// session's record gone), a success leaves no record behind, and a change made without
// one leaves the session's approvals alone.
TEST_F(PolicyMtlsTest, AnApprovalLastsOnlyForItsChange) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(login_admin());
    sim::CertSpec expired_spec{.common_name = "Expired CA", .is_ca = true};
    expired_spec.not_before_offset_s = -7200;
    expired_spec.not_after_offset_s = -3600;
    const std::string expired = pki_->ca.issue(expired_spec).cert_pem;
    // The same anchor goes into slot 1 of both nodes, giving full coverage. It is the duplicate
    // for the second refusal below and leaves slot 2 free for the registration near the end.
    cluster_->mgmt(0).install_trust_anchor(1, pki_->other_ca.cert_pem(), 1);
    cluster_->mgmt(1).install_trust_anchor(1, pki_->other_ca.cert_pem(), 1);

    struct Refusal {
        const char* what;
        std::function<std::string(core::QuorumApproval)> run;  // the error's text; "ok" when none
        std::string text;
    };
    // None of the expected texts is part of "ok", so a call that succeeds against expectation
    // fails the comparison and error() is not read on a success.
    const auto text_of = [](const auto& r) { return r ? std::string("ok") : r.error().display(); };
    // These calls are refused on what the session can find out without changing an HSM. The
    // approval is moved into the call, so each case needs a new one.
    const Refusal local[] = {
        {"an expired certificate",
         [&](core::QuorumApproval a) { return text_of(rt_.run(session::register_mtls_trust_anchor(*session_, expired, std::move(a)))); },
         "The provided certificate has expired. Error: "},
        {"a certificate already registered",
         [&](core::QuorumApproval a) {
             return text_of(rt_.run(session::register_mtls_trust_anchor(*session_, pki_->other_ca.cert_pem(), std::move(a))));
         },
         "Invalid Certificate: Trust anchor already exists."},
        {"slot 3",
         [&](core::QuorumApproval a) {
             return text_of(rt_.run(session::deregister_mtls_trust_anchor(*session_, std::uint32_t{3}, std::move(a))));
         },
         "Invalid slot id: 3."},
        {"an undefined policy",
         [&](core::QuorumApproval a) {
             return text_of(rt_.run(session::set_policy(*session_, HsmPolicy{PolicyType::Undefined, true}, std::move(a))));
         },
         "Policy not defined"},
    };
    for (const auto& c : local) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(c.run(partition_approval()), ::testing::HasSubstr(c.text));
        // The approval was handed in, but the refusal came first, so the session has no record of
        // it. The tokens issued for it do remain on the nodes, which is why they are cleared after
        // the loop.
        EXPECT_FALSE(partition_approved()) << "nothing was approved";
        for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(cluster_->mgmt(i).trust_anchor_count(), 1u);
    }

    // The second HSM refuses the policy change after the approval was made.
    rt_.run(session::delete_quorum_token(std::nullopt, *session_, true, [](auto c, const auto& data, auto all, bool) {
        return session::delete_quorum_token_on_connection(c, data, all);
    }));
    ASSERT_EQ(tokens_held(), 0u);
    // Replaces the answer of node 1 alone, and for the rest of the test. The approval can still be
    // made on both nodes, so the failure comes after it; the later steps work on trust anchors and
    // do not meet this handler.
    cluster_->hsm(1).on(sim::handler_wire::kMsgLibrary, kSetPolicyOpcode, [](const sim::SimRequest&) {
        return std::optional<sim::SimReply>(sim::handler_wire::failure(sim::kStatusFunctionFailed));
    });
    auto refused = rt_.run(session::set_policy(*session_, HsmPolicy{PolicyType::CryptoLogging, true}, partition_approval()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "Input data or parameter is not valid for this operation. Internal error code: 0x000000AC");
    EXPECT_FALSE(partition_approved()) << "the approval went with the failed change";
    // The approval brought in two tokens, one from each node. Zero means that both are gone,
    // including the one on node 0, which has no failure handler.
    EXPECT_EQ(tokens_held(), 0u) << "its tokens were deleted";

    // A change with an approval leaves no record of it; one without keeps the record it
    // found.
    auto registered = rt_.run(session::register_mtls_trust_anchor(*session_, pki_->ca.cert_pem(), partition_approval()));
    ASSERT_TRUE(registered.has_value()) << registered.error().display();
    EXPECT_FALSE(partition_approved());
    // The record is put in by hand, as a successful change leaves none. The removal that follows
    // passes no approval and must leave this record where it is.
    session_->internal().approved_quorum_token_tracker.insert(kPartitionService, partition_approval());
    ASSERT_TRUE(rt_.run(session::deregister_mtls_trust_anchor(*session_, std::uint32_t{2}, std::nullopt)).has_value());
    EXPECT_TRUE(partition_approved()) << "a change that used no approval withdraws none";
}

// A fresh RSA public key in PEM form.
std::string rsa_public_pem() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) throw std::runtime_error("PEM_write_bio_PUBKEY");
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which is not null-terminated and goes away with
    // the BIO. The text is therefore copied by length, and the returned string is built before the
    // BIO is freed.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// No usable HSM: every cluster-wide change (and the trust anchor listing the enforcement
// relies on) fails as disconnected, and nothing is recorded.
TEST_F(PolicyMtlsTest, ChangesWithoutAnyUsableHsmAreDisconnected) {
    auto hooks = sim::testing::quick_session_hooks();
    hooks.lookup_delay = std::chrono::milliseconds(0);
    auto features = kAllFeatures;
    // Added to a copy, since the shared list is const. The masked user case expects the
    // disconnected error, so its feature is switched on to keep a feature gate from answering
    // first.
    features.push_back("InsertMaskedUserObject");
    ASSERT_NO_FATAL_FAILURE(start(std::move(features), std::move(hooks)));
    ASSERT_NO_FATAL_FAILURE(login_admin());
    // Has to be made before the disconnect below, because the tokens come from the nodes. A call
    // consumes the approval it is given, so this one is kept and copied for the cases that need
    // it.
    const auto approval = partition_approval();
    // Happens after the login, so the cases fail for want of a connection and not because nobody
    // is logged in.
    for (std::size_t i = 0; i < 2; ++i) rt_.run(members_[i]->disconnect());

    const auto text_of = [](const auto& r) { return r ? std::string("ok") : r.error().display(); };
    const auto copy = [&] { return session::copy_quorum_approval(approval); };
    // The lambdas capture by reference and run in the loop below, one at a time; building the
    // table sends nothing. The inputs are chosen so that no check of the arguments answers first.
    const struct {
        const char* what;
        std::function<std::string()> run;
    } cases[] = {
        {"set policy", [&] { return text_of(rt_.run(session::set_policy(*session_, HsmPolicy{PolicyType::CryptoLogging, true}, std::nullopt))); }},
        {"set policy, approved", [&] { return text_of(rt_.run(session::set_policy(*session_, HsmPolicy{PolicyType::CryptoLogging, true}, copy()))); }},
        {"mTLS enforcement", [&] { return text_of(rt_.run(session::set_mtls_enforcement(*session_, HsmPolicy{PolicyType::EnforceMtls, true}, std::nullopt))); }},
        {"audit level", [&] { return text_of(rt_.run(session::set_audit_log_level(*session_, AuditLogLevel::ManagementOnly, std::nullopt))); }},
        {"register", [&] { return text_of(rt_.run(session::register_mtls_trust_anchor(*session_, pki_->ca.cert_pem(), copy()))); }},
        {"deregister", [&] { return text_of(rt_.run(session::deregister_mtls_trust_anchor(*session_, std::uint32_t{1}, copy()))); }},
        {"list anchors", [&] { return text_of(rt_.run(session::list_mtls_trust_anchors(*session_))); }},
        {"approve", [&] { return text_of(rt_.run(session::approve_quorum_token(*session_, copy()))); }},
        {"delete tokens", [&] {
             return text_of(rt_.run(session::delete_quorum_token(std::nullopt, *session_, std::nullopt,
                                                                 [](auto c, const auto& data, auto all, bool) {
                                                                     return session::delete_quorum_token_on_connection(c, data, all);
                                                                 })));
         }},
        {"generate a token", [&] {
             return text_of(rt_.run(session::generate_quorum_token(*session_, session::QuorumService::SetPartitionData, std::nullopt)));
         }},
        {"set a quorum value", [&] {
             return text_of(rt_.run(session::set_quorum_value(*session_, session::QuorumService::MiscCryptoOfficer, 1, std::nullopt)));
         }},
        {"create a user", [&] {
             return text_of(rt_.run(session::create_user(*session_, "newuser", secret_alloc::SecretVec::from_string("pw-1234"),
                                                         core::UserRole(core::UserRoleKind::CryptoUser), std::nullopt)));
         }},
        {"delete a user", [&] {
             // Names a user that exists on both nodes, the one logged in. It is not deleted,
             // because the request has no node to go to.
             return text_of(rt_.run(session::delete_user(*session_, std::string(kAdmin),
                                                         core::UserRole(core::UserRoleKind::Admin), std::nullopt)));
         }},
        {"set a token time limit", [&] {
             return text_of(rt_.run(session::set_timeout_quorum_token(*session_, std::chrono::seconds(60), true)));
         }},
        {"change one's own password", [&] {
             return text_of(rt_.run(session::change_user_password(*session_, secret_alloc::SecretVec::from_string("pw-5678"),
                                                                  std::nullopt, 2, session::PasswordChangeMode::Confirmed,
                                                                  marshaling::new_fixed_username(kAdmin).value())));
         }},
        {"register a quorum key", [&] {
             // The signature is 256 zero bytes, the length a 2048-bit RSA key produces. The right
             // length matters and the content does not, as no node is there to verify it.
             return text_of(rt_.run(session::register_public_key(*session_, rsa_public_pem(),
                                                                 session::QuorumKeyRegistration{{1}, std::vector<std::uint8_t>(256, 0)})));
         }},
        {"insert a masked user", [&] { return text_of(rt_.run(session::insert_masked_user(*session_, session::MaskedUser{}))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One text for all cases, with or without an approval and for reads as well as changes:
        // having no node must not look like an empty list or a change that worked.
        EXPECT_EQ(c.run(), "Communication with the device was lost during the execution of the function.");
        // Checked after each case, so that an approval recorded by one of the approved calls is
        // pinned to that case and cannot carry over to the next.
        EXPECT_FALSE(partition_approved());
    }
}

}  // namespace policy_mtls_test
}  // namespace velmora::integration
