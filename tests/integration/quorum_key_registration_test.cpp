// Registering the logged-in user's quorum key on two simulated HSMs: the HSMs check the
// proof (an OpenSSL signature over the caller's token) and keep the key; what is refused
// before any HSM is asked, and what each HSM refuses.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "session/admin/quorum_key_registration.hpp"
#include "session/lifecycle/authentication.hpp"
#include "sim_session_fixture.hpp"

namespace velmora::integration {
namespace quorum_key_registration_test {

using secret_alloc::SecretVec;
using Bytes = std::vector<std::uint8_t>;

// Runs the session's login and public key registration against two simulated nodes, then compares
// the resulting text and the number of nodes that hold a key. KeyPair makes the PEM and the proof
// signature, while the fixture's login and enrol helpers run the coroutines to their end and turn
// a result into ok or the error's text. The order of calls matters: the nodes start first, users
// are then added to both, one of them logs in, and only then can a registration succeed. keys_held
// reads the simulators directly, so a key kept on just one node shows as 1.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

// An RSA key: its PEM, and signatures (PKCS#1 v1.5, SHA-256) over a token.
class KeyPair {
public:
    // EVP_PKEY_Q_keygen reads the RSA size from variable arguments as a size_t, so the cast is
    // needed: a plain unsigned could be read at the wrong width. Refusals uses the parameter for
    // its 3072-bit key.
    explicit KeyPair(unsigned bits = 2048)
        : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)), EVP_PKEY_free) {
        if (!key_) throw std::runtime_error("EVP_PKEY_Q_keygen");
    }
    [[nodiscard]] std::string pem() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) throw std::runtime_error("PEM_write_bio_PUBKEY");
        // The pointer refers to memory the BIO owns, and the text need not end in a zero byte, so
        // the string is built from pointer and length before the BIO is freed on return.
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(n));
    }
    [[nodiscard]] Bytes sign(const Bytes& token) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        // The first EVP_DigestSign call gets a null buffer and only reports the largest size the
        // signature can have. The second writes it and sets len to the real size, to which the
        // buffer is then cut. A 2048-bit key gives 256 bytes.
        std::size_t len = 0;
        if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
            EVP_DigestSign(md.get(), nullptr, &len, token.data(), token.size()) != 1) {
            throw std::runtime_error("signing");
        }
        Bytes out(len);
        if (EVP_DigestSign(md.get(), out.data(), &len, token.data(), token.size()) != 1) throw std::runtime_error("signing");
        out.resize(len);
        return out;
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// The login's signer over a simulator test key.
class TestKeySigner final : public session::TokenSigner {
public:
    // Only a reference is kept, so the key must outlive the signer. Here it is the fixture's mfa_
    // member.
    explicit TestKeySigner(const sim::MfaTestKey& key) : key_(key) {}
    // Answers one signature for each token, in the same order, with the token's bytes beside it.
    boost::asio::awaitable<std::expected<std::vector<session::SignedToken>, session::TokenSignError>> sign_tokens(
        std::vector<session::UnsignedToken> tokens) override {
        std::vector<session::SignedToken> out;
        for (const auto& t : tokens) {
            const auto signature = key_.sign(t);
            out.push_back({Bytes(t.begin(), t.end()), Bytes(signature.begin(), signature.end())});
        }
        co_return out;
    }

private:
    const sim::MfaTestKey& key_;
};

class QuorumKeyRegistrationTest : public sim::testing::SimSessionSuite {
protected:
    void SetUp() override {
        SimSessionSuite::SetUp();
        sim::SimCluster::Options options{.nodes = 2};
        options.configure = [](std::size_t, sim::SimNodeConfig& node) { node.mgmt.officer_password = Bytes{'o', 'k'}; };
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(options)));
        // Users are added after start_session, which starts the nodes, and on both nodes, since
        // each HSM keeps its own users. Carol has a password only; dan also gets a public key for
        // a second factor, so his login needs a signer. The officer's password is set through the
        // node options instead.
        for (std::size_t node = 0; node < 2; ++node) {
            cluster_->mgmt(node).add_user(sim::SimUser{"carol", 1, Bytes{'p', 'w'}, {}, {}, {}, {}});
            cluster_->mgmt(node).add_user(sim::SimUser{"dan", 1, Bytes{'p', 'w'}, {}, mfa_.public_key_der(), {}, {}});
        }
    }
    std::string login(const std::string& name, codec::UserType type, Bytes password,
                      std::shared_ptr<session::TokenSigner> signer = nullptr) {
        session::LoginCredentials credentials{
            connection::UserCredentials{type, marshaling::new_fixed_username(name).value(), SecretVec::copy_of(password)},
            std::move(signer)};
        auto r = rt_.run(session::session_login(session_->internal(), std::move(credentials)), kLongWait);
        return r ? std::string("ok") : r.error().display();
    }
    std::string enrol(const std::string& pem, Bytes token, Bytes signature,
                      std::shared_ptr<session::BreltonSession> s = nullptr) {
        auto r = rt_.run(session::register_public_key(s ? *s : *session_, pem,
                                                      session::QuorumKeyRegistration{std::move(token), std::move(signature)}),
                         kLongWait);
        return r ? std::string("ok") : r.error().display();
    }
    std::size_t keys_held(const std::string& name) const {
        return static_cast<std::size_t>(cluster_->mgmt(0).user_has_quorum_key(name)) +
               static_cast<std::size_t>(cluster_->mgmt(1).user_has_quorum_key(name));
    }

    sim::MfaTestKey mfa_;
};

