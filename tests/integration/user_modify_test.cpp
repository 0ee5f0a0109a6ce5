// Modifying HSM users on two simulated HSMs: a new password under each second-factor and
// quorum-key state a user can be in, and a second-factor token registered with per-HSM
// signatures made by OpenSSL, after which the user logs in only with that key.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "quorum_approver.hpp"
#include "session/admin/user_modify.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/quorum/quorum_cluster.hpp"
#include "sim_session_fixture.hpp"

namespace velmora::integration {
namespace user_modify_test {

using quorum_approver::approval_of;
using quorum_approver::Bytes;
using quorum_approver::QuorumApprover;
using secret_alloc::SecretVec;

// The fixture starts a simulated cluster, seeds the same users on both nodes and logs an officer
// in. A test then drives session::modify_user through modify(), which flattens the result to "ok"
// or the error's text, and reads the nodes' stored users back through on_node(). TokenKey makes
// the signatures, ShapedStrategy hands them to a registration through a callable the test
// supplies, and LoginSigner signs for a later login. Accepted changes stay on the nodes, so the
// order of steps within a test matters.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
const core::UserRole kCryptoUser(core::UserRoleKind::CryptoUser);
const core::UserRole kAdmin(core::UserRoleKind::Admin);

// Copies the characters without a terminator, so "" gives an empty buffer; the empty-password
// check relies on that.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Writes the public half as PEM into a memory BIO; the private half of the pair never goes in.
std::string pem_of(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) throw std::runtime_error("PEM_write_bio_PUBKEY");
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminator. The length is
    // therefore needed, and the string must be copied out before the BIO is freed at return.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// An RSA key signing tokens as the HSMs check them (PKCS#1 v1.5, SHA-256 over the token).
class TokenKey {
public:
    // The default of 2048 bits gives the 256-byte modulus and signature that the refusal texts
    // name as required; 4096 gives 512. EVP_PKEY_Q_keygen is variadic and reads the RSA size as a
    // size_t, so the cast must stay.
    explicit TokenKey(unsigned bits = 2048)
        : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)), EVP_PKEY_free) {
        // Key generation reports failure as null. Throwing here means pem() and sign() can count
        // on a key.
        if (!key_) throw std::runtime_error("EVP_PKEY_Q_keygen");
    }
    [[nodiscard]] std::string pem() const { return pem_of(key_.get()); }
    // The token goes in as a finished digest: EVP_PKEY_sign does not hash. The SHA-256 setting
    // chooses the prefix put before the token in the padded block and makes OpenSSL insist on a
    // 32-byte input.
    [[nodiscard]] Bytes sign(std::span<const std::uint8_t> token) const {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
        std::size_t len = 0;
        // The last call in this chain has a null output, so it signs nothing and just sets len,
        // 256 for a 2048-bit key. Padding and digest have to be set after sign_init, which resets
        // the context's operation.
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
            EVP_PKEY_sign(ctx.get(), nullptr, &len, token.data(), token.size()) != 1) {
            throw std::runtime_error("EVP_PKEY_sign");
        }
        Bytes out(len);
        if (EVP_PKEY_sign(ctx.get(), out.data(), &len, token.data(), token.size()) != 1) throw std::runtime_error("sign");
        out.resize(len);
        return out;
    }

private:
    // Sole owner of the pair. The class can be moved but not copied, which is why the helpers take
    // a TokenKey by reference.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// A strategy whose answer a test shapes from the tokens it is given.
class ShapedStrategy final : public session::MfaStrategy {
public:
    using Shape = std::function<std::expected<session::SignedTokens, session::TokenSignError>(
        const std::vector<session::UnsignedToken>&)>;
    // The callable is stored by value, but the tests' lambdas capture their keys by reference, so
    // a strategy must not be run after those locals are gone.
    explicit ShapedStrategy(Shape shape) : shape_(std::move(shape)) {}
    boost::asio::awaitable<std::expected<session::SignedTokens, session::TokenSignError>> sign_tokens(
        std::vector<session::UnsignedToken> tokens) override {
        // Counted before the callable runs, so an answer that is an error counts as well.
        ++calls;
        co_return shape_(tokens);
    }
    // Tests read this after modify() returns: 1 means a single request covered both HSMs, 0 that
    // nobody was asked.
    std::size_t calls = 0;

private:
    Shape shape_;
};

