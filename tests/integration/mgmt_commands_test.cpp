// The management commands over the wire against the simulated HSM: connection set-up,
// login and users, quorum tokens, policies and trust anchors, HSM and cluster
// information, random data.

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "codec/hsm_info_commands.hpp"
#include "codec/policy_commands.hpp"
#include "codec/quorum_commands.hpp"
#include "codec/random_commands.hpp"
#include "codec/response_checks.hpp"
#include "codec/setup_commands.hpp"
#include "codec/user_commands.hpp"
#include "integration/mgmt_wire_fixture.hpp"
#include "support/error_matchers.hpp"

namespace velmora::integration {
namespace mgmt_commands_test {

using test_support::IsError;

using codec::UserType;
using core::FirmwareErrorKind;
using marshaling::FixedUsername;
using secret_alloc::SecretVec;

// Runs the management commands over a real connection to the simulator and checks both the decoded
// answers and what the simulator recorded. Codec functions build the requests, apart from the
// cluster information one made by hand, and the fixture's plain() or secure() carries them before
// a codec function reads the answer. Logins belong to session_, and the fixture sets up a new
// simulator and session for each test, so a test that needs an officer has to call login_officer()
// itself. Refusals come back as error values to compare, while a request that cannot be built or
// sent throws and ends the test.
FixedUsername name(std::string_view n) { return marshaling::new_fixed_username(n).value(); }
// The overload for Bytes exists for kOfficerPassword, which the fixture holds in that form; the
// other one serves string literals.
SecretVec pw(const Bytes& b) { return SecretVec::copy_of(b); }
SecretVec pw(std::string_view s) { return SecretVec::copy_of(Bytes(s.begin(), s.end())); }

class MgmtCommands : public MgmtWireTest {
protected:
    // A failed ASSERT leaves only this helper, so the calling test goes on and its later officer
    // commands are refused too.
    void login_officer() {
        auto req = codec::create_login_request(session_, UserType::QX_CRYPTO_OFFICER, name("admin"), pw(kOfficerPassword));
        ASSERT_TRUE(req);
        ASSERT_TRUE(codec::process_login_response(secure(*req)));
    }
    // Returns the HSM's answer instead of asserting, so a test can expect a refusal. Only a
    // request that cannot be built throws, through value().
    std::expected<void, core::FirmwareError> login(std::string_view user, UserType type, std::string_view password) {
        return codec::process_login_response(secure(codec::create_login_request(session_, type, name(user), pw(password)).value()));
    }
    // A build failure throws here, which keeps it apart from the returned error: a test expecting
    // a refusal cannot pass because the request was never sent.
    std::expected<void, core::FirmwareError> create_user(std::string_view user, std::string_view password) {
        auto req = codec::create_create_user_request(session_, UserType::QX_CRYPTO_USER, name(user), pw(password));
        if (!req) throw std::runtime_error(req.error().display());
        return codec::process_create_user_response(secure(*req));
    }
    // Collects the user list page by page, each request naming the highest user id seen so far and
    // starting from 0. The number of requests goes to pages when the caller passes a pointer.
    std::vector<codec::UserRecord> all_users(std::size_t* pages = nullptr) {
        std::vector<codec::UserRecord> users;
        std::uint32_t last = 0;
        for (std::size_t page_count = 1;; ++page_count) {
            auto page = codec::process_list_users_response(secure(codec::create_list_users_request(session_, last).value()));
            if (!page) throw std::runtime_error(page.error().display());
            users.insert(users.end(), page->users.begin(), page->users.end());
            if (pages != nullptr) *pages = page_count;
            // The list is complete once a page holds as many users as it reports. With five users
            // and a limit of two the pages hold 2 of 5, 2 of 3 and 1 of 1, so the third ends the
            // loop. An empty page ends it as well, since the cursor could not advance any more.
            if (page->users.size() == page->reported_count || page->users.empty()) break;
            // Taking the maximum makes the cursor independent of the order of users within a page.
            for (const auto& u : page->users) last = std::max(last, u.user_id);
        }
        return users;
    }
    static std::string text(const FixedUsername& u) { return std::string(u.bytes().begin(), u.bytes().end()); }
};

TEST_F(MgmtCommands, ConnectionSetUp) {
    // The version offer and its answer.
    auto version = codec::process_server_version_response(plain(
        codec::create_server_version_request(codec::kServerVersionOfferMajor, codec::kServerVersionOfferMinor).value()));
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, (codec::ComponentVersion{2, 9}));
    // Exactly one recorded offer also shows that the fixture's SetUp sent none of its own over
    // this connection.
    ASSERT_EQ(mgmt_->offered_versions().size(), 1u);
    EXPECT_EQ(mgmt_->offered_versions()[0].major, 2);
    EXPECT_EQ(mgmt_->offered_versions()[0].minor, 9);

