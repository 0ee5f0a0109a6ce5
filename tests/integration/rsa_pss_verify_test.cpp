// RSA-PSS verification through the session on two simulated HSMs: OpenSSL's signatures for
// every modulus, digest and salt length from none to the largest the modulus allows verify
// over the caller's digest and over the message; a changed signature, digest or message is
// refused as an invalid signature; length faults and a key that may not verify are refused
// before any verify command reaches an HSM.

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
#include "rsa_keys.hpp"
#include "rsa_pss_fixture.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_streams.hpp"
#include "sim/handlers_asym.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace rsa_pss_verify_test {

using boost::asio::awaitable;
using ecdsa_keys::Bytes;
using session::DigestKind;
using session::PssHash;
using rsa_pss_fixture::digest_kind_of;
using rsa_pss_fixture::kHashes;
using session::VerifyMessage;

// Each check opens a pair of session streams, sends the data and the signature as separate parts,
// ends the input by destroying the sender, and flattens the one result to a text. The suite runs
// that coroutine to its end, so the tests compare plain strings: a text starting with "setup "
// means no streams were handed out, and the rest came through the result stream. The signing side
// and the HSMs get their keys from separate rsa_keys::rsa_key calls, so the tests depend on the
// same size giving the same key.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// Set to 0 on a public half, this takes away its permission to verify.
constexpr std::uint32_t kAttrVerify = 0x10A;

template <class E>
std::string shape_of(const E& e) {
    // A listed category shows as a prefix, as in "KeyUsage/KeyFunctionNotPermitted". An error
    // outside these categories shows by its bare name, as "InvalidSaltLength" does below.
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::AuthenticationError, core::SignatureError>(e);
}

// With with_digest the data is the message and the session hashes it; without it the data must
// already be the digest that hash names.
awaitable<std::string> pss_verify(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, bool with_digest,
                                  std::uint64_t salt, PssHash hash, Bytes data, Bytes signature) {
    // The placeholder error lets both calls assign to one variable, and either branch overwrites
    // it.
    std::expected<session::RsaPssVerifyStreams, provider::RsaSignError> streams =
        std::unexpected(core::arguments_bad<provider::RsaSignError>());
    if (with_digest) {
        streams = co_await s->rsa_pss_verify_with_digest(std::move(key), salt, hash);
    } else {
        streams = co_await s->rsa_pss_verify_no_digest(std::move(key), salt, hash);
    }
    if (!streams) co_return "setup " + shape_of(streams.error());
    // The sends must succeed even in the refusal cases, because wrong lengths are reported through
    // the result and not by send.
    EXPECT_TRUE(streams->data_sender.send(VerifyMessage{VerifyMessage::Kind::Data, std::move(data)}).has_value());
    EXPECT_TRUE(
        streams->data_sender.send(VerifyMessage{VerifyMessage::Kind::Signature, std::move(signature)}).has_value());
    { auto ended = std::move(streams->data_sender); }
    // Awaited only once the sender is gone, since its end is what tells the stream that no more
    // parts follow.
    auto result = co_await streams->result_receiver.recv();
    if (!result) co_return "no result";
    // The whole result is passed and not just its error, so a success reads "ok:0", with the
    // verdict after the colon.
    co_return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                        core::AuthenticationError, core::SignatureError>(*result);
}

// OpenSSL's PSS signature of the message: MGF1 with the same digest, exactly `salt` bytes of salt.
Bytes openssl_pss_sign(EVP_PKEY* key, PssHash hash, int salt, const Bytes& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Owned by ctx once the init call fills it in, so it is not freed here.
    EVP_PKEY_CTX* pctx = nullptr;
    const EVP_MD* md = ecdsa_keys::md_of(digest_kind_of(hash));
    std::size_t length = 0;
    // The order matters: init supplies pctx, and PSS padding must be chosen before OpenSSL accepts
    // an MGF1 digest or a salt length. The short circuit keeps a null pctx from being used. The
    // last call has no output buffer and only asks for the length.
    const bool ready = EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key) == 1 &&
                       EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                       EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1 &&
                       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt) == 1 &&
                       EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) == 1;
    EXPECT_TRUE(ready);
    Bytes out(length);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()), 1);
    // The second call stores the length it really wrote, which may be below the one first
    // announced.
    out.resize(length);
    return out;
}

Bytes message_of(std::size_t n) {
    Bytes out(n);
    // A fixed pattern that wraps at 256: index 0 gives 2, index 1 gives 13 and index 24 gives 10.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 11 + 2);
    return out;
}

// Works on its own copy, so the caller's bytes stay intact. The length is unchanged too, which
// gets the result past the length checks; the index must lie inside the buffer.
Bytes flipped(Bytes b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
}

class RsaPssVerifyTest : public rsa_pss_fixture::RsaPssSuite {
protected:
    std::string run_verify(const session::HsmKey& key, bool with_digest, std::uint64_t salt, PssHash hash, Bytes data,
                           Bytes signature) {
        return rt_.run(pss_verify(session_, key, with_digest, salt, hash, std::move(data), std::move(signature)),
                       kLongWait);
    }
};

