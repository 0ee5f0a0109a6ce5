// RSA-OAEP encryption and decryption through the session on two simulated HSMs, for 2048-,
// 3072- and 4096-bit keys and every hash from SHA-1 to SHA-512: what OpenSSL encrypts with
// the key's public half decrypts through the session, and what the session encrypts OpenSSL
// decrypts. A message one byte too long is refused before anything is sent.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "core/operation_error_blocks.hpp"
#include "ecdsa_keys.hpp"
#include "rsa_cipher_stream_driver.hpp"
#include "rsa_keys.hpp"
#include "session/mechanisms/cipher/rsa_oaep_streams.hpp"
#include "sim/handlers_asym.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace rsa_oaep_test {

using boost::asio::awaitable;
using core::HashAlgorithm;
using ecdsa_keys::Bytes;
using rsa_cipher_stream_driver::drive;
using rsa_cipher_stream_driver::Outcome;
using rsa_cipher_stream_driver::shape_of;

// Bounds each rt_.run call below.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// start() looks up a key of each of these sizes and fails the test when one is null, so a size
// added here must be one that rsa_keys::rsa_key can give.
constexpr std::array<unsigned, 3> kSizes{2048, 3072, 4096};
constexpr std::array<HashAlgorithm, 5> kHashes{HashAlgorithm::Sha1, HashAlgorithm::Sha224, HashAlgorithm::Sha256,
                                               HashAlgorithm::Sha384, HashAlgorithm::Sha512};

// The digest length sets how much of the modulus OAEP uses up: two digests plus two bytes. For
// 2048 bits and SHA-256 that leaves 256 - 2 * 32 - 2 = 190 bytes for the message. A value outside
// the five cases falls through to 0.
std::size_t digest_length(HashAlgorithm hash) {
    switch (hash) {
        case HashAlgorithm::Sha1: return 20;
        case HashAlgorithm::Sha224: return 28;
        case HashAlgorithm::Sha256: return 32;
        case HashAlgorithm::Sha384: return 48;
        case HashAlgorithm::Sha512: return 64;
    }
    return 0;
}

// The EVP_MD objects belong to OpenSSL and are not freed by the caller. The cases must match those
// in digest_length, or a hash would have a length but no algorithm.
const EVP_MD* md_of(HashAlgorithm hash) {
    switch (hash) {
        case HashAlgorithm::Sha1: return EVP_sha1();
        case HashAlgorithm::Sha224: return EVP_sha224();
        case HashAlgorithm::Sha256: return EVP_sha256();
        case HashAlgorithm::Sha384: return EVP_sha384();
        case HashAlgorithm::Sha512: return EVP_sha512();
    }
    return nullptr;
}

// OpenSSL with OAEP under `hash` for both the encoding and MGF1, no label; nothing when it
// refuses.
std::optional<Bytes> openssl_oaep(EVP_PKEY* key, bool encrypt, HashAlgorithm hash, std::span<const std::uint8_t> in) {
    // Owning the context here frees it on each of the early returns below.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (!ctx) return std::nullopt;
    const int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
    // OpenSSL wants the padding mode set before the OAEP and MGF1 digests, because both settings
    // belong to that mode. The || chain keeps this order and stops at the first call that does not
    // return 1.
    if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md_of(hash)) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md_of(hash)) != 1) {
        return std::nullopt;
    }
    // One call serves both directions and both passes: with a null `out` OpenSSL only reports the
    // buffer size, with a real buffer it does the work.
    const auto run = [&](unsigned char* out, std::size_t* length) {
        return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, length, in.data(), in.size())
                       : EVP_PKEY_decrypt(ctx.get(), out, length, in.data(), in.size());
    };
    std::size_t length = 0;
    // The size reported here is an upper bound, not the exact length of the result.
    if (run(nullptr, &length) != 1) return std::nullopt;
    Bytes out(length);
    if (run(out.data(), &length) != 1) return std::nullopt;
    // The second pass writes the true length back. Decrypting a 20-byte message under a 2048-bit
    // key may need a 256-byte buffer, which is cut to 20 here; without this the comparisons with
    // the message would fail on trailing zeros.
    out.resize(length);
    return out;
}

// A repeatable message whose neighbouring bytes differ, so lost or reordered pieces show. Bytes
// wrap modulo 256: index 38 gives 0xFF, index 39 gives 0x04. Zero length gives an empty message.
Bytes message_of(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(0x41 + i * 5);
    return out;
}

// The session pointer and the key are taken by value so that the coroutine frame keeps them alive
// across each suspension.
awaitable<Outcome> decrypt(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, HashAlgorithm hash,
                           std::vector<Bytes> pieces) {
    // The first hash is for the encoding and the second for MGF1; the session refuses a pair that
    // differs, so the helper passes the same one twice.
    auto streams = co_await s->rsa_pkcs_oaep_decrypt(std::move(key), hash, hash);
    // The set-up result is not checked here: drive receives it whether it holds streams or an
    // error, and the outcome's `setup` tells which.
    co_return co_await drive(std::move(streams), std::move(pieces));
}
awaitable<Outcome> encrypt(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, HashAlgorithm hash,
                           std::vector<Bytes> pieces) {
    auto streams = co_await s->rsa_pkcs_oaep_encrypt(std::move(key), hash, hash);
    co_return co_await drive(std::move(streams), std::move(pieces));
}