    // Server information of the management connection, echoed on the cryptographic one.
    auto details = codec::process_server_info_response(plain(codec::create_management_server_info_request()));
    ASSERT_TRUE(details);
    // The tail comes from the answer just decoded, so the management request has to go first; the
    // simulator accepts the cryptographic one only with the matching bytes.
    EXPECT_TRUE(codec::process_status_response(
        plain(codec::create_crypto_server_info_request(codec::server_details_tail(details->details)))));
    auto wrong = codec::server_details_tail(details->details);
    // XOR with 0xFF inverts all eight bits, so the byte differs from the right one whatever its
    // value was.
    wrong[0] ^= 0xFF;
    EXPECT_FALSE(codec::process_status_response(plain(codec::create_crypto_server_info_request(wrong))));

    // The version report goes out without waiting for anything.
    const core::ClientInfo info{"linux 6.1", "build-42", core::ClientKind::Ksp, core::ClientVersion{5, 18, 1}};
    ASSERT_TRUE(dispatcher_->dispatch_request_without_wait(codec::create_version_report_request(info).value()));
    // No answer comes back to wait for, so the test waits until the simulator has recorded the
    // report before it reads the first entry.
    ASSERT_TRUE(sim_->wait_until([&] { return !mgmt_->version_reports().empty(); }));
    const Bytes report = mgmt_->version_reports()[0];
    EXPECT_EQ(report[16], 8);
    // The text takes 18 bytes, 32 up to but not including 50: nine for "linux 6.1", one for the
    // colon and eight for "build-42".
    EXPECT_EQ(std::string(report.begin() + 32, report.begin() + 50), "linux 6.1:build-42");

    // The handle in this answer is needed by the authorization below, which fixes the order of the
    // two commands.
    auto app = codec::process_app_initialize_response(plain(codec::create_app_initialize_request().value()));
    ASSERT_TRUE(app);
    EXPECT_EQ(*app, (codec::AppInitializeResult{0x0100, 2}));

    // From here on the commands travel through the end-to-end session and carry its handle, unlike
    // the plain set-up commands above.
    EXPECT_TRUE(codec::process_authorize_session_response(
        secure(codec::create_authorize_session_request(session_, app->app_handle).value())));

    const Bytes partition(codec::kPartitionName.begin(), codec::kPartitionName.end());
    auto part = codec::process_get_partition_info_response(
        secure(codec::create_get_partition_info_request(session_, partition).value()));
    ASSERT_TRUE(part);
    // The returned bytes begin at record offset 16, so record offset 64 is found at index 48.
    EXPECT_EQ((*part)[64 - 16], 2);  // the FIPS state byte at record offset 64
}

TEST_F(MgmtCommands, HsmAndClusterInformation) {
    auto info = codec::process_get_hsm_info_response(secure(codec::create_get_hsm_info_request(session_).value()));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->model, "Simulated HSM");
    EXPECT_EQ(info->version_text, "3.4");
    EXPECT_EQ(info->firmware_version, (codec::FirmwareVersion{1, 3, 4}));
    EXPECT_EQ(info->text_e, "3.4");
    EXPECT_EQ(info->text_a, "SIM0000001");
    EXPECT_EQ(info->wide_values[0], 1u);

