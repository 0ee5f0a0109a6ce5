/*
 * Checks that the modulus and exponent of an RSA public key are read from PEM as OpenSSL holds
 * them, and that token hashes and signatures are accepted at one exact length each. PEM input
 * comes from public_pem, which lets OpenSSL write a key either as SubjectPublicKeyInfo, the form
 * the reader accepts, or as PKCS#1, which it passes over.
 */
#include "encoding/rsa_public_key.hpp"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>

#include "encoding/tests/openssl_reference.hpp"
#include "support/error_matchers.hpp"

namespace velmora::encoding {
namespace rsa_public_key_test {

using test_support::IsError;

using namespace openssl_reference;  // NOLINT(google-build-using-namespace)

// The public key as PEM in OpenSSL's `structure` ("SubjectPublicKeyInfo" or
// "type-specific", the PKCS#1 form).
std::string public_pem(const EVP_PKEY* key, const char* structure) {
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", structure, nullptr), OSSL_ENCODER_CTX_free);
    // The encoder allocates the buffer because data starts as null. The text is copied with its
    // explicit length, since no terminating zero is promised, and the buffer is then freed with
    // OPENSSL_free.
    unsigned char* data = nullptr;
    std::size_t len = 0;
    EXPECT_EQ(OSSL_ENCODER_to_data(ctx.get(), &data, &len), 1);
    std::string out(reinterpret_cast<const char*>(data), len);
    OPENSSL_free(data);
    return out;
}

TEST(RsaPublicKeys, ComponentsOfOpensslKeys) {
    for (const std::size_t bits : {2048U, 3072U}) {
        SCOPED_TRACE(bits);
        const PkeyPtr key = rsa_key(bits);
        const std::string pem = public_pem(key.get(), "SubjectPublicKeyInfo");
        ASSERT_TRUE(pem.starts_with("-----BEGIN PUBLIC KEY-----"));
        auto components = rsa_public_key_components(pem);
        ASSERT_TRUE(components.has_value()) << components.error().display();
        EXPECT_EQ(components->modulus, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N));
        // The modulus has its top bit set, so its DER INTEGER carries an extra leading zero. The
        // size shows that this zero is removed: 2048 bits give 256 bytes, not 257.
        EXPECT_EQ(components->modulus.size(), bits / 8);
        // 65537, OpenSSL's default exponent, in its three significant bytes.
        EXPECT_EQ(components->public_exponent, hex("010001"));
    }
}

// The first public key block is read, whatever other blocks come before it.
TEST(RsaPublicKeys, OtherBlocksBeforeTheKeyArePassedOver) {
    const PkeyPtr rsa = rsa_key(2048);
    const PkeyPtr other = rsa_key(2048);
    // The two blocks hold different keys, so the modulus tells which one was read.
    const std::string pem = public_pem(other.get(), "type-specific") + public_pem(rsa.get(), "SubjectPublicKeyInfo");
    auto components = rsa_public_key_components(pem);
    ASSERT_TRUE(components.has_value()) << components.error().display();
    EXPECT_EQ(components->modulus, bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_N));
}

TEST(RsaPublicKeys, WhatIsNotAnRsaPublicKeyInfo) {
    const PkeyPtr rsa = rsa_key(2048);
    const PkeyPtr ec = ec_key(CurveId::Prime256v1);
    struct Case {
        const char* name;
        std::string pem;
    };
    // The EC key has the accepted PEM label and fails by its algorithm, while the PKCS#1 block
    // holds a usable RSA key and fails by its label. All cases share one error kind.
    const Case cases[] = {
        {"PKCS#1 RSA PUBLIC KEY block", public_pem(rsa.get(), "type-specific")},
        {"an EC public key", public_pem(ec.get(), "SubjectPublicKeyInfo")},
        {"no PEM at all", "not a key"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto components = rsa_public_key_components(c.pem);
        ASSERT_THAT(components, IsError(RsaPublicKeyComponentsErrorKind::PemRead));
        // Only the fixed start is compared, because the reason after it depends on the case.
        EXPECT_TRUE(components.error().display().starts_with("Failed to read the RSA public key from PEM. Reason: "));
    }
    // Confirms that the first case really carried the PKCS#1 label, without which its refusal
    // would prove something else.
    EXPECT_TRUE(public_pem(rsa.get(), "type-specific").starts_with("-----BEGIN RSA PUBLIC KEY-----"));
}

TEST(RsaPublicKeys, TokenFieldLengths) {
    // Each length goes to both functions, and nullopt means that the function accepts it. 32 suits
    // the hash alone and 256, the size of a 2048-bit RSA signature, the signature alone; 31 and
    // 255 lie just below.
    struct Case {
        std::size_t length;
        std::optional<std::string> hash_error;
        std::optional<std::string> signature_error;
    };
    const Case cases[] = {
        {32, std::nullopt, "Invalid signature length: 32. The valid size is: 256"},
        {31, "Invalid hash length: 31. Expected hash length: 32 bytes.",
         "Invalid signature length: 31. The valid size is: 256"},
        {0, "Invalid hash length: 0. Expected hash length: 32 bytes.", "Invalid signature length: 0. The valid size is: 256"},
        {255, "Invalid hash length: 255. Expected hash length: 32 bytes.",
         "Invalid signature length: 255. The valid size is: 256"},
        {256, "Invalid hash length: 256. Expected hash length: 32 bytes.", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes bytes(c.length);
        // Counts upwards, so at 256 bytes each value from 00 to FF occurs once and a shifted or
        // reordered copy would not compare equal.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
        auto hash = token_hash_from_bytes(bytes);
        auto signature = token_signature_from_bytes(bytes);
        if (c.hash_error) {
            EXPECT_EQ(hash.error().display(), *c.hash_error);
        } else {
            // std::ranges::equal compares lengths as well as contents and does not need both sides
            // to have the same type.
            EXPECT_TRUE(std::ranges::equal(*hash, bytes));
        }
        if (c.signature_error) {
            EXPECT_EQ(signature.error().display(), *c.signature_error);
        } else {
            EXPECT_TRUE(std::ranges::equal(*signature, bytes));
        }
    }
}

}  // namespace rsa_public_key_test
}  // namespace velmora::encoding
