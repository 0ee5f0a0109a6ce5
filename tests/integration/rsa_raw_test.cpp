// Raw RSA through the session's interface on two simulated HSMs, for 2048-, 3072- and 4096-bit keys:
// what the session encrypts with the public half and signs with the private half equals
// OpenSSL's RSA without padding, what OpenSSL encrypts so decrypts through the session, and
// a raw signature verifies through the session exactly when OpenSSL's public-key operation
// gives the message back, with and without the key check at set-up. Data longer than the
// modulus is refused before it is sent.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "core/operation_error_blocks.hpp"
#include "ecdsa_keys.hpp"
#include "rsa_cipher_stream_driver.hpp"
#include "rsa_keys.hpp"
#include "session/binding/provider_session.hpp"
#include "sim/handlers_asym.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace rsa_raw_test {

using boost::asio::awaitable;
using ecdsa_keys::Bytes;
using rsa_cipher_stream_driver::drive;
using rsa_cipher_stream_driver::Outcome;
using rsa_cipher_stream_driver::shape_of;

// Each operation opens a session stream for a key handle, feeds it data in pieces and collects one
// answer per accepted piece plus a last one at the end of input, which carries the output or the
// verdict. The expected bytes come from OpenSSL, working on the keys read back from the first
// simulated HSM. In the session's interface a raw signature is private_key_encrypt and its check
// is public_key_decrypt. A test calls start() before anything else, because the helpers work on
// the session and cluster it sets up.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// All multiples of eight, so bits / 8 is the exact modulus length in bytes.
constexpr std::array<unsigned, 3> kSizes{2048, 3072, 4096};

// A block as long as the modulus whose first byte keeps it below any modulus of that length.
Bytes block_of(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(0x30 + i * 7);
    // A modulus that fills its length starts with a byte of 0x80 or more, so a block starting with
    // 0x01 is the smaller number. n must be at least 1.
    out[0] = 0x01;
    return out;
}

// OpenSSL's raw private-key operation (a signature without padding).
std::optional<Bytes> openssl_raw_sign(EVP_PKEY* key, const Bytes& in) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    // No digest is set on the context, so OpenSSL takes the input as it is. Without padding the
    // input has to be exactly as long as the modulus.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
        return std::nullopt;
    }
    std::size_t length = 0;
    // With no output buffer this only reports the size needed; the call after it does the
    // computation.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &length, in.data(), in.size()) != 1) return std::nullopt;
    Bytes out(length);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &length, in.data(), in.size()) != 1) return std::nullopt;
    out.resize(length);
    return out;
}

// OpenSSL's RSA without padding; nothing when it refuses.
std::optional<Bytes> openssl_raw(EVP_PKEY* key, bool encrypt, const Bytes& in) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (!ctx) return std::nullopt;
    // The context is bound to one direction here, and the lambda below must call the matching
    // function.
    const int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
    if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) return std::nullopt;
    std::size_t length = 0;
    // Called twice, first with a null buffer to learn the size and then to fill the buffer.
    const auto run = [&](unsigned char* out, std::size_t* n) {
        return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, n, in.data(), in.size())
                       : EVP_PKEY_decrypt(ctx.get(), out, n, in.data(), in.size());
    };
    if (run(nullptr, &length) != 1) return std::nullopt;
    Bytes out(length);
    if (run(out.data(), &length) != 1) return std::nullopt;
    out.resize(length);
    return out;
}

// OpenSSL's raw public-key operation on a signature (RSA_NO_PADDING verify-recover).
std::optional<Bytes> openssl_raw_recover(EVP_PKEY* key, const Bytes& signature) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    // Recovering applies the public exponent and, without padding, returns the full modulus length
    // with leading zero bytes kept.
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
        return std::nullopt;
    }
    std::size_t length = 0;
    if (EVP_PKEY_verify_recover(ctx.get(), nullptr, &length, signature.data(), signature.size()) != 1) return std::nullopt;
    Bytes out(length);
    if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &length, signature.data(), signature.size()) != 1) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The key's modulus, big-endian, as OpenSSL holds it.