    // This request is put together by hand: a zeroed header with three fields set and no payload.
    // It goes out plain and therefore names no session.
    marshaling::MessageHeader h{};
    h.msg_type = codec::kMsgTypeClusterInfo;
    h.out_len = static_cast<std::uint16_t>(codec::kClusterInfoSize);
    h.inconnid = marshaling::kUnassignedInconnid;
    auto nodes = codec::process_cluster_info_response(plain(marshaling::HsmRequest(h, {}, {})));
    ASSERT_TRUE(nodes);
    // These are the two nodes that the fixture's config() gives the simulator, in the same order;
    // a change there has to be repeated here.
    EXPECT_EQ(*nodes, (std::vector<codec::NodeInfo>{{"hsm-b.example", 1, 2}, {"hsm-c.example", 2, 3}}));
}

TEST_F(MgmtCommands, LoginAndUsers) {
    // Nothing may be created before an officer logs in.
    auto early = create_user("alice", "alice-pw");
    EXPECT_THAT(early, IsError(FirmwareErrorKind::OfficerNotLoggedIn));

    auto bad = login("admin", UserType::QX_CRYPTO_OFFICER, "wrong");
    // The failed attempt must not lock the account or spoil the session, as the officer logs in on
    // the same session right after it.
    EXPECT_THAT(bad, IsError(FirmwareErrorKind::LoginFailure));
    login_officer();
    EXPECT_EQ(mgmt_->logged_in_user(session_), "admin");

    ASSERT_TRUE(create_user("alice", "alice-pw"));
    ASSERT_TRUE(create_user("bob", "bob-pw"));
    // A name that is taken is refused even with a different password, and the refusal must leave
    // the list at three users below.
    EXPECT_FALSE(create_user("bob", "again"));

    auto users = all_users();
    // Three users are the built-in officer and the two just created. The indexes below rely on the
    // list coming back in order of creation.
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(text(users[0].username), "admin");
    EXPECT_EQ(users[0].user_type, UserType::QX_CRYPTO_OFFICER);
    EXPECT_FALSE(users[0].status_bit30);  // no second factor
    EXPECT_FALSE(users[0].status_high);   // no quorum key
    EXPECT_EQ(text(users[1].username), "alice");
    EXPECT_EQ(users[1].user_type, UserType::QX_CRYPTO_USER);
    EXPECT_EQ(text(users[2].username), "bob");

    // The user is named by type and name together, not by the id that the list reports.
    ASSERT_TRUE(codec::process_delete_user_response(
        secure(codec::create_delete_user_request(session_, UserType::QX_CRYPTO_USER, name("bob")).value())));
    EXPECT_EQ(all_users().size(), 2u);

    // The officer sets the new password for alice without giving her old one. This has to happen
    // before the logout, while the session still has its officer.
    ASSERT_TRUE(codec::process_change_password_response(secure(
        codec::create_change_password_request(session_, UserType::QX_CRYPTO_USER, name("alice"), pw("new-pw")).value())));
    ASSERT_TRUE(codec::process_logout_response(secure(codec::create_logout_request(session_).value())));
    EXPECT_FALSE(mgmt_->logged_in_user(session_));
    // A second logout finds nobody logged in and is refused instead of being silently accepted.
    EXPECT_FALSE(codec::process_logout_response(secure(codec::create_logout_request(session_).value())));

    // Both halves are needed: the old password failing shows that it was replaced, and the new one
    // working shows by what.
    EXPECT_THAT(login("alice", UserType::QX_CRYPTO_USER, "alice-pw"), IsError(FirmwareErrorKind::LoginFailure));
    EXPECT_TRUE(login("alice", UserType::QX_CRYPTO_USER, "new-pw"));
    // The refusals in this test were answers to well-formed requests, so none of them may raise
    // this counter.
    EXPECT_EQ(mgmt_->malformed_requests(), 0u);
}

