// Local verification of ECDSA signatures OpenSSL made, on the three NIST curves: what it
// accepts agrees with OpenSSL's own verification, and each refusal has its member.

#include "session/mechanisms/sign/ec/ecdsa_local_verify.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "encoding/ec_curve.hpp"
#include "encoding/ec_point.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace ecdsa_local_verify_test {

using test_support::IsError;

using encoding::CurveId;
using test_support::LogCapture;
using Bytes = std::vector<std::uint8_t>;

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// One OpenSSL key, its EcPoint attribute form, and what OpenSSL signs and verifies with it.
struct TestKey {
    // Kept for reference beside the key; the methods below work from pkey alone.
    CurveId curve;
    // Empty until the constructor body runs. The deleter is named here because decltype of a
    // function pointer gives unique_ptr nothing to call by default.
    Pkey pkey{nullptr, EVP_PKEY_free};
    // The public point inside a DER OCTET STRING, the form in which the code under test receives a
    // key.
    Bytes ec_point_der;

    // The curve's number is turned into OpenSSL's short name, because EVP_PKEY_Q_keygen takes an
    // EC curve by name.
    explicit TestKey(CurveId c) : curve(c) {
        pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", OBJ_nid2sn(static_cast<int>(encoding::curve_number(c)))));
        std::size_t length = 0;
        // The first call has no buffer and only reports the length; the second fills a buffer of
        // that size.
        EVP_PKEY_get_octet_string_param(pkey.get(), "pub", nullptr, 0, &length);
        Bytes point(length);
        EVP_PKEY_get_octet_string_param(pkey.get(), "pub", point.data(), point.size(), &length);
        // DER writes lengths below 128 in one byte and longer ones after a 0x81 prefix. An
        // uncompressed P-256 point has 65 bytes and gives 04 41; a P-521 point has 133 and gives
        // 04 81 85.
        ec_point_der = point.size() < 0x80 ? Bytes{0x04, static_cast<std::uint8_t>(point.size())}
                                           : Bytes{0x04, 0x81, static_cast<std::uint8_t>(point.size())};
        ec_point_der.insert(ec_point_der.end(), point.begin(), point.end());
    }

    // Signs the digest as given, without hashing it again, and returns the signature in DER.
    Bytes sign(const Bytes& digest) const {
        PkeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr), EVP_PKEY_CTX_free);
        std::size_t length = 0;
        EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()), 1);
        Bytes der(length);
        EXPECT_EQ(EVP_PKEY_sign(ctx.get(), der.data(), &length, digest.data(), digest.size()), 1);
        // The size reported without a buffer is an upper limit. DER drops leading zeros from r and
        // s, so the real signature may be shorter and the spare tail has to go.
        der.resize(length);
        return der;
    }
    // OpenSSL verifies DER, so the raw halves are first turned back into a DER signature.
    bool openssl_accepts(const Bytes& digest, const Bytes& r, const Bytes& s) const {
        ECDSA_SIG* sig = ECDSA_SIG_new();
        // ECDSA_SIG_set0 takes over both numbers, so freeing sig frees them too and they must not
        // be freed separately.
        ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                       BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
        unsigned char* der = nullptr;
        // With der null, i2d_ECDSA_SIG allocates the buffer itself, which is why it is released
        // with OPENSSL_free below.
        const int length = i2d_ECDSA_SIG(sig, &der);
        ECDSA_SIG_free(sig);
        PkeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr), EVP_PKEY_CTX_free);
        // OpenSSL reports a wrong signature as 0 and other failures possibly as a negative number,
        // so only an exact 1 counts as accepted.
        const bool ok = EVP_PKEY_verify_init(ctx.get()) == 1 &&
                        EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(length), digest.data(), digest.size()) == 1;
        OPENSSL_free(der);
        return ok;
    }
};