Bytes modulus_of(EVP_PKEY* key) {
    // Starting from null makes OpenSSL allocate the number, which is why it is freed below.
    BIGNUM* n = nullptr;
    // On failure the result is empty, which the caller's check on the size catches.
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return {};
    // BN_bn2bin writes no leading zeros, so this byte count is exactly what it fills.
    Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    BN_free(n);
    return out;
}

// The set-up result goes on to drive whether it holds streams or an error, and the tests read it
// back from the outcome's setup field.
awaitable<Outcome> decrypt(std::shared_ptr<session::ProviderSession> s, session::HsmKey key, std::vector<Bytes> pieces) {
    auto streams = co_await s->private_key_decrypt(std::move(key));
    co_return co_await drive(std::move(streams), std::move(pieces));
}
awaitable<Outcome> encrypt(std::shared_ptr<session::ProviderSession> s, session::HsmKey key, std::vector<Bytes> pieces) {
    auto streams = co_await s->public_key_encrypt(std::move(key));
    co_return co_await drive(std::move(streams), std::move(pieces));
}

// Encrypting with the private half is the raw signature, compared below with openssl_raw_sign.
awaitable<Outcome> sign(std::shared_ptr<session::ProviderSession> s, session::HsmKey key, std::vector<Bytes> pieces) {
    auto streams = co_await s->private_key_encrypt(std::move(key));
    co_return co_await drive(std::move(streams), std::move(pieces));
}

// The middle rounds down, so the two halves always join to the whole: 257 bytes split into 128 and
// 129.
Bytes half(const Bytes& b, bool first) {
    const auto middle = b.begin() + static_cast<std::ptrdiff_t>(b.size() / 2);
    return first ? Bytes(b.begin(), middle) : Bytes(middle, b.end());
}

// The message and the signature in two pieces each, interleaved; the answers as texts, the
// verdict as "valid" or "invalid".
awaitable<std::vector<std::string>> verify(std::shared_ptr<session::ProviderSession> s, session::HsmKey key,
                                           Bytes message, Bytes signature) {
    std::vector<std::string> out;
    auto streams = co_await s->public_key_decrypt(std::move(key));
    // A set-up failure gives a list with that one text, so it cannot be taken for a verdict.
    if (!streams) {
        out.push_back(shape_of(streams.error()));
        co_return out;
    }
    using session::RawRsaVerifyPart;
    (void)streams->data_sender.send({RawRsaVerifyPart::Signature, half(signature, true)});
    (void)streams->data_sender.send({RawRsaVerifyPart::Message, half(message, true)});
    (void)streams->data_sender.send({RawRsaVerifyPart::Signature, half(signature, false)});
    (void)streams->data_sender.send({RawRsaVerifyPart::Message, half(message, false)});
    { auto ended = std::move(streams->data_sender); }
    // Runs until the result stream closes. Four pieces that are accepted give four "ok" texts and
    // then the verdict or an error.
    while (auto item = co_await streams->result_receiver.recv()) {
        // The error has to be ruled out before the value is read. An empty value acknowledges a
        // piece, and a filled one is the verdict.
        if (!*item) {
            out.push_back(test_support::error_shape<core::DataError, core::SignatureError>(item->error()));
        } else if (!(**item).has_value()) {
            out.push_back("ok");
        } else {
            out.push_back(***item == session::RawRsaVerdict::Valid ? "valid" : "invalid");
        }
    }
    co_return out;
}