// Every token signed by `key`, the PEM of `pem_key`.
session::SignedTokens signed_by(const TokenKey& key, const std::vector<session::UnsignedToken>& tokens,
                                const TokenKey& pem_key) {
    // Two keys are taken so that they can differ: signing with one and sending the PEM of another
    // gives well-formed signatures that do not verify.
    session::SignedTokens out{{}, pem_key.pem()};
    // Answers keep the order of the requests, which lets the refusal cases damage one chosen entry
    // by its index.
    for (const auto& t : tokens) out.tokens.push_back({Bytes(t.begin(), t.end()), key.sign(t)});
    return out;
}

// The login's signer over the same key.
class LoginSigner final : public session::TokenSigner {
public:
    // Keeps a reference, so the key must outlive the signer; a temporary TokenKey would leave it
    // dangling.
    explicit LoginSigner(const TokenKey& key) : key_(key) {}
    boost::asio::awaitable<std::expected<std::vector<session::SignedToken>, session::TokenSignError>> sign_tokens(
        std::vector<session::UnsignedToken> tokens) override {
        std::vector<session::SignedToken> out;
        // Unlike a registration's answer, a login's carries no PEM, just tokens and signatures.
        for (const auto& t : tokens) out.push_back({Bytes(t.begin(), t.end()), key_.sign(t)});
        co_return out;
    }

private:
    const TokenKey& key_;
};

// GoogleTest builds a new fixture for each test and SetUp seeds the users again, so a test can
// count on "old" as their password whatever an earlier one changed.
class UserModifyTest : public sim::testing::SimSessionSuite {
protected:
    void SetUp() override {
        SimSessionSuite::SetUp();
        // The loops and token counts in this file assume two nodes; a different number here needs
        // changes there too.
        sim::SimCluster::Options options{.nodes = 2};
        // Sets the officer password on both nodes to the one the login at the end of SetUp uses.
        options.configure = [](std::size_t, sim::SimNodeConfig& node) { node.mgmt.officer_password = Bytes{'o', 'k'}; };
        // A fatal failure inside start_session returns from that function alone. This macro stops
        // SetUp as well, before cluster_ is used.
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(options)));
        for (std::size_t node = 0; node < 2; ++node) {
            // The three users cover the states under test: "plain" has neither key, "second"
            // carries a second-factor public key, and the approver's record comes from
            // QuorumApprover. All of them start with the password "old".
            cluster_->mgmt(node).add_user(sim::SimUser{"plain", 1, bytes_of("old"), {}, {}, {}, {}});
            cluster_->mgmt(node).add_user(sim::SimUser{"second", 1, bytes_of("old"), {}, mfa_.public_key_der(), {}, {}});
            auto quorum = approver_.sim_user();
            quorum.password = bytes_of("old");
            cluster_->mgmt(node).add_user(std::move(quorum));
        }
        // modify() needs this login. As a fatal assertion in SetUp, its failure also keeps the
        // test body from running.
        ASSERT_EQ(login("admin", codec::UserType::QX_CRYPTO_OFFICER, "ok"), "ok");
    }
    // Returns "ok" or the error's text, so a failed comparison prints the reason. Without a signer
    // the login offers the password alone.
    std::string login(const std::string& name, codec::UserType type, const std::string& password,
                      std::shared_ptr<session::TokenSigner> signer = nullptr) {
        session::LoginCredentials credentials{
            connection::UserCredentials{type, marshaling::new_fixed_username(name).value(), SecretVec::copy_of(bytes_of(password))},
            std::move(signer)};
        auto r = rt_.run(session::session_login(session_->internal(), std::move(credentials)), kLongWait);
        return r ? std::string("ok") : r.error().display();
    }
    // The mfa argument has three states: nullopt asks for no second-factor change, a null strategy
    // pointer asks for a change with nobody to sign, and a real strategy registers a key. The role
    // must match the user's existing one.
    std::string modify(std::string name, std::string password, core::UserRole role, session::MfaChange mfa, bool confirm,
                       std::optional<core::QuorumApproval> approval = std::nullopt) {
        auto r = rt_.run(session::modify_user(*session_, std::move(name), SecretVec::copy_of(bytes_of(password)), role,
                                              std::move(approval), std::move(mfa), confirm),
                         kLongWait);
        return r ? std::string("ok") : r.error().display();
    }
    // Looks straight into one node's stored users, past the session. It asks for type 1, so it
    // cannot find the admin, which is looked up with 2.
    bool on_node(std::size_t node, const std::string& name, const std::string& password) {
        return cluster_->mgmt(node).user_matches(name, 1, bytes_of(password));
    }

    sim::MfaTestKey mfa_;
    QuorumApprover approver_{"approver"};
};