// Tests call start() themselves instead of getting a cluster from SetUp, because the cluster
// options differ between them. The other helpers dereference cluster_ or use session_, so they may
// run only after start().
class RsaOaepTest : public sim::testing::SimSessionSuite {
protected:
    // The assertions in here only return from start(), so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void start(const std::string& options = {}) {
        for (const unsigned bits : kSizes) ASSERT_NE(rsa_keys::rsa_key(bits), nullptr);
        // Anything left from an earlier start is dropped from the user down to the used: session,
        // members, provider and last the cluster.
        session_.reset();
        members_ = {};
        provider_.reset();
        cluster_.reset();
        ASSERT_NO_FATAL_FAILURE(
            start_session(sim::SimCluster::Options{.nodes = 2}, sim::testing::quick_session_hooks(), options));
        log_in(codec::UserType::QX_CRYPTO_USER);
    }
    // One set of handles comes back for both nodes. Both attribute lists stay empty, so no usage
    // is overridden.
    sim::KeyPairHandles pair(unsigned bits) {
        return rsa_keys::rsa_pair_on_both(*cluster_, rsa_keys::rsa_key(bits), {}, {});
    }
    session::HsmKey key(std::uint64_t handle) { return ecdsa_keys::persistent_key(*cluster_, handle); }
    // Read from node 0's store, so OpenSSL works with the key the simulated HSM holds and not with
    // the program's own copy.
    std::shared_ptr<EVP_PKEY> public_of(const sim::KeyPairHandles& p) { return cluster_->store(0).evp_pkey(p.public_handle); }
    std::shared_ptr<EVP_PKEY> private_of(const sim::KeyPairHandles& p) { return cluster_->store(0).evp_pkey(p.private_handle); }
    // Sums over both nodes, since a request may have gone to either. The bound of 2 must follow
    // `.nodes` in start(), and `op` must match the recorded name exactly: a misspelt name counts 0
    // and would make a check for zero pass.
    std::size_t count_ops(const std::string& op) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            for (const auto& o : cluster_->asym(i).operations()) n += o == op ? 1 : 0;
        }
        return n;
    }
    // Blocks the test until the coroutine is done or the wait runs out.
    Outcome run_decrypt(std::uint64_t handle, HashAlgorithm hash, std::vector<Bytes> pieces) {
        return rt_.run(decrypt(session_, key(handle), hash, std::move(pieces)), kLongWait);
    }
    Outcome run_encrypt(std::uint64_t handle, HashAlgorithm hash, std::vector<Bytes> pieces) {
        return rt_.run(encrypt(session_, key(handle), hash, std::move(pieces)), kLongWait);
    }
};

// The longest message of each size and hash, and one byte, both ways; the ciphertext in
// two pieces.
TEST_F(RsaOaepTest, EverySizeAndHashRoundTripsWithOpenSsl) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (const unsigned bits : kSizes) {
        const std::size_t modulus = bits / 8;
        const auto p = pair(bits);
        for (const HashAlgorithm hash : kHashes) {
            // For 2048 bits this is 214 bytes under SHA-1 and 126 under SHA-512; for 4096 bits
            // under SHA-256 it is 446.
            const std::size_t longest = modulus - 2 * digest_length(hash) - 2;
            // One byte once per size; the longest message under every hash.
            std::vector<std::size_t> lengths{longest};
            if (hash == HashAlgorithm::Sha1) lengths.push_back(1);
            for (const std::size_t length : lengths) {
                SCOPED_TRACE(std::to_string(bits) + " bits, " + std::string(core::name_of(hash)) + ", " +
                             std::to_string(length) + " bytes");
                const auto message = message_of(length);
                // OAEP is randomised, so two encryptions of one message differ. Ciphertexts are
                // therefore never compared; each direction is proved by decrypting on the other
                // side.
                const auto by_openssl = openssl_oaep(public_of(p).get(), true, hash, message);
                ASSERT_TRUE(by_openssl.has_value());
                // The smallest ciphertext is 256 bytes, so cutting at 100 leaves both pieces
                // non-empty: 100 and 156 bytes for a 2048-bit key.
                const Bytes head(by_openssl->begin(), by_openssl->begin() + 100);
                const Bytes tail(by_openssl->begin() + 100, by_openssl->end());
                const auto decrypted = run_decrypt(p.private_handle, hash, {head, tail});
                EXPECT_EQ(decrypted.setup, "ok");
                // One answer for each piece sent, then one for the end of the data, which carries
                // the plaintext.
                EXPECT_EQ(decrypted.answers, (std::vector<std::string>{"ok", "ok", "ok:out"}));
                EXPECT_EQ(decrypted.output, message);

                const auto encrypted = run_encrypt(p.public_handle, hash, {message});
                EXPECT_EQ(encrypted.answers, (std::vector<std::string>{"ok", "ok:out"}));
                ASSERT_TRUE(encrypted.output.has_value());
                // The ciphertext is as long as the modulus even for a one-byte message.
                EXPECT_EQ(encrypted.output->size(), modulus);
                // The helper returns an optional, so a refusal by OpenSSL compares unequal to the
                // message and fails here.
                EXPECT_EQ(openssl_oaep(private_of(p).get(), false, hash, *encrypted.output), message);
            }
        }
    }
}