// The modulus is the caller's claim about the key, and the tests below pass both a true and a
// false one.
awaitable<Outcome> encrypt_with(std::shared_ptr<session::ProviderSession> s, session::HsmKey key, Bytes modulus,
                                std::vector<Bytes> pieces) {
    auto streams = co_await s->public_key_encrypt_with_modulus(std::move(key), std::move(modulus));
    co_return co_await drive(std::move(streams), std::move(pieces));
}
awaitable<Outcome> sign_with(std::shared_ptr<session::ProviderSession> s, session::HsmKey key, Bytes modulus,
                             std::vector<Bytes> pieces) {
    auto streams = co_await s->private_key_encrypt_with_modulus(std::move(key), std::move(modulus));
    co_return co_await drive(std::move(streams), std::move(pieces));
}

class RsaRawTest : public sim::testing::SimSessionSuite {
protected:
    // Drops the session before the provider and the cluster, so users go before what they use, and
    // then builds everything anew with the given options. Its assertions only leave this function,
    // so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void start(const std::string& options = {}) {
        // Checked first, so a key that could not be made stops the test before a cluster is
        // started.
        for (const unsigned bits : kSizes) ASSERT_NE(rsa_keys::rsa_key(bits), nullptr);
        session_.reset();
        members_ = {};
        provider_.reset();
        cluster_.reset();
        ASSERT_NO_FATAL_FAILURE(
            start_session(sim::SimCluster::Options{.nodes = 2}, sim::testing::quick_session_hooks(), options));
        log_in(codec::UserType::QX_CRYPTO_USER);
    }
    sim::KeyPairHandles pair(unsigned bits) { return rsa_keys::rsa_pair_on_both(*cluster_, rsa_keys::rsa_key(bits), {}, {}); }
    session::HsmKey key(std::uint64_t handle) { return ecdsa_keys::persistent_key(*cluster_, handle); }
    // Read from the HSM's store, so OpenSSL computes with the key the HSM holds. The first HSM is
    // enough because the pair is on both.
    std::shared_ptr<EVP_PKEY> public_of(const sim::KeyPairHandles& p) { return cluster_->store(0).evp_pkey(p.public_handle); }
    std::shared_ptr<EVP_PKEY> private_of(const sim::KeyPairHandles& p) { return cluster_->store(0).evp_pkey(p.private_handle); }

    Outcome run_decrypt(std::uint64_t handle, std::vector<Bytes> pieces) {
        return rt_.run(decrypt(session_, key(handle), std::move(pieces)), kLongWait);
    }
    // Takes the public handle, while decrypting and signing take the private one.
    Outcome run_encrypt(std::uint64_t handle, std::vector<Bytes> pieces) {
        return rt_.run(encrypt(session_, key(handle), std::move(pieces)), kLongWait);
    }
    Outcome run_sign(std::uint64_t handle, std::vector<Bytes> pieces) {
        return rt_.run(sign(session_, key(handle), std::move(pieces)), kLongWait);
    }

    std::vector<std::string> run_verify(std::uint64_t handle, Bytes message, Bytes signature) {
        return rt_.run(verify(session_, key(handle), std::move(message), std::move(signature)), kLongWait);
    }

    // A raw signature verifies through the session when the message is what OpenSSL recovers
    // from it, leading zero bytes included, and only then.
    void verifies(unsigned bits) {
        const std::size_t modulus = bits / 8;
        const auto p = pair(bits);
        auto block = block_of(modulus);
        // Two leading zero bytes make the block a shorter number in a full-length buffer, which is
        // what the last check below depends on.
        block[0] = 0x00;
        block[1] = 0x00;
        const auto signature = openssl_raw_sign(private_of(p).get(), block);
        ASSERT_TRUE(signature.has_value());
        const auto recovered = openssl_raw_recover(public_of(p).get(), *signature);
        ASSERT_TRUE(recovered.has_value());
        // Confirms that the zeros survive OpenSSL's recovery before the session is held to the
        // same bytes.
        EXPECT_EQ(*recovered, block);
        // One "ok" for each of the four pieces, then the verdict.
        const std::vector<std::string> valid{"ok", "ok", "ok", "ok", "valid"};
        const std::vector<std::string> invalid{"ok", "ok", "ok", "ok", "invalid"};
        EXPECT_EQ(run_verify(p.public_handle, *recovered, *signature), valid);
        auto altered = *recovered;
        altered.back() ^= 0x01;
        EXPECT_EQ(run_verify(p.public_handle, altered, *signature), invalid);
        // Without its two zero bytes the message is the same number but two bytes shorter, 254
        // instead of 256 for a 2048-bit key. It must be invalid, so the comparison is of bytes and
        // not of numbers.
        EXPECT_EQ(run_verify(p.public_handle, Bytes(recovered->begin() + 2, recovered->end()), *signature), invalid);
    }

    void round_trips(unsigned bits) {
        const std::size_t modulus = bits / 8;
        const auto p = pair(bits);
        const auto block = block_of(modulus);
        // Hides the function half inside this method.
        const std::size_t half = modulus / 2;

        // Raw RSA uses no random bytes, so the two sides can be compared byte for byte.
        const auto by_openssl = openssl_raw(public_of(p).get(), true, block);
        ASSERT_TRUE(by_openssl.has_value());
        // Sent in two pieces to show that the session joins them into one block. The output comes
        // only with the last answer, hence "ok", "ok", "ok:out".
        const auto encrypted =
            run_encrypt(p.public_handle, {Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(half)),
                                          Bytes(block.begin() + static_cast<std::ptrdiff_t>(half), block.end())});
        EXPECT_EQ(encrypted.setup, "ok");
        EXPECT_EQ(encrypted.answers, (std::vector<std::string>{"ok", "ok", "ok:out"}));
        EXPECT_EQ(encrypted.output, by_openssl);

        const auto decrypted = run_decrypt(p.private_handle, {*by_openssl});
        EXPECT_EQ(decrypted.setup, "ok");
        EXPECT_EQ(decrypted.answers, (std::vector<std::string>{"ok", "ok:out"}));
        EXPECT_EQ(decrypted.output, block);
        // OpenSSL's own decryption is compared as well, so both sides agree on the result and not
        // just on the original block.
        EXPECT_EQ(decrypted.output, openssl_raw(private_of(p).get(), false, *by_openssl));

        const auto signed_by_openssl = openssl_raw_sign(private_of(p).get(), block);
        ASSERT_TRUE(signed_by_openssl.has_value());
        const auto signed_here = run_sign(p.private_handle, {block});
        EXPECT_EQ(signed_here.setup, "ok");
        EXPECT_EQ(signed_here.answers, (std::vector<std::string>{"ok", "ok:out"}));
        EXPECT_EQ(signed_here.output, signed_by_openssl);
    }
};