// Which users a password change reaches, by the caller's second-factor and confirmation
// arguments and the user's state on the HSMs; a refused change reaches no HSM.
TEST_F(UserModifyTest, PasswordChangeByUserState) {
    // A typed null pointer makes an MfaChange that holds a value. Writing std::nullopt instead
    // would mean no change and turn these rows into the refused one above them.
    const std::shared_ptr<session::MfaStrategy> none;
    const struct {
        const char* what;
        std::string user;
        core::UserRole role;
        session::MfaChange mfa;
        bool confirm;
        std::string outcome;
    } cases[] = {
        {"unconfirmed, plain user", "plain", kCryptoUser, std::nullopt, false, "ok"},
        {"unconfirmed, quorum key", "approver", kCryptoUser, std::nullopt, false,
         "Operation will modify registered quorum public key; rerun operation with confirmation of change"},
        {"confirmed, quorum key", "approver", kCryptoUser, std::nullopt, true, "ok"},
        {"confirmed, second factor", "second", kCryptoUser, std::nullopt, true,
         "Cannot change password or quorum directly when Mfa enabled; change Mfa status first"},
        {"second-factor change, unconfirmed", "second", kCryptoUser, none, false,
         "Operation will modify registered quorum public key; rerun operation with confirmation of change"},
        {"second-factor change, confirmed", "second", kCryptoUser, none, true, "ok"},
        {"another role", "plain", kAdmin, std::nullopt, true,
         "Existing user role does not the match the role provided to this command"},
        {"internal role", "plain", core::UserRole::internal("x"), std::nullopt, true,
         "Invalid user role: Cannot convert role Internal(x) to Hsm-specific user role"},
        {"name of 32 bytes", std::string(32, 'p'), kCryptoUser, std::nullopt, true,
         "Invalid username length: 32. Maximum allowed length is: 31."},
        {"unknown user", "nobody", kCryptoUser, std::nullopt, true, "Specified user does not exist"},
    };
    // Every row gets its own password, so a match can come from that row alone. "plain" holds pw1
    // after the first row, and the refused role change tries pw7, which must then be on neither
    // node.
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string password = "pw" + std::to_string(++round);
        EXPECT_EQ(modify(c.user, password, c.role, c.mfa, c.confirm), c.outcome);
        const bool changed = c.outcome == "ok";
        // A refused row must leave the new password on neither node, which also covers names the
        // nodes do not know.
        EXPECT_EQ(on_node(0, c.user, password), changed);
        EXPECT_EQ(on_node(1, c.user, password), changed) << "each HSM decrypted its own copy";
    }
    EXPECT_EQ(modify("plain", "", kCryptoUser, std::nullopt, true), "Invalid password length");
    EXPECT_EQ(modify("PLAIN", "a:b", kCryptoUser, std::nullopt, true), "Invalid password. Invalid character ':'");
    // Succeeds under the upper-case name, and the lookup that follows finds the new password under
    // "plain".
    EXPECT_EQ(modify("PLAIN", "upper", kCryptoUser, std::nullopt, true), "ok");
    EXPECT_TRUE(on_node(1, "plain", "upper")) << "names are the same in any case";
}

// A user one HSM lacks: the other HSM keeps its change and the error names the missing user.
TEST_F(UserModifyTest, UserMissingOnOneHsm) {
    // Added to the second node alone, so the first one refuses the change.
    cluster_->mgmt(1).add_user(sim::SimUser{"solo", 1, bytes_of("old"), {}, {}, {}, {}});
    EXPECT_EQ(modify("solo", "new", kCryptoUser, std::nullopt, true), "Specified user does not exist");
    // The change is neither skipped nor rolled back on the node that has the user, although the
    // call as a whole reports an error.
    EXPECT_TRUE(on_node(1, "solo", "new"));
}

