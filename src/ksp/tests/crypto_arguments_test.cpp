/*
 * Checks how a caller's digest names, flag words and padding records turn into RSA padding
 * choices, signing input and decrypt output bounds. The record tests go through read_sign, which
 * yields a scheme, an optional digest and a salt length, or a typed error. The signing input tests
 * build such padding values by hand and check the resulting bytes, with OpenSSL as an independent
 * parser of the DigestInfo. Decryption is covered separately, because it reads its flag word by
 * other rules than signing. The tests share no mutable state and can run in any order.
 */
#include "ksp/crypto_arguments.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "ksp/sign_hash_error.hpp"
#include "ksp/verify_signature_error.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::ksp {
namespace crypto_arguments_test {

using platform::BCRYPT_PKCS1_PADDING_INFO;
using platform::BCRYPT_PSS_PADDING_INFO;
using test_support::IsError;
using K = SignHashErrorKind;

constexpr std::string_view kTarget = "test::crypto_arguments";

// Fixes the error type, log target and trace format, so the tests vary only the record, the flags
// and the hash length. The braces in the format receive the digest name in debug form.
std::expected<RsaSignPadding, SignHashError> read_sign(const void* info, platform::DWORD flags, std::size_t hash_len) {
    return read_rsa_sign_padding<SignHashError>(info, flags, hash_len, kTarget, "Digest algorithm {}");
}

TEST(DigestNames, ExactCaseSensitiveNamesOnly) {
    // The match is on the whole string: a different case, an added hyphen or a trailing blank
    // makes a known name unknown, and unknown names give nullopt instead of a default digest.
    const std::pair<const char*, std::optional<DigestSelector>> cases[] = {
        {"SHA1", DigestSelector::Sha1},
        {"SHA224", DigestSelector::Sha224},
        {"SHA256", DigestSelector::Sha256},
        {"SHA384", DigestSelector::Sha384},
        {"SHA512", DigestSelector::Sha512},
        {"sha256", std::nullopt},
        {"SHA-256", std::nullopt},
        {"MD5", std::nullopt},
        {"", std::nullopt},
        {"SHA256 ", std::nullopt},
    };
    for (const auto& [name, digest] : cases) EXPECT_EQ(digest_from_alg_id(name), digest) << name;
}

TEST(SignVerifyFlags, OnlyPaddingBitsAndSilentPass) {
    // This check is only a mask over 0x2, 0x8 and 0x40. It accepts 0x4A, which is all three
    // together, and refuses 0x43 because of the single stray bit 0x1.
    for (platform::DWORD f : {0x0u, 0x2u, 0x8u, 0x40u, 0x4Au, 0x42u}) EXPECT_TRUE(sign_verify_flags_allowed(f)) << f;
    for (platform::DWORD f : {0x1u, 0x4u, 0x80u, 0x43u, 0x80000000u}) EXPECT_FALSE(sign_verify_flags_allowed(f)) << f;
    EXPECT_EQ(rsa_sign_scheme(0x2), RsaSignScheme::Pkcs1);
    EXPECT_EQ(rsa_sign_scheme(0x8), RsaSignScheme::Pss);
    // The scheme is chosen by the whole word, so passing the mask is not enough: 0x42 is allowed
    // above but names no scheme, as the silent bit stands beside the padding bit.
    for (platform::DWORD f : {0x0u, 0x40u, 0xAu, 0x42u, 0x48u}) EXPECT_EQ(rsa_sign_scheme(f), std::nullopt) << f;
}

TEST(RsaSignPaddingRecord, ReadsSchemeDigestAndSalt) {
    // The record travels as an untyped pointer, so the flag word alone decides which struct it is
    // read as. Flag 0x2 must come with the PKCS#1 record and 0x8 with the PSS one.
    BCRYPT_PKCS1_PADDING_INFO pkcs1{u"SHA384"};
    auto p = read_sign(&pkcs1, 0x2, 48);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->scheme, RsaSignScheme::Pkcs1);
    EXPECT_EQ(p->digest, DigestSelector::Sha384);

    // The 20 in the record is the salt length, while the 20 passed to read_sign is the hash
    // length, which must equal the SHA-1 digest size.
    BCRYPT_PSS_PADDING_INFO pss{u"SHA1", 20};
    p = read_sign(&pss, 0x8, 20);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->scheme, RsaSignScheme::Pss);
    EXPECT_EQ(p->digest, DigestSelector::Sha1);
    EXPECT_EQ(p->salt_length, 20u);

    // A null name signs the hash as it stands, whatever its length.
    BCRYPT_PKCS1_PADDING_INFO raw{nullptr};
    p = read_sign(&raw, 0x2, 7);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->digest, std::nullopt);
}

