// Opening keys by name through VelmoraKspOpenKey against two simulated HSMs: by their Id
// on the HSMs, and through key files in compatibility mode, with the checks a key file
// must pass before its handles are trusted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "ksp_key_fixture.hpp"

namespace velmora::ksp {
namespace key_open_test {

using platform::ERROR_SUCCESS;
using platform::NTE_BAD_KEYSET;
using platform::NTE_FAIL;
using platform::NTE_INVALID_HANDLE;
using platform::NTE_INVALID_PARAMETER;

// Drives the provider's open call from end to end: a key pair is made on the simulated HSMs,
// opened by name, and the record behind the returned handle is compared with the pair. The plain
// suite finds keys by their Id on the HSMs, the key-file suite goes through files the test writes
// first, and the last suite repeats the RSA lengths with the check at set-up turned off. The tests
// lean on fixture state: the cluster, the provider handle, the captured log and a count of HSM
// requests. Keys and key files must exist before the open that looks for them.
class KeyOpen : public testing::KspKeySuite {};
class KeyFileOpen : public testing::KspKeyFileSuite {};

TEST_F(KeyOpen, RsaAndEcKeysOpenWithTheirSignatureSizes) {
    const auto rsa = make_pair(testing::KeyKind::Rsa2048, "rsa-key");
    const auto ec = make_pair(testing::KeyKind::P384, "ec-key");

    const NCRYPT_KEY_HANDLE rsa_handle = opened(u"rsa-key");
    const FinalizedKey r = finalized(rsa_handle);
    EXPECT_EQ(r.key_type, core::KeyType::Rsa);
    // Fatal on purpose, because the next lines dereference both optionals.
    ASSERT_TRUE(r.private_key && r.public_key);
    EXPECT_EQ(r.private_key->handle(), rsa.private_key.handle());
    EXPECT_EQ(r.public_key->handle(), rsa.public_key.handle());
    // An RSA signature is as long as the modulus under either padding: 2048 bits / 8 = 256 bytes.
    EXPECT_EQ(r.rsa_pkcs1_signature_length, 256u);
    EXPECT_EQ(r.rsa_pss_signature_length, 256u);
    EXPECT_FALSE(r.ecdsa_signature_length.has_value());
    // Name and path are recorded for keys opened through a key file; a key found by its Id on the
    // HSMs leaves both unset.
    EXPECT_FALSE(r.key_name.has_value());
    EXPECT_FALSE(r.key_file_path.has_value());

    const FinalizedKey e = finalized(opened(u"ec-key"));
    EXPECT_EQ(e.key_type, core::KeyType::Ec);
    EXPECT_EQ(e.private_key->handle(), ec.private_key.handle());
    // An ECDSA signature here is r and s side by side, each as wide as the P-384 field: 2 * 48 =
    // 96 bytes.
    EXPECT_EQ(e.ecdsa_signature_length, 96u);
    EXPECT_FALSE(e.rsa_pkcs1_signature_length.has_value());

    // Measuring the signature size signs nothing: the HSMs see the key checks only.
    for (std::size_t i = 0; i < cluster_->size(); ++i) {
        // Matching on the substring means that an operation logged without "probe" in it, such as
        // a real signature made to learn its length, would fail here.
        for (const auto& op : cluster_->asym(i).operations()) EXPECT_THAT(op, ::testing::HasSubstr("probe"));
    }

    // Every open is a handle of its own; freeing one leaves the other.
    const NCRYPT_KEY_HANDLE again = opened(u"rsa-key");
    EXPECT_NE(again, rsa_handle);
    EXPECT_EQ(VelmoraKspFreeKey(provider_, rsa_handle), ERROR_SUCCESS);
    // Reading a property through the second handle shows that its table entry outlived the free of
    // the first, though both stand for the same HSM key.
    EXPECT_EQ(property(again, u"Name"), wide_bytes(u"rsa-key"));
}

TEST_F(KeyOpen, APublicHalfAloneOpensWithoutSignatureSizes) {
    const auto pair = make_pair(testing::KeyKind::P256, "public-only");
    // The private half is removed from each store in the cluster before the open, so that no HSM
    // can still supply it.
    for (std::size_t i = 0; i < cluster_->size(); ++i) (void)cluster_->store(i).destroy(pair.private_key.handle());
    const FinalizedKey k = finalized(opened(u"public-only"));
    EXPECT_FALSE(k.private_key.has_value());
    ASSERT_TRUE(k.public_key.has_value());
    EXPECT_EQ(k.key_type, core::KeyType::Ec);
    // The sizes belong to signing, so they stay unset without a private half even though the
    // public key alone would give the curve.
    EXPECT_FALSE(k.ecdsa_signature_length.has_value());
}

TEST_F(KeyOpen, MissingAndAmbiguousNamesAreBadKeysets) {
    (void)make_pair(testing::KeyKind::P256, "twice");
    (void)make_pair(testing::KeyKind::P256, "twice");
    // A nonzero start value lets the last check tell "left alone" from "set to zero".
    NCRYPT_KEY_HANDLE key = 0x5A5A;
    EXPECT_EQ(open_key(u"nobody", &key), NTE_BAD_KEYSET);
    EXPECT_TRUE(logs_.contains("error|Key not found"));
    // The status is logged as a signed 32-bit number: NTE_BAD_KEYSET is 0x80090016, which reads as
    // -2146893802.
    EXPECT_TRUE(logs_.contains("debug|VelmoraKspOpenKey failed, returning -2146893802"));
    // Two pairs share this Id, and the open refuses to choose between them. The status is the same
    // as for a missing key, so only the log text tells the two cases apart.
    EXPECT_EQ(open_key(u"twice", &key), NTE_BAD_KEYSET);
    EXPECT_TRUE(logs_.contains("error|Found more than 1 matching keys"));
    EXPECT_EQ(key, 0x5A5Au);  // never written on failure
}

TEST_F(KeyOpen, ArgumentsAreCheckedBeforeAnyHsmRequest) {
    NCRYPT_KEY_HANDLE key = 0;
    // 0xD800 is a high surrogate that needs a low one after it; the terminator follows instead, so
    // the name has no valid conversion.
    const char16_t lone[] = {u'k', 0xD800, 0};
    // Taken before the loop, so that one comparison at the end covers the whole table.
    const std::size_t before = hsm_requests();
    // Some rows carry more than one bad argument to pin the order of the checks. The unknown
    // provider comes with a null name and a null output yet reports the handle, and the null name
    // comes with a null output yet reports pszKeyName. An empty name gives the same message as a
    // null one.
    struct Case {
        const char* what;
        NCRYPT_PROV_HANDLE provider;
        const char16_t* name;
        NCRYPT_KEY_HANDLE* out;
        SECURITY_STATUS status;
        const char* text;
    } cases[] = {
        {"unknown provider", provider_ + 100, nullptr, nullptr, NTE_INVALID_HANDLE, "error|Invalid Handle"},
        {"key handle as provider", 0x1000000000000001u, u"k", &key, NTE_INVALID_HANDLE, "error|Invalid Handle"},
        {"null name", provider_, nullptr, nullptr, NTE_INVALID_PARAMETER, "error|Argument expected to be non-null: pszKeyName"},
        {"null output", provider_, u"k", nullptr, NTE_INVALID_PARAMETER, "error|Argument expected to be non-null: phKey"},
        {"empty name", provider_, u"", &key, NTE_INVALID_PARAMETER, "error|Argument expected to be non-null: pszKeyName"},
        {"lone surrogate", provider_, lone, &key, NTE_FAIL, "error|Failed to convert String from UTF-16: invalid utf-16: lone surrogate found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Several rows expect the same text, so a line left by an earlier row would otherwise
        // satisfy a later one.
        logs_.clear();
        EXPECT_EQ(VelmoraKspOpenKey(c.provider, c.out, c.name, 0, 0), c.status);
        EXPECT_TRUE(logs_.contains(c.text));
    }
    EXPECT_EQ(hsm_requests(), before);
    EXPECT_EQ(key, 0u);
}

TEST_F(KeyFileOpen, KeyFileNamesTheHalvesOfTheKey) {
    const auto pair = make_pair(testing::KeyKind::Rsa2048, "filed");
    write_key_file("filed", pair);
    const NCRYPT_KEY_HANDLE handle = opened(u"filed");
    const FinalizedKey k = finalized(handle);
    EXPECT_EQ(k.key_name, "filed");
    ASSERT_TRUE(k.key_file_path.has_value());
    // Only the last path component is compared, since the directory depends on where the fixture
    // keeps its key files.
    EXPECT_EQ(k.key_file_path->filename(), "filed");
    EXPECT_EQ(k.private_key->handle(), pair.private_key.handle());
    EXPECT_EQ(k.public_key->handle(), pair.public_key.handle());
    EXPECT_EQ(k.rsa_pkcs1_signature_length, 256u);

    // Only the public handle recorded: a key without a private half.
    const auto public_only = make_pair(testing::KeyKind::P256, "public-filed");
    // The private handle comes first and the public one second; an empty vector leaves that half
    // out.
    write_key_file("public-filed", {}, handle_bytes(public_only.public_key));
    const FinalizedKey p = finalized(opened(u"public-filed"));
    EXPECT_FALSE(p.private_key.has_value());
    EXPECT_EQ(p.public_key->handle(), public_only.public_key.handle());
    EXPECT_FALSE(p.ecdsa_signature_length.has_value());
}

TEST_F(KeyFileOpen, KeyFilesThatDoNotNameTheKeyAreRefused) {
    const auto pair = make_pair(testing::KeyKind::P256, "owner");
    const auto other = make_pair(testing::KeyKind::P256, "other");
    write_key_file("owner", pair);
    // Both handles exist on the HSMs, but the Id of the key behind them is "owner" and not the
    // name of the file, so the open must end in "Key not found".
    write_key_file("borrowed", pair);                                                 // Id is "owner"
    write_key_file("other", handle_bytes(other.public_key), handle_bytes(other.public_key));  // private names a public key
    write_key_file("empty", {}, {});
    // A handle of eight zero bytes counts as no handle, so this file ends with the same error as
    // the empty one above.
    write_key_file("zeros", std::vector<std::uint8_t>(8, 0), std::vector<std::uint8_t>(8, 0));
    // These handles are well formed and nonzero but match no object on the HSMs. That makes the
    // result a missing key, not a file without handles.
    write_key_file("gone", {0, 0, 0, 0, 0, 0, 0x7F, 0x01}, {0, 0, 0, 0, 0, 0, 0x7F, 0x02});
    {
        auto path = common::build_key_file_path("v3");
        ASSERT_TRUE(path.has_value());
        // Eight header bytes come before the JSON body. The 3 at offset 4 is the version that the
        // error reports, and the body is a valid empty object, so the version alone causes the
        // refusal.
        const std::vector<std::uint8_t> v3{0, 0, 0, 0, 3, 0, 0, 0, '{', '}'};
        ASSERT_TRUE(common::write_key_file(*path, v3, common::WriteMode::Replace).has_value());
    }
    {
        // The parse error quotes DEL, a C1 control, a line separator and a byte of no character.
        auto path = common::build_key_file_path("hostile");
        ASSERT_TRUE(path.has_value());
        // The parser counts body bytes from 1. The opening quote of the value is column 9, "a" is
        // 10, DEL 11, the C1 control 12 to 13, the line separator 14 to 16, and the 0xFF that
        // stops parsing is 17, as the expected message says.
        const std::string body = "{\"name\":\"a\x7f\xC2\x85\xE2\x80\xA8\xFF\"}";
        // Version 2 is accepted, so reading goes on to the body and fails there.
        std::vector<std::uint8_t> file{0, 0, 0, 0, 2, 0, 0, 0};
        file.insert(file.end(), body.begin(), body.end());
        ASSERT_TRUE(common::write_key_file(*path, file, common::WriteMode::Replace).has_value());
    }

    // The status separates two kinds of refusal. A name that leads to no key gives NTE_BAD_KEYSET,
    // and a file that is found but cannot be used gives NTE_FAIL. Names with separators, a parent
    // step or a drive prefix are refused as paths, even "../owner" and "c:owner", whose last part
    // names a file that exists. In the last row the quoted bytes must reach the log as visible
    // escapes and not raw.
    struct Case {
        const char16_t* name;
        SECURITY_STATUS status;
        const char* text;
    } cases[] = {
        {u"borrowed", NTE_BAD_KEYSET, "error|Key not found"},
        {u"other", NTE_BAD_KEYSET, "error|Key not found"},
        {u"missing", NTE_BAD_KEYSET, "error|Invalid Key file path"},
        {u"../owner", NTE_BAD_KEYSET, "error|Invalid Key file path"},
        {u"a\\b", NTE_BAD_KEYSET, "error|Invalid Key file path"},
        {u"c:owner", NTE_BAD_KEYSET, "error|Invalid Key file path"},
        {u"empty", NTE_FAIL, "error|No key handles found in key file"},
        {u"zeros", NTE_FAIL, "error|No key handles found in key file"},
        {u"gone", NTE_BAD_KEYSET, "error|Key not found"},
        {u"v3", NTE_FAIL, "error|SerializeDeserializeError Error. Internal Error: Unsupported key file version 3"},
        {u"hostile", NTE_FAIL,
         R"(error|SerializeDeserializeError Error. Internal Error: syntax error while parsing value - invalid string: )"
         R"(ill-formed UTF-8 byte; last read: '"a\u{7f}\u{85}\u{2028}\x{ff}' at line 1 column 17)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        // "Key not found" is expected by three rows, so each open has to log it afresh.
        logs_.clear();
        NCRYPT_KEY_HANDLE key = 0;
        EXPECT_EQ(open_key(c.name, &key), c.status);
        EXPECT_TRUE(logs_.contains(c.text));
        EXPECT_EQ(key, 0u);
    }
    // The key's own file still opens it.
    EXPECT_NE(opened(u"owner"), 0u);
}

// Without validate_key_at_init no HSM reports the modulus at set-up; an opened RSA key still
// answers its own signature length, and signs into a buffer of that length.
class KeyOpenUnchecked : public testing::KspKeySuite {
protected:
    // Overrides the cluster options for this suite alone; the other suites in this namespace keep
    // the fixture's own.
    [[nodiscard]] std::string cluster_options() const override { return R"({"validate_key_at_init":false})"; }
};

TEST_F(KeyOpenUnchecked, RsaSignatureLengthsAreTheModulus) {
    const auto pair = make_pair(testing::KeyKind::Rsa2048, "unchecked-rsa");
    const NCRYPT_KEY_HANDLE key = opened(u"unchecked-rsa");
    const FinalizedKey record = finalized(key);
    EXPECT_EQ(record.rsa_pkcs1_signature_length, 256u);
    EXPECT_EQ(record.rsa_pss_signature_length, 256u);

    // The provider signs a finished digest, so any 32 bytes of SHA-256 length will do; no message
    // is needed.
    std::vector<std::uint8_t> hash(32, 0x3C);
    platform::BCRYPT_PKCS1_PADDING_INFO pkcs1{u"SHA256"};
    platform::BCRYPT_PSS_PADDING_INFO pss{u"SHA256", 32};
    // The flag tells the provider which structure the untyped padding pointer refers to, 0x2 for
    // PKCS #1 and 0x8 for PSS, so the two must stay paired.
    for (const auto& [padding, flags] : {std::pair<void*, DWORD>{&pkcs1, 0x2}, std::pair<void*, DWORD>{&pss, 0x8}}) {
        SCOPED_TRACE(flags);
        DWORD length = 0;
        // A null output buffer asks only for the length.
        EXPECT_EQ(VelmoraKspSignHash(provider_, key, padding, hash.data(), 32, nullptr, 0, &length, flags),
                  ERROR_SUCCESS);
        EXPECT_EQ(length, 256u);
    }

    std::vector<std::uint8_t> signature(256);
    DWORD written = 0;
    ASSERT_EQ(VelmoraKspSignHash(provider_, key, &pkcs1, hash.data(), 32, signature.data(), 256, &written, 0x2),
              ERROR_SUCCESS);
    ASSERT_EQ(written, 256u);
    std::shared_ptr<EVP_PKEY> pkey;
    // Stops at the first store that yields the key, so the test does not depend on which HSM holds
    // it.
    for (std::size_t i = 0; i < cluster_->size() && !pkey; ++i) pkey = cluster_->store(i).evp_pkey(pair.private_key.handle());
    ASSERT_TRUE(pkey);
    // The unique_ptr frees the context even when one of the fatal assertions below leaves the test
    // early.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    // OpenSSL accepts the padding and digest settings only after the context is initialised for
    // verification, so this order matters.
    ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 1);
    // The call returns 1 for a match, 0 for a mismatch and a negative value for other errors, so a
    // plain truth test would accept an error.
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), hash.data(), hash.size()), 1);
}

}  // namespace key_open_test
}  // namespace velmora::ksp
