// RSA-PSS signing through the session on two simulated HSMs: for every modulus, digest and
// salt length from none to the largest the modulus allows, signatures over the caller's digest
// and over the message verify with OpenSSL; a salt past the modulus is refused by the HSM, and
// a digest of the wrong length before any sign command is sent.

#include <cstdint>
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
#include "session/mechanisms/sign/rsa/rsa_pss_sign.hpp"
#include "sim/handlers_asym.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace rsa_pss_sign_test {

using boost::asio::awaitable;
using ecdsa_keys::Bytes;
using session::DigestKind;
using session::PssHash;
using rsa_pss_fixture::digest_kind_of;
using rsa_pss_fixture::kHashes;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::AuthenticationError>(e);
}

struct Signed {
    std::string outcome;
    Bytes signature;
};

awaitable<Signed> pss_sign(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, bool with_digest,
                           std::uint64_t salt, PssHash hash, Bytes data) {
    std::expected<session::RsaPssSignStreams, provider::RsaSignError> streams =
        std::unexpected(core::arguments_bad<provider::RsaSignError>());
    if (with_digest) {
        streams = co_await s->rsa_pss_sign_with_digest(std::move(key), salt, hash, std::nullopt);
    } else {
        streams = co_await s->rsa_pss_sign_no_digest(std::move(key), salt, hash, std::nullopt);
    }
    if (!streams) co_return Signed{"setup " + shape_of(streams.error()), {}};
    EXPECT_TRUE(streams->data_sender.send(std::move(data)).has_value());
    { auto ended = std::move(streams->data_sender); }
    auto result = co_await streams->result_receiver.recv();
    if (!result) co_return Signed{"no result", {}};
    if (!*result) co_return Signed{shape_of(result->error()), {}};
    co_return Signed{"ok", std::move(**result)};
}

// Whether OpenSSL takes the signature as PSS over the message, MGF1 with the same digest and
// exactly `salt` bytes of salt.
bool openssl_pss_verify(EVP_PKEY* key, PssHash hash, int salt, const Bytes& message, const Bytes& signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    const EVP_MD* md = ecdsa_keys::md_of(digest_kind_of(hash));
    return EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1 && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Bytes message_of(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 5 + 1);
    return out;
}

class RsaPssSignTest : public rsa_pss_fixture::RsaPssSuite {
protected:
    Signed run_sign(const session::HsmKey& key, bool with_digest, std::uint64_t salt, PssHash hash, Bytes data) {
        return rt_.run(pss_sign(session_, key, with_digest, salt, hash, std::move(data)), kLongWait);
    }
};

TEST_F(RsaPssSignTest, EveryModulusDigestAndSaltVerifiesWithOpenSsl) {
    const Bytes message = message_of(777);
    for (const unsigned bits : {2048u, 3072u, 4096u}) {
        const auto key = private_key_of(bits);
        EVP_PKEY* openssl_key = rsa_keys::rsa_key(bits).get();
        const std::size_t modulus = bits / 8;
        for (const auto hash : kHashes) {
            const Bytes digest = ecdsa_keys::digest_of(digest_kind_of(hash), message);
            const std::uint64_t largest = modulus - digest.size() - 2;
            for (const std::uint64_t salt : {std::uint64_t{0}, std::uint64_t{digest.size()}, largest}) {
                SCOPED_TRACE(std::to_string(bits) + " bits, " + std::string(core::name_of(hash)) + ", salt " +
                             std::to_string(salt));
                const auto over_digest = run_sign(key, false, salt, hash, digest);
                ASSERT_EQ(over_digest.outcome, "ok");
                EXPECT_EQ(over_digest.signature.size(), modulus);
                EXPECT_TRUE(openssl_pss_verify(openssl_key, hash, static_cast<int>(salt), message, over_digest.signature));
                const auto over_message = run_sign(key, true, salt, hash, message);
                ASSERT_EQ(over_message.outcome, "ok");
                EXPECT_TRUE(openssl_pss_verify(openssl_key, hash, static_cast<int>(salt), message, over_message.signature));
                // The salt is what it says: the same signature does not pass with another length.
                if (salt != 0) {
                    EXPECT_FALSE(
                        openssl_pss_verify(openssl_key, hash, static_cast<int>(salt - 1), message, over_message.signature));
                }
            }
        }
    }
}

TEST_F(RsaPssSignTest, Refusals) {
    const auto key = private_key_of(2048);
    const Bytes digest = ecdsa_keys::digest_of(DigestKind::DigestSha256, message_of(10));
    const auto before = count_ops("rsa pss sign");
    // A digest one byte short never leaves the host.
    Bytes short_digest = digest;
    short_digest.pop_back();
    EXPECT_EQ(run_sign(key, false, 32, PssHash::Sha256, short_digest).outcome, "Data/DataLenRange");
    EXPECT_EQ(run_sign(key, false, std::uint64_t{1} << 32, PssHash::Sha256, digest).outcome, "InvalidSaltLength");
    EXPECT_EQ(count_ops("rsa pss sign"), before);
    // A salt that leaves no room in a 2048-bit modulus is the HSM's to refuse.
    EXPECT_NE(run_sign(key, false, 256 - 32 - 1, PssHash::Sha256, digest).outcome, "ok");
}

}  // namespace rsa_pss_sign_test
}  // namespace velmora::integration