TEST(RsaSignPaddingRecord, RefusalsInOrder) {
    // A high surrogate followed directly by the terminator, so the string ends properly but is not
    // valid UTF-16.
    const char16_t lone[] = {0xD800, 0};
    BCRYPT_PKCS1_PADDING_INFO lower{u"sha256"};
    BCRYPT_PKCS1_PADDING_INFO bad_utf16{lone};
    BCRYPT_PKCS1_PADDING_INFO sha256{u"SHA256"};
    BCRYPT_PSS_PADDING_INFO pss512{u"SHA512", 64};
    struct Case {
        const char* what;
        const void* info;
        platform::DWORD flags;
        std::size_t hash_length;
        K kind;
        std::string text;
    };
    // The first row breaks two rules at once and shows that the null check comes before the flag
    // check. The other rows break one rule each. Flags appear in decimal in the texts, so 0x42
    // reads as 66 and 0xA as 10.
    const Case cases[] = {
        {"null record wins over bad flags", nullptr, 0x0, 32, K::NullArgument,
         "Argument expected to be non-null: pPaddingInfo"},
        {"no padding bit", &sha256, 0x0, 32, K::InvalidFlags, "Invalid Flags: 0"},
        {"silent with PKCS#1", &sha256, 0x42, 32, K::InvalidFlags, "Invalid Flags: 66"},
        {"both padding bits", &sha256, 0xA, 32, K::InvalidFlags, "Invalid Flags: 10"},
        {"lone surrogate", &bad_utf16, 0x2, 32, K::Utf16Error,
         "Failed to convert String from UTF-16: invalid utf-16: lone surrogate found"},
        {"lower-case name", &lower, 0x2, 32, K::UnsupportedDigest, "Unsupported Digest Mechanism: sha256"},
        {"hash shorter than SHA-256", &sha256, 0x2, 31, K::HashLengthMismatch,
         "Hash length 31 does not match the digest length 32"},
        {"PSS hash of SHA-256 named SHA-512", &pss512, 0x8, 32, K::HashLengthMismatch,
         "Hash length 32 does not match the digest length 64"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(read_sign(c.info, c.flags, c.hash_length), IsError(c.kind, c.text)) << c.what;
    }
}

TEST(RsaSignPaddingRecord, TracesTheNameInDebugForm) {
    // The capture has to exist before the reads, since it is what collects their trace lines.
    test_support::LogCapture log;
    BCRYPT_PKCS1_PADDING_INFO named{u"SHA256"};
    BCRYPT_PKCS1_PADDING_INFO none{nullptr};
    (void)read_sign(&named, 0x2, 32);
    (void)read_sign(&none, 0x2, 32);
    // A present name is wrapped in Some with quotes and a null name prints as None, so a missing
    // name cannot be confused with an empty one.
    EXPECT_TRUE(log.contains("trace|Digest algorithm Some(\"SHA256\")"));
    EXPECT_TRUE(log.contains("trace|Digest algorithm None"));
}

// The DigestInfo handed to the HSM parses with OpenSSL as the named digest over the hash.
TEST(RsaSignInput, Pkcs1DigestInfoParsesWithOpenssl) {
    const std::pair<DigestSelector, int> digests[] = {
        {DigestSelector::Sha1, NID_sha1},     {DigestSelector::Sha224, NID_sha224},
        {DigestSelector::Sha256, NID_sha256}, {DigestSelector::Sha384, NID_sha384},
        {DigestSelector::Sha512, NID_sha512},
    };
    for (const auto& [digest, nid] : digests) {
        // The hash must have exactly the length of its digest, so it is sized from the selector
        // and not from a constant.
        const std::vector<std::uint8_t> hash(encoding::digest_length(digest), 0xA5);
        auto input = rsa_sign_input<SignHashError>(RsaSignPadding{RsaSignScheme::Pkcs1, digest, 0}, hash);
        ASSERT_TRUE(input.has_value());
        // d2i_X509_SIG advances the pointer it is given, so it gets this local one.
        const unsigned char* p = input->data();
        X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(input->size()));
        ASSERT_NE(sig, nullptr);
        const X509_ALGOR* alg = nullptr;
        const ASN1_OCTET_STRING* value = nullptr;
        // The get0 calls lend pointers into sig and transfer nothing. The algorithm, the OID and
        // the octet string stay valid only until X509_SIG_free, which is why that call comes last.
        X509_SIG_get0(sig, &alg, &value);
        const ASN1_OBJECT* oid = nullptr;
        X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
        EXPECT_EQ(OBJ_obj2nid(oid), nid);
        EXPECT_EQ(std::vector<std::uint8_t>(value->data, value->data + value->length), hash);
        X509_SIG_free(sig);
    }
}

