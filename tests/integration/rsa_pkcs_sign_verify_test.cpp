// RSA PKCS#1 v1.5 signing and verification through the session on two simulated HSMs: for
// every modulus and digest, signatures made over a DigestInfo and over the message verify
// with OpenSSL, OpenSSL's signatures verify on both paths, and a changed signature or message
// is refused. Keys that may not sign or verify, a key too small for the DigestInfo and data
// too long are refused before any sign or verify command reaches an HSM.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "ecdsa_keys.hpp"
#include "encoding/digest_info.hpp"
#include "rsa_keys.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_streams.hpp"
#include "sim/handlers_asym.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace rsa_pkcs_sign_verify_test {

using boost::asio::awaitable;
using ecdsa_keys::Bytes;
using session::DigestKind;
using session::VerifyMessage;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
constexpr std::uint32_t kAttrSign = 0x108;
constexpr std::uint32_t kAttrVerify = 0x10A;

template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::MechanismError, core::AuthenticationError>(e);
}

// "ok" with the signature, or the shape of the set-up's or the stream's error.
struct Signed {
    std::string outcome;
    Bytes signature;
};

awaitable<Signed> sign(std::shared_ptr<session::BreltonSession> s, session::HsmKey key,
                       std::optional<DigestKind> digest, Bytes data) {
    auto streams = co_await s->rsa_pkcs_sign(std::move(key), digest, std::nullopt);
    if (!streams) co_return Signed{"setup " + shape_of(streams.error()), {}};
    EXPECT_TRUE(streams->data_sender.send(std::move(data)).has_value());
    { auto ended = std::move(streams->data_sender); }
    auto result = co_await streams->result_receiver.recv();
    if (!result) co_return Signed{"no result", {}};
    if (!*result) co_return Signed{shape_of(result->error()), {}};
    co_return Signed{"ok", std::move(**result)};
}

// "verdict 0", or the shape of the set-up's or the stream's error.
awaitable<std::string> verify(std::shared_ptr<session::BreltonSession> s, session::HsmKey key,
                              std::optional<DigestKind> digest, Bytes data, Bytes signature) {
    auto streams = co_await s->rsa_pkcs_verify(std::move(key), digest);
    if (!streams) co_return "setup " + shape_of(streams.error());
    // The signature first: parts may come in any order.
    EXPECT_TRUE(streams->data_sender.send(VerifyMessage{VerifyMessage::Kind::Signature, std::move(signature)}).has_value());
    EXPECT_TRUE(streams->data_sender.send(VerifyMessage{VerifyMessage::Kind::Data, std::move(data)}).has_value());
    { auto ended = std::move(streams->data_sender); }
    auto result = co_await streams->result_receiver.recv();
    if (!result) co_return "no result";
    if (!*result) co_return shape_of(result->error());
    co_return "verdict " + std::to_string(**result);
}

const EVP_MD* rsa_md_of(DigestKind digest) { return ecdsa_keys::md_of(digest); }

// OpenSSL's PKCS#1 v1.5 signature over the message with the digest.
Bytes openssl_rsa_sign(EVP_PKEY* key, DigestKind digest, const Bytes& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    std::size_t length = 0;
    Bytes out;
    if (EVP_DigestSignInit(ctx.get(), &pctx, rsa_md_of(digest), nullptr, key) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) {
        ADD_FAILURE() << "OpenSSL could not sign";
        return out;
    }
    out.resize(length);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()), 1);
    out.resize(length);
    return out;
}