class PagedUsers : public MgmtCommands {
protected:
    // The base fixture calls config() from SetUp(), when the object is fully constructed, so this
    // override takes effect. It starts from the base settings because login_officer() depends on
    // the officer password set there.
    sim::MgmtConfig config() const override {
        auto c = MgmtCommands::config();
        c.users_page_limit = 2;
        return c;
    }
};

TEST_F(PagedUsers, ListUsersPagesThroughEveryUser) {
    login_officer();
    for (const char* u : {"u1", "u2", "u3", "u4"}) ASSERT_TRUE(create_user(u, "pw"));
    std::size_t pages = 0;
    const auto users = all_users(&pages);
    // The officer and four users make five; at two a page that takes three requests.
    EXPECT_EQ(pages, 3u);
    ASSERT_EQ(users.size(), 5u);
    // Strictly rising ids across the whole result show that no user was delivered twice where one
    // page ends and the next begins.
    for (std::size_t i = 1; i < users.size(); ++i) EXPECT_LT(users[i - 1].user_id, users[i].user_id);
}

TEST_F(MgmtCommands, PoliciesAndTrustAnchors) {
    auto refused = codec::process_set_policy_response(
        secure(codec::create_set_policy_request(session_, {core::PolicyType::EnforceMtls, true}).value()));
    // Without a login the change is refused, and the listing below confirms that EnforceMtls is
    // still off.
    EXPECT_THAT(refused, IsError(FirmwareErrorKind::OfficerNotLoggedIn));
    login_officer();

    auto before = codec::process_list_policy_response(secure(codec::create_list_policy_request(session_).value()));
    ASSERT_TRUE(before);
    EXPECT_EQ(*before, (std::vector<codec::HsmPolicy>{{core::PolicyType::MgmtLogging, true},
                                                      {core::PolicyType::CryptoLogging, false},
                                                      {core::PolicyType::EnforceMtls, false}}));
    ASSERT_TRUE(codec::process_set_policy_response(
        secure(codec::create_set_policy_request(session_, {core::PolicyType::EnforceMtls, true}).value())));
    auto after = codec::process_list_policy_response(secure(codec::create_list_policy_request(session_).value()));
    ASSERT_TRUE(after);
    // Index 2 is the place of EnforceMtls in the listing checked above, so this relies on the
    // order staying the same after a change.
    EXPECT_EQ((*after)[2], (codec::HsmPolicy{core::PolicyType::EnforceMtls, true}));

    auto empty = codec::process_get_trust_anchor_response(secure(codec::create_get_trust_anchor_request(session_, 1).value()));
    // The result has two layers: the outer one says that the command succeeded, the inner one
    // whether an anchor is stored. A missing anchor is a success with an empty inner value.
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());

    const std::string pem = pki_->ca.cert_pem();
    // The same request is used twice, so the second call differs from the first only in that the
    // anchor is already there. The 3 comes back as the anchor's version.
    const auto store = [&] {
        return codec::process_status_response(secure(
            codec::create_register_trust_anchor_request(session_, Bytes(pem.begin(), pem.end()), 1, 3).value()));
    };
    ASSERT_TRUE(store());
    auto again = store();
    EXPECT_THAT(again, IsError(FirmwareErrorKind::Certificate));

    auto anchor = codec::process_get_trust_anchor_response(secure(codec::create_get_trust_anchor_request(session_, 1).value()));
    ASSERT_TRUE(anchor);
    ASSERT_TRUE(anchor->has_value());
    EXPECT_EQ((*anchor)->certificate, pem);
    EXPECT_EQ((*anchor)->version, 3u);

    ASSERT_TRUE(codec::process_status_response(secure(codec::create_deregister_trust_anchor_request(session_, 1).value())));
    auto gone = codec::process_get_trust_anchor_response(secure(codec::create_get_trust_anchor_request(session_, 1).value()));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
    EXPECT_EQ(mgmt_->malformed_requests(), 0u);
}