// A token registration: every HSM gets its own signature and the new key; the user then
// needs the key to log in, on both HSMs.
TEST_F(UserModifyTest, TokenRegisteredOnEveryHsm) {
    const TokenKey key;
    auto strategy = std::make_shared<ShapedStrategy>([&](const auto& tokens) {
        // EXPECT is used because the fatal ASSERT macros return void and cannot stand in a lambda
        // that returns a value.
        EXPECT_EQ(tokens.size(), 2u) << "one token per HSM";
        EXPECT_NE(tokens.at(0), tokens.at(1)) << "each HSM encrypted the password for itself";
        return signed_by(key, tokens, key);
    });
    EXPECT_EQ(modify("plain", "fresh", kCryptoUser, strategy, true), "ok");
    EXPECT_EQ(strategy->calls, 1u);
    EXPECT_TRUE(on_node(0, "plain", "fresh"));
    EXPECT_TRUE(on_node(1, "plain", "fresh"));

    auto listing = rt_.run(session::list_users_on_connections(session_->internal()), kLongWait);
    ASSERT_TRUE(listing.has_value()) << listing.error().display();
    for (const auto& u : listing->users) {
        if (u.name == "plain") {
            EXPECT_EQ(u.flag_b, 0) << "every HSM lists the second factor";
        }
    }

    // The same arguments worked for "plain" before the registration, so the refusal comes from the
    // state the HSMs now hold.
    EXPECT_EQ(modify("plain", "again", kCryptoUser, std::nullopt, true),
              "Cannot change password or quorum directly when Mfa enabled; change Mfa status first")
        << "the HSMs list the second factor now";

    // Ends the officer's login, so the logins below start afresh and the final count holds none of
    // the officer's sessions.
    ASSERT_TRUE(rt_.run(session::logout(session_->internal()), kLongWait));
    EXPECT_NE(login("plain", codec::UserType::QX_CRYPTO_USER, "fresh"), "ok") << "the password alone no longer does";
    EXPECT_EQ(login("plain", codec::UserType::QX_CRYPTO_USER, "fresh", std::make_shared<LoginSigner>(key)), "ok");
    // One session per HSM. The refused password-only login must have left none behind, or the sum
    // would be above 2.
    EXPECT_EQ(cluster_->mgmt(0).logged_in_sessions() + cluster_->mgmt(1).logged_in_sessions(), 2u);
}