// Whether OpenSSL takes the signature for a PKCS#1 v1.5 signature over the message.
bool openssl_rsa_verify(EVP_PKEY* key, DigestKind digest, const Bytes& message, const Bytes& signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    return EVP_DigestVerifyInit(ctx.get(), &pctx, rsa_md_of(digest), nullptr, key) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// The DER DigestInfo the caller of the member without digest sends.
Bytes digest_info_of(DigestKind digest, const Bytes& message) {
    auto encoded = encoding::encode_pkcs1_v15_digest_info(ecdsa_keys::digest_of(digest, message),
                                                          static_cast<encoding::DigestSelector>(digest));
    EXPECT_TRUE(encoded.has_value());
    return encoded ? Bytes(encoded->begin(), encoded->end()) : Bytes{};
}

Bytes message_of(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return out;
}

struct Pair {
    session::HsmKey private_key;
    session::HsmKey public_key;
};

class RsaPkcsSignVerifyTest : public sim::testing::SimSessionSuite {
protected:
    void SetUp() override {
        SimSessionSuite::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}));
        log_in(codec::UserType::QX_CRYPTO_USER);
    }

    // Both halves of the key of `bits` in both HSMs under the same handles, as replicated keys.
    Pair pair_of(unsigned bits, sim::Attributes pub = {}, sim::Attributes priv = {}) {
        const auto handles =
            rsa_keys::rsa_pair_on_both(*cluster_, rsa_keys::rsa_key(bits), std::move(pub), std::move(priv));
        return Pair{ecdsa_keys::persistent_key(*cluster_, handles.private_handle),
                    ecdsa_keys::persistent_key(*cluster_, handles.public_handle)};
    }
    std::size_t count_ops(const std::string& op) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            for (const auto& o : cluster_->asym(i).operations()) n += o == op ? 1 : 0;
        }
        return n;
    }
    Signed run_sign(const session::HsmKey& key, std::optional<DigestKind> digest, Bytes data) {
        return rt_.run(sign(session_, key, digest, std::move(data)), kLongWait);
    }
    std::string run_verify(const session::HsmKey& key, std::optional<DigestKind> digest, Bytes data, Bytes signature) {
        return rt_.run(verify(session_, key, digest, std::move(data), std::move(signature)), kLongWait);
    }
};

constexpr DigestKind kDigests[] = {DigestKind::DigestSha1, DigestKind::DigestSha224, DigestKind::DigestSha256,
                                   DigestKind::DigestSha384, DigestKind::DigestSha512};

TEST_F(RsaPkcsSignVerifyTest, EveryModulusAndDigestBothWays) {
    const Bytes message = message_of(1000);
    for (const unsigned bits : {2048u, 3072u, 4096u}) {
        const auto pair = pair_of(bits);
        const auto key = rsa_keys::rsa_key(bits);
        EVP_PKEY* openssl_key = key.get();
        const std::size_t modulus = bits / 8;
        for (const auto digest : kDigests) {
            SCOPED_TRACE(std::to_string(bits) + " bits, " + std::string(core::name_of(digest)));
            const Bytes info = digest_info_of(digest, message);

            // Ours, checked by OpenSSL: over the DigestInfo as sent, and over the message.
            const auto over_info = run_sign(pair.private_key, std::nullopt, info);
            ASSERT_EQ(over_info.outcome, "ok");
            EXPECT_EQ(over_info.signature.size(), modulus);
            EXPECT_TRUE(openssl_rsa_verify(openssl_key, digest, message, over_info.signature));
            const auto over_message = run_sign(pair.private_key, digest, message);
            ASSERT_EQ(over_message.outcome, "ok");
            EXPECT_TRUE(openssl_rsa_verify(openssl_key, digest, message, over_message.signature));

            // OpenSSL's, checked through the session on both paths.
            const Bytes theirs = openssl_rsa_sign(openssl_key, digest, message);
            EXPECT_EQ(run_verify(pair.public_key, std::nullopt, info, theirs), "verdict 0");
            EXPECT_EQ(run_verify(pair.public_key, digest, message, theirs), "verdict 0");

            // A changed signature or message does not verify.
            Bytes changed_signature = theirs;
            changed_signature[modulus / 2] ^= 0x01;
            Bytes changed_message = message;
            changed_message[17] ^= 0x80;
            EXPECT_EQ(run_verify(pair.public_key, std::nullopt, info, changed_signature), "SignatureInvalid");
            EXPECT_EQ(run_verify(pair.public_key, digest, message, changed_signature), "SignatureInvalid");
            EXPECT_EQ(run_verify(pair.public_key, std::nullopt, digest_info_of(digest, changed_message), theirs),
                      "SignatureInvalid");
            EXPECT_EQ(run_verify(pair.public_key, digest, changed_message, theirs), "SignatureInvalid");
        }
    }
}