TEST_F(RsaOaepTest, AMessageOneByteTooLongIsRefusedBeforeSending) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (const unsigned bits : kSizes) {
        const std::size_t modulus = bits / 8;
        const auto p = pair(bits);
        // The two ends of the range: SHA-1 takes the least room, 42 bytes, and SHA-512 the most,
        // 130.
        for (const HashAlgorithm hash : {HashAlgorithm::Sha1, HashAlgorithm::Sha512}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, " + std::string(core::name_of(hash)));
            const std::size_t longest = modulus - 2 * digest_length(hash) - 2;
            const auto encrypted = run_encrypt(p.public_handle, hash, {message_of(longest + 1)});
            // A single entry means that the piece itself was refused; the outcome lists nothing
            // after that error.
            EXPECT_EQ(encrypted.answers, std::vector<std::string>{"Data/DataLenRange"});
            // The decryption limit is the modulus length and does not depend on the hash: 257
            // bytes are too many for a 2048-bit key.
            const auto decrypted = run_decrypt(p.private_handle, hash, {message_of(modulus + 1)});
            EXPECT_EQ(decrypted.answers, std::vector<std::string>{"Data/DataLenRange"});
        }
    }
    // Checked once after the loops, so it covers every size and hash tried above.
    EXPECT_EQ(count_ops("rsa oaep encrypt") + count_ops("rsa oaep decrypt"), 0U);
    // The figures come from 2048 bits with SHA-1: 256 - 40 - 2 = 214, and one byte more is 215.
    EXPECT_GE(logs_.count(spdlog::level::err, "Data length 215 for this operation is larger than expected 214"), 1U);
}

// Without the key check at set-up 512 bytes are the ceiling; the HSM's answers still decide.
TEST_F(RsaOaepTest, WithoutTheKeyCheckAtSetUp) {
    ASSERT_NO_FATAL_FAILURE(start(R"({"validate_key_at_init": false})"));
    const auto p = pair(2048);
    // 150 bytes fit under the 190 that SHA-256 leaves in a 2048-bit key, so the HSM has no reason
    // to refuse the length.
    const auto message = message_of(150);
    const auto by_openssl = openssl_oaep(public_of(p).get(), true, HashAlgorithm::Sha256, message);
    ASSERT_TRUE(by_openssl.has_value());
    EXPECT_EQ(run_decrypt(p.private_handle, HashAlgorithm::Sha256, {*by_openssl}).output, message);
    const auto encrypted = run_encrypt(p.public_handle, HashAlgorithm::Sha256, {message});
    ASSERT_TRUE(encrypted.output.has_value());
    EXPECT_EQ(openssl_oaep(private_of(p).get(), false, HashAlgorithm::Sha256, *encrypted.output), message);
    // With the check switched off, set-up must not have sent a probe to either node.
    EXPECT_EQ(count_ops("rsa pkcs probe"), 0U);
}

TEST_F(RsaOaepTest, DifferentHashesOrAWrongHashAreRefused) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto p = pair(2048);
    // Called directly because run_decrypt can pass only one hash for both roles.
    auto streams = rt_.run(session_->rsa_pkcs_oaep_decrypt(key(p.private_handle), HashAlgorithm::Sha256,
                                                           HashAlgorithm::Sha1),
                           kLongWait);
    // This has to be an ASSERT: calling error() on a result that holds streams would be undefined.
    ASSERT_FALSE(streams.has_value());
    EXPECT_EQ(streams.error().display(), "Cannot specify Sha1 Mask Generation Function for Sha256 Digest algorithm");
    // A ciphertext made under another hash does not decrypt.
    const auto by_openssl = openssl_oaep(public_of(p).get(), true, HashAlgorithm::Sha1, message_of(20));
    ASSERT_TRUE(by_openssl.has_value());
    // The ciphertext is a full 256 bytes, so no length check stops it, and the wrong hash shows
    // only when the padding is checked.
    const auto decrypted = run_decrypt(p.private_handle, HashAlgorithm::Sha256, {*by_openssl});
    // Two answers, one for the piece and one for the end; the fixed size also guards the back()
    // call below.
    ASSERT_EQ(decrypted.answers.size(), 2U);
    // The exact error is left open; what matters is that no plaintext comes out.
    EXPECT_NE(decrypted.answers.back(), "ok:out");
    EXPECT_FALSE(decrypted.output.has_value());
}

}  // namespace rsa_oaep_test
}  // namespace velmora::integration