// An approver's RSA key: registered with the HSM, used to sign quorum tokens.
class Approver {
public:
    // A 2048-bit key makes 256-byte signatures, the size on which approval() and its record layout
    // depend.
    Approver() : key_(EVP_RSA_gen(2048)) {
        if (key_ == nullptr) throw std::runtime_error("EVP_RSA_gen");
    }
    ~Approver() { EVP_PKEY_free(key_); }
    // The object owns a raw key pointer; a copy would free the same key a second time.
    Approver(const Approver&) = delete;
    Approver& operator=(const Approver&) = delete;

    codec::UserPublicKey public_key() const { return {param(OSSL_PKEY_PARAM_RSA_N), param(OSSL_PKEY_PARAM_RSA_E)}; }

    // The 289-byte approval: user type, name field, signature over the token.
    codec::ApprovalRecord approval(std::string_view user, std::span<const std::uint8_t> token) const {
        // The record starts zeroed, which pads the name field. Byte 0 is the type, bytes 1 to 32
        // the name and bytes 33 to 288 the signature, so a name may have at most 32 bytes.
        codec::ApprovalRecord rec{};
        rec[0] = 1;
        std::copy(user.begin(), user.end(), rec.begin() + 1);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // The length goes in as the room available and comes out as the bytes written, which is
        // why it is compared with 256 again afterwards.
        std::size_t len = 256;
        if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_) != 1 ||
            EVP_DigestSign(md, rec.data() + 33, &len, token.data(), token.size()) != 1 || len != 256) {
            EVP_MD_CTX_free(md);
            throw std::runtime_error("signing");
        }
        EVP_MD_CTX_free(md);
        return rec;
    }

private:
    // Gives a key number as big-endian bytes without leading zeros: 256 bytes for the modulus and
    // three, 01 00 01, for the usual exponent 65537. The call allocates the number because bn
    // starts as null, so it has to be freed here.
    Bytes param(const char* which) const {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key_, which, &bn);
        Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
        BN_free(bn);
        return out;
    }
    EVP_PKEY* key_;
};