// Each refusal comes before any sign or verify command (the key checks' probes aside).
TEST_F(RsaPkcsSignVerifyTest, RefusedBeforeAnythingIsSent) {
    const Bytes message = message_of(100);
    const auto good = pair_of(2048);
    const auto no_use = pair_of(2048, {{kAttrVerify, std::uint64_t{0}}}, {{kAttrSign, std::uint64_t{0}}});
    const auto small = pair_of(512);
    const Bytes signature = openssl_rsa_sign(rsa_keys::rsa_key(2048).get(), DigestKind::DigestSha256, message);
    const Bytes info = digest_info_of(DigestKind::DigestSha256, message);

    const struct {
        const char* what;
        std::function<std::string()> run;
        std::string outcome;
    } cases[] = {
        // Wrong key usage.
        {"sign with the public half", [&] { return run_sign(good.public_key, std::nullopt, info).outcome; },
         "setup KeyUsage/KeyFunctionNotPermitted"},
        {"sign with a key that may not sign", [&] { return run_sign(no_use.private_key, std::nullopt, info).outcome; },
         "setup KeyUsage/KeyFunctionNotPermitted"},
        {"sign with digest, key that may not sign",
         [&] { return run_sign(no_use.private_key, DigestKind::DigestSha256, message).outcome; },
         "setup KeyUsage/KeyFunctionNotPermitted"},
        {"verify with a key that may not verify",
         [&] { return run_verify(no_use.public_key, std::nullopt, info, signature); },
         "setup KeyUsage/KeyFunctionNotPermitted"},
        {"verify with digest, key that may not verify",
         [&] { return run_verify(no_use.public_key, DigestKind::DigestSha256, message, signature); },
         "setup KeyUsage/KeyFunctionNotPermitted"},
        // A key too small: a SHA-512 DigestInfo (83 bytes) does not fit a 64-byte modulus.
        {"too small, with digest", [&] { return run_sign(small.private_key, DigestKind::DigestSha512, message).outcome; },
         "Data/DataLenRange"},
        {"too small, without digest",
         [&] { return run_sign(small.private_key, std::nullopt, digest_info_of(DigestKind::DigestSha512, message)).outcome; },
         "Data/DataLenRange"},
        // Data too long.
        {"246 bytes for a 2048-bit key", [&] { return run_sign(good.private_key, std::nullopt, message_of(246)).outcome; },
         "Data/DataLenRange"},
        {"257 bytes of data to verify", [&] { return run_verify(good.public_key, std::nullopt, message_of(257), signature); },
         "Data/DataLenRange"},
        {"257 bytes of signature", [&] { return run_verify(good.public_key, std::nullopt, info, message_of(257)); },
         "SignatureDataLenRange"},
        {"257 bytes of signature, with digest",
         [&] { return run_verify(good.public_key, DigestKind::DigestSha256, message, message_of(257)); },
         "SignatureDataLenRange"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto signs = count_ops("rsa pkcs sign");
        const auto verifies = count_ops("rsa pkcs verify recover");
        EXPECT_EQ(c.run(), c.outcome);
        EXPECT_EQ(count_ops("rsa pkcs sign"), signs);
        EXPECT_EQ(count_ops("rsa pkcs verify recover"), verifies);
    }
    // The same keys and lengths are signed and verified when they fit.
    const auto ok = run_sign(good.private_key, std::nullopt, message_of(245));
    EXPECT_EQ(ok.outcome, "ok");
    EXPECT_EQ(count_ops("rsa pkcs sign"), 1u);
    EXPECT_EQ(run_sign(small.private_key, DigestKind::DigestSha256, message).outcome, "ok");
    EXPECT_EQ(run_verify(good.public_key, std::nullopt, info, signature), "verdict 0");

    // An approval whose token data is not whole tokens fails before any key check.
    const auto probes = count_ops("rsa pkcs probe");
    core::QuorumApproval approval{secret_alloc::SecretVec::copy_of(Bytes(8, 0xA0)), {}};
    auto refused = rt_.run(session_->rsa_pkcs_sign(good.private_key, std::nullopt, std::move(approval)), kLongWait);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(shape_of(refused.error()), "InternalError");
    EXPECT_EQ(count_ops("rsa pkcs probe"), probes);
}

}  // namespace rsa_pkcs_sign_verify_test
}  // namespace velmora::integration