TEST_F(RsaPssVerifyTest, OpenSslSignaturesVerifyAndChangedOnesDoNot) {
    const Bytes message = message_of(555);
    const Bytes changed_message = flipped(message, 200);
    for (const unsigned bits : {2048u, 3072u, 4096u}) {
        // One key per size serves all hashes and salts below.
        const auto key = public_key_of(bits);
        EVP_PKEY* openssl_key = rsa_keys::rsa_key(bits).get();
        const std::size_t modulus = bits / 8;
        for (const auto hash : kHashes) {
            const Bytes digest = ecdsa_keys::digest_of(digest_kind_of(hash), message);
            // PSS needs room for the digest, the salt and two fixed bytes. With 2048 bits and
            // SHA-256 that leaves 256 - 32 - 2 = 222 bytes of salt.
            const std::uint64_t largest = modulus - digest.size() - 2;
            for (const std::uint64_t salt : {std::uint64_t{0}, std::uint64_t{digest.size()}, largest}) {
                SCOPED_TRACE(std::to_string(bits) + " bits, " + std::string(core::name_of(hash)) + ", salt " +
                             std::to_string(salt));
                const Bytes signature = openssl_pss_sign(openssl_key, hash, static_cast<int>(salt), message);
                // Fatal, because the flip at modulus / 2 below indexes into the signature.
                ASSERT_EQ(signature.size(), modulus);
                EXPECT_EQ(run_verify(key, false, salt, hash, digest, signature), "ok:0");
                EXPECT_EQ(run_verify(key, true, salt, hash, message, signature), "ok:0");
                EXPECT_EQ(run_verify(key, false, salt, hash, digest, flipped(signature, modulus / 2)),
                          "Signature/SignatureInvalid");
                EXPECT_EQ(run_verify(key, false, salt, hash, flipped(digest, 0), signature), "Signature/SignatureInvalid");
                EXPECT_EQ(run_verify(key, true, salt, hash, changed_message, signature), "Signature/SignatureInvalid");
            }
        }
    }
}

// Each refusal comes before any verify command (the key check's probe aside).
TEST_F(RsaPssVerifyTest, RefusedBeforeAnyVerifyCommand) {
    const auto key = public_key_of(2048);
    // The same key material as the good key, so only the attribute can explain the refusal.
    const auto no_verify = public_key_of(2048, {{kAttrVerify, std::uint64_t{0}}});
    const Bytes message = message_of(100);
    const Bytes digest = ecdsa_keys::digest_of(DigestKind::DigestSha256, message);
    // Made with the hash and the 32-byte salt that the cases below use, so each case departs from
    // a valid verification in one respect.
    const Bytes signature = openssl_pss_sign(rsa_keys::rsa_key(2048).get(), PssHash::Sha256, 32, message);
    Bytes short_signature = signature;
    short_signature.pop_back();
    Bytes long_signature = signature;
    long_signature.push_back(0);
    Bytes short_digest = digest;
    short_digest.pop_back();
    Bytes long_digest = digest;
    long_digest.push_back(0);

    // The lambdas hold references to the locals above and run only in the loop. Only the key usage
    // case fails at set-up; even the salt of 2^32, though given at set-up, is reported through the
    // result.
    const struct {
        const char* what;
        std::function<std::string()> run;
        std::string outcome;
    } cases[] = {
        {"signature one byte short", [&] { return run_verify(key, false, 32, PssHash::Sha256, digest, short_signature); },
         "Signature/SignatureDataLenRange"},
        {"signature one byte long", [&] { return run_verify(key, false, 32, PssHash::Sha256, digest, long_signature); },
         "Signature/SignatureDataLenRange"},
        {"signature short, with digest",
         [&] { return run_verify(key, true, 32, PssHash::Sha256, message, short_signature); },
         "Signature/SignatureDataLenRange"},
        {"digest one byte short", [&] { return run_verify(key, false, 32, PssHash::Sha256, short_digest, signature); },
         "Data/DataLenRange"},
        {"digest one byte long", [&] { return run_verify(key, false, 32, PssHash::Sha256, long_digest, signature); },
         "Data/DataLenRange"},
        {"a SHA-256 digest for SHA-384", [&] { return run_verify(key, false, 32, PssHash::Sha384, digest, signature); },
         "Data/DataLenRange"},
        {"salt of 2^32",
         [&] { return run_verify(key, false, std::uint64_t{1} << 32, PssHash::Sha256, digest, signature); },
         "InvalidSaltLength"},
        {"key that may not verify", [&] { return run_verify(no_verify, false, 32, PssHash::Sha256, digest, signature); },
         "setup KeyUsage/KeyFunctionNotPermitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case and summed over both HSMs, so it does not matter which one the
        // session would have picked.
        const auto before = count_ops("rsa pss verify");
        EXPECT_EQ(c.run(), c.outcome);
        EXPECT_EQ(count_ops("rsa pss verify"), before);
    }
    // The same key, digest and signature verify, with one command.
    const auto before = count_ops("rsa pss verify");
    EXPECT_EQ(run_verify(key, false, 32, PssHash::Sha256, digest, signature), "ok:0");
    // Shows that the counter does move for a good verification, and that one HSM, not both, runs
    // it. Without this the unchanged counts above would prove little.
    EXPECT_EQ(count_ops("rsa pss verify"), before + 1);
    // A salt other than the signature's is the HSM's to refuse.
    EXPECT_EQ(run_verify(key, false, 20, PssHash::Sha256, digest, signature), "Signature/SignatureInvalid");
}

}  // namespace rsa_pss_verify_test
}  // namespace velmora::integration