TEST_F(MgmtCommands, QuorumTokenFlow) {
    login_officer();
    constexpr std::uint32_t kUserMgmt = 3;
    // Two approvals are now required for this service, yet create_user() further down is still
    // expected to succeed without a token.
    ASSERT_TRUE(codec::process_set_m_value_response(secure(codec::create_set_m_value_request(session_, kUserMgmt, 2).value())));
    auto m = codec::process_get_m_value_response(secure(codec::create_get_m_value_request(session_, kUserMgmt).value()));
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, 2);
    ASSERT_TRUE(codec::process_set_token_timeout_response(
        secure(codec::create_set_token_timeout_request(session_, 300, true).value())));
    auto timeouts = codec::process_get_token_timeout_response(secure(codec::create_get_token_timeout_request(session_).value()));
    ASSERT_TRUE(timeouts);
    // The flag true selected the first of the two timeouts; the other one keeps its 0.
    EXPECT_EQ(*timeouts, (codec::TokenTimeouts{300, 0}));

    // Two approvers with their quorum keys registered.
    Approver first;
    Approver second;
    // The pairs hold pointers because an initializer list copies its elements and an Approver
    // cannot be copied.
    for (auto [user, key] : {std::pair{"approver1", &first}, std::pair{"approver2", &second}}) {
        ASSERT_TRUE(create_user(user, "pw"));
        // The registration proves the private half: a signature over the caller's token.
        const Bytes token_data(32, 0x7A);
        // approval() is reused only for its signature; the 33 bytes of type and name in front of
        // it are skipped when copying.
        const auto proof = key->approval(user, token_data);
        codec::TokenSignature signature{};
        std::copy(proof.begin() + 33, proof.end(), signature.begin());
        ASSERT_TRUE(codec::process_register_m_of_n_key_response(secure(
            codec::create_register_m_of_n_key_request(session_, UserType::QX_CRYPTO_USER, name(user), token_data,
                                                      key->public_key(), signature)
                .value())));
    }

    auto token = codec::process_get_token_response(marshaling::to_secret_response(
        secure(codec::create_get_token_request(session_, kUserMgmt, name("admin"), 0x1234).value())));
    ASSERT_TRUE(token);
    utils::ByteCursor cursor(token->as_slice());
    const auto decoded = codec::parse_quorum_token(cursor);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->service, core::QuorumService::SERVICE_USER_MGMT);
    EXPECT_EQ(decoded->handle, 0x1234u);
    // The token carries the timeout set above, so that command has to come before the token is
    // requested.
    EXPECT_EQ(decoded->timeout.count(), 300u);
    EXPECT_EQ(mgmt_->token_count(), 1u);

    // Sends a single approval for the token, hence the 1 given to the decoder. The token itself
    // goes out unchanged each time; only the approval varies.
    const auto approve = [&](const codec::ApprovalRecord& rec) {
        return codec::process_approve_token_response(
            secure(codec::create_approve_token_request(session_, token->as_slice(), rec).value()), 1);
    };
    // A signature over other bytes does not count.
    Bytes other(token->as_slice().begin(), token->as_slice().end());
    // Flips one bit in the last byte of the 80-byte token. The signature over this copy is valid
    // in itself but does not match the token being approved.
    other[79] ^= 1;
    auto forged = approve(first.approval("approver1", other));
    ASSERT_TRUE(forged);  // the answer's QuorumFailed status is read like success
    EXPECT_THAT(forged->approval_results[0], IsError(FirmwareErrorKind::QuorumFailed));
    EXPECT_EQ(forged->accepted_approvals, 0u);

    // The forged attempt must not use up the approver's turn: the same user now signs the real
    // token and is counted.
    auto one = approve(first.approval("approver1", token->as_slice()));
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->approval_results[0]);
    EXPECT_EQ(one->required_approvals, 2u);
    EXPECT_EQ(one->accepted_approvals, 1u);
    auto two = approve(second.approval("approver2", token->as_slice()));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->accepted_approvals, 2u);

    auto listed = codec::process_list_tokens_response(secure(codec::create_list_tokens_request(session_, 0).value()));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    ASSERT_EQ((*listed)[0].approvers.size(), 2u);
    // Approvers are listed in the order in which they approved, so the second one is at index 1.
    EXPECT_EQ(text((*listed)[0].approvers[1]), "approver2");

    ASSERT_TRUE(codec::process_delete_tokens_response(
        secure(codec::create_delete_tokens_request(session_, 0, token->as_slice()).value())));
    auto none = codec::process_list_tokens_response(secure(codec::create_list_tokens_request(session_, 0).value()));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(mgmt_->malformed_requests(), 0u);
}

TEST_F(MgmtCommands, ListTokensKeepsWhatFitsInTheBuffer) {
    login_officer();
    // 80 + 4 bytes an entry: 10200 bytes hold 121 entries, the 122nd arrives cut.
    for (int i = 0; i < 122; ++i) {
        ASSERT_TRUE(codec::process_get_token_response(marshaling::to_secret_response(
            secure(codec::create_get_token_request(session_, 5, name("admin"), static_cast<std::uint64_t>(i)).value()))));
    }
    // 121 entries take 10164 bytes and leave 36, too few for another 84. The decoder has to drop
    // the cut entry and still report success.
    auto listed = codec::process_list_tokens_response(secure(codec::create_list_tokens_request(session_, 0).value()));
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(listed->size(), 121u);
    // The handles count up from 0, so the 121st token has handle 120; this shows that the last one
    // issued was dropped and not an earlier one.
    EXPECT_EQ(listed->back().token.handle, 120u);
}

TEST_F(MgmtCommands, RandomData) {
    // The length is given to the request and again to the decoder, so the two have to be changed
    // together.
    const auto draw = [&] {
        return codec::process_generate_random_response(secure(codec::create_generate_random_request(session_, 48).value()),
                                                       48);
    };
    auto a = draw();
    auto b = draw();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->size(), 48u);
    // Two honest draws of 48 bytes agree with a chance of 1 in 2^384, so equal results mean
    // repeated output.
    EXPECT_NE(*a, *b);
}

}  // namespace mgmt_commands_test
}  // namespace velmora::integration