// Each user registers its own key: the logged-in crypto user, then the officer.
TEST_F(QuorumKeyRegistrationTest, TheLoggedInUserRegistersItsKey) {
    const KeyPair key;
    // 245 bytes is the longest token that passes; Refusals shows 246 turned away. The officer's
    // one-byte token below covers the short end.
    const Bytes token(245, 0x5A);
    EXPECT_EQ(enrol(key.pem(), token, key.sign(token)), "User is not logged in");

    ASSERT_EQ(login("carol", codec::UserType::QX_CRYPTO_USER, Bytes{'p', 'w'}), "ok");
    EXPECT_EQ(enrol(key.pem(), token, key.sign(token)), "ok");
    EXPECT_EQ(keys_held("carol"), 2u);
    EXPECT_EQ(keys_held("admin"), 0u);

    ASSERT_TRUE(rt_.run(session::logout(session_->internal()), kLongWait));
    ASSERT_EQ(login("admin", codec::UserType::QX_CRYPTO_OFFICER, Bytes{'o', 'k'}), "ok");
    const KeyPair officer_key;
    const Bytes short_token{0x01};
    EXPECT_EQ(enrol(officer_key.pem(), short_token, officer_key.sign(short_token)), "ok");
    EXPECT_EQ(keys_held("admin"), 2u);
}

// Refused before any HSM is asked, or by the HSMs' own checks; no key is kept either way.
TEST_F(QuorumKeyRegistrationTest, Refusals) {
    ASSERT_EQ(login("carol", codec::UserType::QX_CRYPTO_USER, Bytes{'p', 'w'}), "ok");
    const KeyPair key;
    const KeyPair other;
    const KeyPair large(3072);
    const Bytes token(32, 0x11);
    const Bytes too_long(246, 0x11);
    Bytes short_signature = key.sign(token);
    short_signature.pop_back();
    // The 3072-bit row carries a 256-byte signature made by the 2048-bit key, so its signature
    // length is right and the modulus, 3072 / 8 = 384 bytes, is what is refused. The last row has
    // the right lengths throughout and fails in the HSMs' check of the proof.
    const struct {
        const char* what;
        std::string pem;
        Bytes token;
        Bytes signature;
        std::string outcome;
    } cases[] = {
        {"PEM that does not decode", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", token,
         key.sign(token), "Invalid Quorum Public Key: Failed to decode the PEM formatted RSA public key"},
        {"a 255-byte signature", key.pem(), token, short_signature, "Invalid Quorum Signature"},
        {"a 246-byte token", key.pem(), too_long, key.sign(too_long), "Invalid password length"},
        {"an empty token", key.pem(), Bytes{}, key.sign(token), "Invalid password length"},
        {"a 3072-bit key", large.pem(), token, key.sign(token),
         "Invalid public key modulus length: 384 bytes. Required length: 256 bytes."},
        {"signed by another key", key.pem(), token, other.sign(token),
         "Either Username, Password, Public Key, or Signature was invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(enrol(c.pem, c.token, c.signature), c.outcome);
        EXPECT_EQ(keys_held("carol"), 0u);
    }
    // Carol is still logged in here, so the session being read-only is the reason for the refusal.
    auto read_only = rt_.run(session::create_session(provider_, false));
    EXPECT_EQ(enrol(key.pem(), token, key.sign(token), read_only), "A write operation was attempted on a read-only session");

    // A login made with a second factor cannot register a key directly.
    ASSERT_TRUE(rt_.run(session::logout(session_->internal()), kLongWait));
    ASSERT_EQ(login("dan", codec::UserType::QX_CRYPTO_USER, Bytes{'p', 'w'}, std::make_shared<TestKeySigner>(mfa_)), "ok");
    EXPECT_EQ(enrol(key.pem(), token, key.sign(token)),
              "Cannot change password or quorum directly when Mfa enabled; change Mfa status first");
    EXPECT_EQ(keys_held("dan"), 0u);
}

}  // namespace quorum_key_registration_test
}  // namespace velmora::integration