// r and s of a DER signature, each padded to the prime length.
std::pair<Bytes, Bytes> halves(const Bytes& der, CurveId curve) {
    // d2i_ECDSA_SIG moves the pointer it is given past what it has read, so it gets a copy.
    const unsigned char* cursor = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
    const int width = encoding::prime_length(curve);
    Bytes r(static_cast<std::size_t>(width));
    Bytes s(static_cast<std::size_t>(width));
    // BN_bn2binpad fills from the left with zeros. Without that, an r or s that happens to start
    // with a zero byte would come out shorter than the prime length.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), r.data(), width);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), s.data(), width);
    ECDSA_SIG_free(sig);
    return {r, s};
}

// A fixed pattern, so a failing length fails again. Byte 0 is 0x5A and byte 1 is 0x5A ^ 0x07 =
// 0x5D; the cast keeps the low eight bits once i * 7 passes 255.
Bytes digest_of_length(std::size_t n) {
    Bytes d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(0x5A ^ (i * 7));
    return d;
}

std::string outcome(const std::expected<void, session::EcdsaVerifyError>& r) {
    return r ? "ok" : r.error().debug();
}

TEST(EcdsaLocalVerify, AgreesWithOpenSslOnGoodAndAlteredSignatures) {
    for (const CurveId curve : {CurveId::Prime256v1, CurveId::Secp384r1, CurveId::Secp521r1}) {
        const TestKey key(curve);
        // The lengths run from shorter than the curve's order to longer. ECDSA then uses only the
        // leftmost bits, so a 64-byte digest on P-256 counts with its first 32 bytes.
        for (const std::size_t digest_length : {20u, 28u, 32u, 48u, 64u}) {
            SCOPED_TRACE(std::string(name_of(curve)) + ", digest " + std::to_string(digest_length));
            const Bytes digest = digest_of_length(digest_length);
            const auto [r, s] = halves(key.sign(digest), curve);
            struct Variant {
                std::string name;
                Bytes digest;
                Bytes r;
                Bytes s;
            };
            Bytes s_flipped = s;
            s_flipped.back() ^= 0x01;
            Bytes r_flipped = r;
            r_flipped[r.size() / 2] ^= 0x80;
            Bytes digest_flipped = digest;
            // The change is made in the first byte because it must matter for every length. In a
            // 64-byte digest on P-256, a change to the last byte would still verify.
            digest_flipped.front() ^= 0x01;
            const Variant variants[] = {
                {"as signed", digest, r, s},
                {"one bit of s", digest, r, s_flipped},
                {"one bit of r", digest, r_flipped, s},
                {"one bit of the digest", digest_flipped, r, s},
            };
            for (const Variant& v : variants) {
                SCOPED_TRACE(v.name);
                const bool accepted = key.openssl_accepts(v.digest, v.r, v.s);
                // Checks the yardstick first. If OpenSSL accepted an altered signature, mere
                // agreement with it would prove nothing.
                EXPECT_EQ(accepted, v.name == "as signed");
                EXPECT_EQ(outcome(ecdsa_verify_with_openssl(v.digest, v.r, v.s, key.ec_point_der, curve)),
                          accepted ? "ok" : "Signature(SignatureInvalid)");
            }
        }
    }
}