TEST_F(RsaRawTest, EverySizeEqualsOpenSsl) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (const unsigned bits : kSizes) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        round_trips(bits);
        verifies(bits);
    }
}

// Without the key check at set-up, 512 bytes are the ceiling until the check at the end
// reports the modulus: data longer than it is refused and never sent.
TEST_F(RsaRawTest, WithoutTheKeyCheckAtSetUp) {
    ASSERT_NO_FATAL_FAILURE(start(R"({"validate_key_at_init": false})"));
    // The ordinary results must be the same when the key is checked only at the end.
    round_trips(2048);
    verifies(2048);
    const auto p = pair(2048);
    // 257 bytes are below the 512-byte ceiling, so the piece is accepted, and the refusal comes at
    // the end, once the modulus is known to be 256 bytes.
    const auto longer = run_encrypt(p.public_handle, {block_of(257)});
    EXPECT_EQ(longer.answers, (std::vector<std::string>{"ok", "Data/DataLenRange"}));
    EXPECT_EQ(run_sign(p.private_handle, {block_of(257)}).answers, (std::vector<std::string>{"ok", "Data/DataLenRange"}));
    // 513 bytes pass the ceiling, so the piece itself is refused and that is the only answer.
    const auto over = run_decrypt(p.private_handle, {block_of(513)});
    EXPECT_EQ(over.answers, (std::vector<std::string>{"Data/DataLenRange"}));
    // The signature goes in as 128 and 129 bytes, each accepted, and the error takes the place of
    // the verdict.
    EXPECT_EQ(run_verify(p.public_handle, block_of(256), block_of(257)),
              (std::vector<std::string>{"ok", "ok", "ok", "ok", "SignatureData/SignatureDataLenRange"}));
}