// The strategy's answer is checked before any HSM is changed; a key the HSMs cannot take,
// or a signature they do not accept, leaves the password as it was.
TEST_F(UserModifyTest, TokenRegistrationRefusals) {
    // "key" is the key being registered, "other" signs in its place, and "large" supplies a PEM
    // whose modulus is 512 bytes instead of 256.
    const TokenKey key;
    const TokenKey other;
    const TokenKey large(4096);
    using Tokens = std::vector<session::UnsignedToken>;
    // Most rows start from a correct answer and spoil one thing, so the expected text points at a
    // single check: 32 - 1 = 31 token bytes, 256 - 1 = 255 signature bytes, or three answers for
    // two tokens.
    const struct {
        const char* what;
        ShapedStrategy::Shape shape;
        std::string outcome;
    } cases[] = {
        {"one signed token too many",
         [&](const Tokens& t) {
             auto out = signed_by(key, t, key);
             // The extra token has the right length and a genuine signature, so the count is all
             // that is wrong.
             Bytes extra(32, 0x01);
             out.tokens.push_back({extra, key.sign(extra)});
             return out;
         },
         "One or more required tokens missing from signed token file"},
        {"a token missing",
         [&](const Tokens& t) {
             auto out = signed_by(key, t, key);
             out.tokens.pop_back();
             return out;
         },
         "One or more required tokens missing from signed token file"},
        {"a 31-byte token",
         [&](const Tokens& t) {
             auto out = signed_by(key, t, key);
             out.tokens[0].unsigned_token.pop_back();
             return out;
         },
         "Invalid unsigned token length. Expected: 32"},
        {"a 255-byte signature",
         [&](const Tokens& t) {
             auto out = signed_by(key, t, key);
             out.tokens[1].signature.pop_back();
             return out;
         },
         "Invalid signature length: 255. Expected: 256"},
        {"PEM that does not decode",
         [&](const Tokens& t) {
             auto out = signed_by(key, t, key);
             out.public_key_pem = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
             return out;
         },
         "Failed to decode the PEM formatted RSA public key"},
        {"a 4096-bit key", [&](const Tokens& t) { return signed_by(key, t, large); },
         "Invalid public key modulus length: 512 bytes. Required length: 256 bytes."},
        {"the strategy fails",
         [&](const Tokens&) -> std::expected<session::SignedTokens, session::TokenSignError> {
             return std::unexpected(session::TokenSignError(session::TokenSignErrorKind::MissingSignedToken));
         },
         "One or more required tokens missing from signed token file"},
        {"signed by another key", [&](const Tokens& t) { return signed_by(other, t, key); },
         "Either Username, Password, Public Key, or Signature was invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(modify("plain", "refused", kCryptoUser, std::make_shared<ShapedStrategy>(c.shape), true), c.outcome);
        // Checking for "old" proves the password is unchanged. It also lets the rows share one
        // user, since none of them may alter it.
        EXPECT_TRUE(on_node(0, "plain", "old"));
        EXPECT_TRUE(on_node(1, "plain", "old"));
    }
    // A registration that was not confirmed asks nobody, the strategy included.
    auto unasked = std::make_shared<ShapedStrategy>([&](const Tokens& t) { return signed_by(key, t, key); });
    EXPECT_EQ(modify("plain", "refused", kCryptoUser, unasked, false),
              "Operation will modify registered quorum public key; rerun operation with confirmation of change");
    EXPECT_EQ(unasked->calls, 0u);
}

// Under a user management quorum of two, another user's change needs an approval; a
// registration refused after approving deletes the approval's tokens from the HSMs.
TEST_F(UserModifyTest, QuorumGuardsModification) {
    QuorumApprover first{"approver1"};
    QuorumApprover second{"approver2"};
    // The approvers must exist on both nodes before their signatures are used there.
    for (std::size_t node = 0; node < 2; ++node) {
        for (const auto* a : {&first, &second}) cluster_->mgmt(node).add_user(a->sim_user());
    }
    ASSERT_TRUE(rt_.run(session::set_quorum_value(*session_, session::QuorumService::UserManagement, 2, std::nullopt),
                        kLongWait));
    // Each call generates a new token and has both approvers sign the same data. The two
    // registrations below need separate approvals, because the refused one deletes its tokens.
    const auto approval = [&] {
        const Bytes data = quorum_approver::bytes_of(
            rt_.run(session::generate_quorum_token(*session_, session::QuorumService::UserManagement, std::nullopt),
                    kLongWait)
                .value());
        return approval_of(data, first.sign(data), second.sign(data));
    };
    const auto tokens_held = [&] { return cluster_->mgmt(0).token_count() + cluster_->mgmt(1).token_count(); };
    EXPECT_EQ(modify("plain", "q1", kCryptoUser, std::nullopt, true), "Quorum approval is required for this operation");
    EXPECT_EQ(modify("admin", "ok2", kAdmin, std::nullopt, true), "ok") << "users change their own password freely";
    // Uses user_matches directly because on_node() asks for the other user type.
    EXPECT_TRUE(cluster_->mgmt(1).user_matches("admin", 2, bytes_of("ok2")));

    const TokenKey key;
    const TokenKey other;
    auto refused = std::make_shared<ShapedStrategy>([&](const auto& t) { return signed_by(other, t, key); });
    // The approval itself is valid here, so the refusal comes from the registration's signatures,
    // made by "other" while the PEM is that of "key".
    EXPECT_EQ(modify("plain", "q2", kCryptoUser, refused, true, approval()),
              "Either Username, Password, Public Key, or Signature was invalid");
    EXPECT_EQ(tokens_held(), 0u) << "the failed registration deleted its approval's tokens";

    auto accepted = std::make_shared<ShapedStrategy>([&](const auto& t) { return signed_by(key, t, key); });
    EXPECT_EQ(modify("plain", "q3", kCryptoUser, accepted, true, approval()), "ok");
    EXPECT_TRUE(on_node(0, "plain", "q3"));
    EXPECT_TRUE(session_->internal().approved_quorum_token_tracker.get(3).has_value())
        << "a registration leaves the session's approval";
}

}  // namespace user_modify_test
}  // namespace velmora::integration