// r and s are a good signature in every case here, so a refusal can only come from the digest, the
// point or the curve.
TEST(EcdsaLocalVerify, RefusalsBeforeTheVerification) {
    const TestKey key(CurveId::Prime256v1);
    const Bytes digest = digest_of_length(32);
    const auto [r, s] = halves(key.sign(digest), CurveId::Prime256v1);
    Bytes off_curve = key.ec_point_der;
    off_curve.back() ^= 0x01;  // y no longer belongs to x
    // Builds the full line that a refused digest length writes, with its length in bytes.
    const auto length_line = [](std::size_t n) {
        return "error|The input data length is " + std::to_string(n) +
               ", which is not a supported digest mechanism's output length";
    };
    struct Case {
        std::string name;
        Bytes digest;
        Bytes point;
        CurveId curve;
        std::string outcome;
        std::vector<std::string> errors;  // the error lines written
    };
    // The last row is wrong in two ways, and the key type must win: a length check made first
    // would give DataLenRange and write a line.
    const Case cases[] = {
        {"16-byte digest", digest_of_length(16), key.ec_point_der, CurveId::Prime256v1, "Data(DataLenRange)",
         {length_line(16)}},
        {"empty digest", {}, key.ec_point_der, CurveId::Prime256v1, "Data(DataLenRange)", {length_line(0)}},
        {"33-byte digest", digest_of_length(33), key.ec_point_der, CurveId::Prime256v1, "Data(DataLenRange)",
         {length_line(33)}},
        // Refused before any EC point routine sees the key.
        {"Ed25519", digest, Bytes(34, 0x04), CurveId::Ed25519, "KeyUsage(KeyTypeInconsistent)", {}},
        {"Ed25519 with a short digest", digest_of_length(16), Bytes(34, 0x04), CurveId::Ed25519,
         "KeyUsage(KeyTypeInconsistent)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        EXPECT_EQ(outcome(ecdsa_verify_with_openssl(c.digest, r, s, c.point, c.curve)), c.outcome);
        // Only error lines are compared, so lines at other levels are left out of the comparison.
        std::vector<std::string> errors;
        for (const auto& line : logs.lines()) {
            if (line.starts_with("error|")) errors.push_back(line);
        }
        EXPECT_EQ(errors, c.errors);
        // No OpenSSL object may have been built by the time these inputs are refused.
        EXPECT_FALSE(logs.contains(spdlog::level::trace, "Successfully constructed"));
    }

    // A point that is not on the curve cannot make a key: an internal error, not a verdict.
    LogCapture logs;
    // The signature is turned into OpenSSL's form before the key is, so its trace line appears
    // although the key then fails and the line about EcKey does not.
    const auto refused = ecdsa_verify_with_openssl(digest, r, s, off_curve, CurveId::Prime256v1);
    ASSERT_THAT(refused, IsError(session::EcdsaVerifyErrorKind::Provider));
    EXPECT_TRUE(refused.error().debug().starts_with("Provider(InternalError("));
    EXPECT_TRUE(logs.contains("trace|Successfully constructed OpenSSL's EcdsaSig from signature"));
    EXPECT_FALSE(logs.contains(spdlog::level::trace, "EcKey"));

    // A point of another curve's size does not decode either.
    const TestKey other(CurveId::Secp384r1);
    // A P-384 point has 97 bytes uncompressed and a P-256 point 65, so this one cannot be read on
    // the curve that is named.
    EXPECT_TRUE(ecdsa_verify_with_openssl(digest, r, s, other.ec_point_der, CurveId::Prime256v1)
                    .error()
                    .debug()
                    .starts_with("Provider(InternalError("));
}

TEST(EcdsaLocalVerify, AGoodSignatureLogsBothConstructions) {
    const TestKey key(CurveId::Secp384r1);
    const Bytes digest = digest_of_length(48);
    const auto [r, s] = halves(key.sign(digest), CurveId::Secp384r1);
    LogCapture logs;
    EXPECT_EQ(outcome(ecdsa_verify_with_openssl(digest, r, s, key.ec_point_der, CurveId::Secp384r1)), "ok");
    EXPECT_TRUE(logs.contains("trace|Successfully constructed OpenSSL's EcdsaSig from signature"));
    EXPECT_TRUE(logs.contains("trace|Successfully constructed OpenSSL's EcKey from ec curve and ec point"));
    // Success must stay quiet above trace level, so that a line of a higher level still means
    // something.
    for (const auto& line : logs.lines()) EXPECT_TRUE(line.starts_with("trace|")) << line;
}

}  // namespace ecdsa_local_verify_test
}  // namespace velmora::session
