// Password encryption checked against OpenSSL: the plaintext layout with its bound
// values and padding, the IV prefix; and the encryption for one connection, whose key
// and initialisation value come from the connected record.

#include "connection/password_encryption.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "connection/tests/login_loopback_fixture.hpp"
#include "support/error_matchers.hpp"

namespace velmora::connection {
namespace password_encryption_test {

using test_support::IsError;

using login_testing::kAppFlags;
using login_testing::LoginLoopbackTest;
using marshaling::Bytes;
using secret_alloc::SecretVec;

// AES-256-CBC decryption without padding removal, as the HSM does it.
Bytes decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> encrypted) {
    // The input must hold at least the IV, as the unsigned subtraction below relies on it. EXPECT
    // is used because gtest's ASSERT macros need a function that returns void.
    EXPECT_GE(encrypted.size(), kPasswordIvSize);
    Bytes plain(encrypted.size() - kPasswordIvSize);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int m = 0;
    // The IV is read from the front of the input and the ciphertext starts right behind it.
    // Padding removal is switched off before any data is processed, so the padding bytes stay in
    // the result and can be compared. The chain stops at the first failing call, and the context
    // is freed either way.
    const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), encrypted.data()) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_DecryptUpdate(ctx, plain.data(), &n, encrypted.data() + kPasswordIvSize,
                                      static_cast<int>(plain.size())) == 1 &&
                    EVP_DecryptFinal_ex(ctx, plain.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok) << "OpenSSL refused the ciphertext";
    return plain;
}

// What the HSM expects after decryption.
Bytes plaintext(std::string_view password, std::array<std::uint8_t, 8> bound, std::size_t padding) {
    // Password, then the eight bound bytes, then padding in which each byte holds the padding's
    // length. For "s3cret" that is 6 + 8 = 14 bytes, so two bytes of value 2 complete the 16-byte
    // block.
    Bytes out(password.begin(), password.end());
    out.insert(out.end(), bound.begin(), bound.end());
    out.insert(out.end(), padding, static_cast<std::uint8_t>(padding));
    return out;
}

// Gives 1, 8, 15 and so on up to 7 * 31 + 1 = 218, which still fits a byte. All 32 bytes differ,
// so a shifted or shortened key would not decrypt correctly.
std::array<std::uint8_t, kPasswordKeySize> test_key() {
    std::array<std::uint8_t, kPasswordKeySize> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 * i + 1);
    return key;
}

// The lengths are picked around the block size. The result is always the 16-byte IV plus password,
// bound values and padding: for 10 bytes 16 + 10 + 8 + 14 = 48, for 31 bytes 16 + 31 + 8 + 9 = 64.
TEST(EncryptPassword, DecryptsWithOpenSslToPasswordBoundValuesAndPadding) {
    struct Case {
        const char* name;
        std::size_t password_length;
        std::size_t padding;
        std::size_t result_length;
    };
    const Case cases[] = {
        {"empty password: one block", 0, 8, 32},
        {"8 bytes: the bound values end a block, a whole padding block follows", 8, 16, 48},
        {"10 bytes", 10, 14, 48},
        {"24 bytes", 24, 16, 64},
        {"31 bytes", 31, 9, 64},
    };
    const auto key = test_key();
    const PasswordIv iv{0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};
    test_support::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string password;
        // Letters repeat after z, so the 31-byte password ends in a to e.
        for (std::size_t i = 0; i < c.password_length; ++i) password.push_back(static_cast<char>('a' + i % 26));

        // The password is copied into the secret because the original is needed for the comparison
        // below. The two bound numbers have distinct bytes, which exposes a swap of the two as
        // well as a wrong byte order: both go in highest byte first.
        auto out = encrypt_password(SecretVec::from_string(std::string(password)), 0x11223344, 0xA0B0C0D0, iv, key);
        ASSERT_TRUE(out) << out.error().display();
        ASSERT_EQ(out->size(), c.result_length);
        EXPECT_TRUE(std::equal(iv.begin(), iv.end(), out->data())) << "the IV leads the result";
        EXPECT_EQ(decrypt(key, out->as_slice()),
                  plaintext(password, {0x11, 0x22, 0x33, 0x44, 0xA0, 0xB0, 0xC0, 0xD0}, c.padding));
    }
    const auto records = logs.records();
    const auto pek_lines = std::count_if(records.begin(), records.end(), [](const test_support::LogRecord& r) {
        return r.level == spdlog::level::trace && r.target == kEncryptPasswordLogTarget &&
               r.message == "length of PEK: 32";
    });
    // One trace per encryption, and it gives the key's length, not its content.
    EXPECT_EQ(pek_lines, static_cast<std::ptrdiff_t>(std::size(cases)));
}

// Encrypts the same password twice with equal inputs: the IVs must differ while both results
// decrypt to the same plaintext.
TEST_F(LoginLoopbackTest, EncryptsUnderTheConnectionsKeyWithAFreshIvEachTime) {
    auto connection = connected();
    const SecretVec password = SecretVec::from_string("s3cret");
    auto first = rt_.run(encrypt_user_password(*connection, password, 0xCAFE0001));
    auto second = rt_.run(encrypt_user_password(*connection, password, 0xCAFE0001));
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(second) << second.error().display();

    EXPECT_FALSE(std::equal(first->data(), first->data() + kPasswordIvSize, second->data()));
    // The caller's value first, then the HSM's initialisation value.
    const Bytes expected = plaintext("s3cret", {0xCA, 0xFE, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04}, 2);
    // The last four bound bytes above are written out by hand. This stops the build if the
    // fixture's value changes and they no longer match.
    static_assert(kAppFlags == 0x01020304);
    for (const auto* encrypted : {&*first, &*second}) EXPECT_EQ(decrypt(pek(), encrypted->as_slice()), expected);
}

TEST_F(LoginLoopbackTest, EncryptionForADisconnectedConnectionIsALostDevice) {
    auto connection = unconnected();
    auto result = rt_.run(encrypt_user_password(*connection, SecretVec::from_string("pw"), 1));
    ASSERT_THAT(result, IsError(connection::EncryptPasswordErrorKind::Device,
                                "Communication with the device was lost during the execution of the function."));
    // The log keeps the precise cause, while the caller gets the more general device error.
    EXPECT_EQ(logs_.count(spdlog::level::err, "HSM is disconnected"), 1U);
    // encrypt_password traces the key length whenever it runs, so the missing line shows that it
    // was not reached.
    EXPECT_FALSE(logs_.contains(spdlog::level::trace, "length of PEK")) << "nothing was encrypted";
}

}  // namespace password_encryption_test
}  // namespace velmora::connection