TEST(RsaSignInput, RawHashAndPssRules) {
    const std::vector<std::uint8_t> hash{1, 2, 3};
    // Without a digest there is nothing to name in a DigestInfo, so the three bytes go through
    // unchanged.
    auto raw = rsa_sign_input<SignHashError>(RsaSignPadding{RsaSignScheme::Pkcs1, std::nullopt, 0}, hash);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(*raw, hash);
    const std::vector<std::uint8_t> digest(32, 7);
    // With PSS the hash is passed on bare even though the digest is known; only PKCS#1 with a
    // digest gets the DigestInfo wrapping.
    auto pss = rsa_sign_input<SignHashError>(RsaSignPadding{RsaSignScheme::Pss, DigestSelector::Sha256, 32}, digest);
    ASSERT_TRUE(pss.has_value());
    EXPECT_EQ(*pss, digest);
    // PSS cannot do without a digest, so the missing name that PKCS#1 accepts is an error here.
    // The error type is a template argument, and the verify side gets its own kind.
    EXPECT_THAT((rsa_sign_input<VerifySignatureError>(RsaSignPadding{RsaSignScheme::Pss, std::nullopt, 32}, digest)),
                IsError(VerifySignatureErrorKind::UnsupportedDigest, "Unsupported Digest Mechanism: None"));
}

TEST(DecryptPaddingChoice, WholeFlagWordAndOutputBounds) {
    EXPECT_EQ(decrypt_padding_kind(0x1), DecryptPaddingKind::None);
    EXPECT_EQ(decrypt_padding_kind(0x2), DecryptPaddingKind::Pkcs1);
    EXPECT_EQ(decrypt_padding_kind(0x4), DecryptPaddingKind::Oaep);
    // Decryption also compares the whole word, and the silent bit is refused: 0x44 is OAEP plus
    // 0x40 and gives nullopt.
    for (platform::DWORD f : {0x0u, 0x8u, 0x44u, 0x41u, 0x3u}) EXPECT_EQ(decrypt_padding_kind(f), std::nullopt) << f;

    struct Case {
        DecryptPadding padding;
        const char* debug;
        std::uint64_t bound_2048;
    };
    // Bounds in bytes for a 256-byte modulus. PKCS#1 takes 11 bytes, leaving 245. OAEP takes twice
    // the digest length plus 2: SHA-256 leaves 256 - 64 - 2 = 190, SHA-512 leaves 256 - 128 - 2 =
    // 126. The digest in the None and Pkcs1 rows has no effect.
    const Case cases[] = {
        {{DecryptPaddingKind::None, DigestSelector::Sha1}, "None", 256},
        {{DecryptPaddingKind::Pkcs1, DigestSelector::Sha1}, "Pkcs1", 245},
        {{DecryptPaddingKind::Oaep, DigestSelector::Sha1}, "Oaep(Sha1)", 214},
        {{DecryptPaddingKind::Oaep, DigestSelector::Sha224}, "Oaep(Sha224)", 198},
        {{DecryptPaddingKind::Oaep, DigestSelector::Sha256}, "Oaep(Sha256)", 190},
        {{DecryptPaddingKind::Oaep, DigestSelector::Sha384}, "Oaep(Sha384)", 158},
        {{DecryptPaddingKind::Oaep, DigestSelector::Sha512}, "Oaep(Sha512)", 126},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decrypt_padding_debug(c.padding), c.debug);
        EXPECT_EQ(decrypt_output_bound(c.padding, 256), c.bound_2048) << c.debug;
    }
    // A 1024-bit modulus leaves no room for OAEP with SHA-512.
    EXPECT_EQ(decrypt_output_bound({DecryptPaddingKind::Oaep, DigestSelector::Sha512}, 128), std::nullopt);
    // The overhead for SHA-512 is 2 * 64 + 2 = 130 bytes, so this modulus just fits and leaves 0,
    // which is a valid bound and differs from nullopt. With 128 bytes the unsigned subtraction
    // would wrap, so that case needs its own answer.
    EXPECT_EQ(decrypt_output_bound({DecryptPaddingKind::Oaep, DigestSelector::Sha512}, 130), 0u);
}

}  // namespace crypto_arguments_test
}  // namespace velmora::ksp