// The data is held below the key's modulus as a number, whatever the caller claims the
// modulus is: the key's own modulus is the one asked of the HSMs.
TEST_F(RsaRawTest, TheKeysModulusHoldsTheData) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto p = pair(2048);
    const Bytes n = modulus_of(public_of(p).get());
    // The modulus is used below both as the claim and as data of full length, so the size has to
    // hold.
    ASSERT_EQ(n.size(), 256U);
    const auto block = block_of(256);
    const auto run_encrypt_with = [&](Bytes modulus, Bytes data) {
        return rt_.run(encrypt_with(session_, key(p.public_handle), std::move(modulus), {std::move(data)}), kLongWait);
    };
    const auto run_sign_with = [&](Bytes modulus, Bytes data) {
        return rt_.run(sign_with(session_, key(p.private_handle), std::move(modulus), {std::move(data)}), kLongWait);
    };
    // A true claim changes nothing: the output equals OpenSSL's.
    const auto encrypted = run_encrypt_with(n, block);
    EXPECT_EQ(encrypted.answers, (std::vector<std::string>{"ok", "ok:out"}));
    EXPECT_EQ(encrypted.output, openssl_raw(public_of(p).get(), true, block));
    const auto signed_here = run_sign_with(n, block);
    EXPECT_EQ(signed_here.answers, (std::vector<std::string>{"ok", "ok:out"}));
    EXPECT_EQ(signed_here.output, openssl_raw_sign(private_of(p).get(), block));

    Bytes other = n;
    // Flipping the second-lowest bit keeps the number odd and 256 bytes long, so only its value
    // gives the false claim away.
    other.back() ^= 0x02;
    // The piece is accepted and the mismatch is reported at the end of input.
    const std::vector<std::string> mismatch{"ok", "Provider/FunctionFailed"};
    EXPECT_EQ(run_encrypt_with(other, block).answers, mismatch);
    EXPECT_EQ(run_sign_with(other, block).answers, mismatch);

    // The modulus itself, and one above it, never reach the HSMs' computation.
    Bytes above = n;  // n + 1; an odd modulus is never all 0xFF bytes
    // Adds one from the last byte upwards and carries on only while a byte wraps to zero: an
    // ending of 12 FF would become 13 00, and one of A1 becomes A2 and stops. The length stays 256
    // bytes.
    for (auto byte = above.rbegin(); byte != above.rend() && ++*byte == 0; ++byte) {
    }
    const std::vector<std::string> refused{"ok", "Data/DataLenRange"};
    // Both values are exactly 256 bytes long, so a check on length alone would let them through;
    // they are refused for not being below the modulus as numbers.
    for (const Bytes& data : {n, above}) {
        EXPECT_EQ(run_encrypt(p.public_handle, {data}).answers, refused);
        EXPECT_EQ(run_sign(p.private_handle, {data}).answers, refused);
        EXPECT_EQ(run_decrypt(p.private_handle, {data}).answers, refused);
        // A true claim does not lift the limit on the data.
        EXPECT_EQ(run_encrypt_with(n, data).answers, refused);
        // Here the signature is the number that must stay below the modulus, so the refusal is a
        // signature error although its length is right.
        EXPECT_EQ(run_verify(p.public_handle, block, data),
                  (std::vector<std::string>{"ok", "ok", "ok", "ok", "SignatureData/SignatureDataLenRange"}));
    }
}

}  // namespace rsa_raw_test
}  // namespace velmora::integration
