// Public key export through VelmoraKspExportKey: each blob read back by OpenSSL and
// compared with the key the simulated HSM holds, the caller's buffer, and the refusals.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <gtest/gtest.h>

#include "encoding/openssl_handles.hpp"
#include "ksp_key_fixture.hpp"

namespace velmora::ksp {
namespace key_export_test {

using platform::ERROR_SUCCESS;
using platform::NTE_BAD_FLAGS;
using platform::NTE_BAD_KEY_STATE;
using platform::NTE_BUFFER_TOO_SMALL;
using platform::NTE_FAIL;
using platform::NTE_INVALID_HANDLE;
using platform::NTE_INVALID_PARAMETER;
using platform::NTE_NOT_SUPPORTED;
using Bytes = std::vector<std::uint8_t>;

// Takes an exported blob apart by byte offset, rebuilds a public key from the pieces and lets
// OpenSSL judge equality, so the check doesn't lean on the exporter's own encoding code. The
// fixture wraps the usual size query and fill; tests call VelmoraKspExportKey directly when they
// need a length, provider or pointer the wrapper can't express. Header words are read
// little-endian with no bounds check, so a blob's size must be asserted before it is parsed.
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// OpenSSL's reading of a public blob.
encoding::PkeyPtr key_from_blob(const Bytes& blob, const char* group) {
    encoding::ParamBldPtr bld(OSSL_PARAM_BLD_new());
    // The builder keeps pointers to pushed numbers and buffers and copies them only in
    // OSSL_PARAM_BLD_to_param. These three therefore live at function scope; declared inside the
    // branches they would dangle by then.
    encoding::BnPtr e;
    encoding::BnPtr n;
    // 0x04 marks an uncompressed EC point. The blob holds bare X and Y, so the prefix is added
    // here: for P-256, 72 bytes less the 8-byte header gives 64, and the point is 65 bytes long.
    Bytes point{0x04};
    const char* type = group != nullptr ? "EC" : "RSA";
    if (group != nullptr) {
        point.insert(point.end(), blob.begin() + 8, blob.end());
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    } else {
        // The RSA header is 24 bytes, with the exponent length at offset 8 and the modulus length
        // at 12. The exponent comes first, then the modulus, both big-endian: with lengths 3 and
        // 256 they fill bytes 24 to 26 and 27 to 282.
        const std::uint32_t e_len = le32(blob, 8);
        const std::uint32_t n_len = le32(blob, 12);
        e.reset(BN_bin2bn(blob.data() + 24, static_cast<int>(e_len), nullptr));
        n.reset(BN_bin2bn(blob.data() + 24 + e_len, static_cast<int>(n_len), nullptr));
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    }
    encoding::ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    encoding::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    // Must start null so that EVP_PKEY_fromdata allocates a new key, which the returned pointer
    // then owns. The checks are EXPECT because ASSERT can't be used in a function that returns a
    // value.
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()), 1);
    return encoding::PkeyPtr(key);
}

class KeyExport : public testing::KspKeySuite {
protected:
    // A null `out` makes this a size query; otherwise the vector's current size is the capacity
    // offered, so callers size it beforehand.
    SECURITY_STATUS export_key(NCRYPT_KEY_HANDLE key, const char16_t* type, Bytes* out, DWORD* result, DWORD flags = 0) {
        return VelmoraKspExportKey(provider_, key, 0, type, nullptr, out != nullptr ? out->data() : nullptr,
                                   out != nullptr ? static_cast<DWORD>(out->size()) : 0, result, flags);
    }
    // The size from the first call must match what the second reports as written. If the query
    // fails, size stays 0 and the caller's own size check catches the empty blob.
    Bytes exported(NCRYPT_KEY_HANDLE key, const char16_t* type) {
        DWORD size = 0;
        EXPECT_EQ(export_key(key, type, nullptr, &size), ERROR_SUCCESS);
        Bytes blob(size);
        DWORD written = 0;
        EXPECT_EQ(export_key(key, type, &blob, &written), ERROR_SUCCESS);
        EXPECT_EQ(written, size);
        return blob;
    }
};

TEST_F(KeyExport, BlobsAreTheKeysTheHsmsHold) {
    // A null group selects the RSA reading in key_from_blob. EC sizes are 8 header bytes plus two
    // coordinates: 8 + 2 * 32 = 72, 8 + 2 * 48 = 104, and 8 + 2 * 66 = 140, since 521 bits round
    // up to 66 bytes.
    struct Case {
        testing::KeyKind kind;
        const char* name;
        const char16_t* wide_name;
        const char16_t* blob_type;
        const char* group;
        std::uint32_t magic;
        std::size_t size;
    } cases[] = {
        {testing::KeyKind::Rsa2048, "x-rsa", u"x-rsa", u"RSAPUBLICBLOB", nullptr, 0x31415352, 24 + 3 + 256},
        {testing::KeyKind::P256, "x-256", u"x-256", u"ECCPUBLICBLOB", "P-256", 0x31534345, 72},
        {testing::KeyKind::P384, "x-384", u"x-384", u"ECCPUBLICBLOB", "P-384", 0x33534345, 104},
        {testing::KeyKind::P521, "x-521", u"x-521", u"ECCPUBLICBLOB", "P-521", 0x35534345, 140},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pair = make_pair(c.kind, c.name);
        const Bytes blob = exported(opened(c.wide_name), c.blob_type);
        // Fatal on purpose: the reads at fixed offsets below would run past a shorter blob.
        ASSERT_EQ(blob.size(), c.size);
        EXPECT_EQ(le32(blob, 0), c.magic);
        const auto held = cluster_->store(0).evp_pkey(pair.public_key.handle());
        ASSERT_NE(held, nullptr);
        // Compared with 1 because EVP_PKEY_eq returns negative values for keys it can't compare,
        // which would pass as true.
        EXPECT_EQ(EVP_PKEY_eq(key_from_blob(blob, c.group).get(), held.get()), 1);
    }
}

TEST_F(KeyExport, TheCallersBufferGetsTheBlobOrTheSizeItNeeds) {
    (void)make_pair(testing::KeyKind::Rsa2048, "buf");
    const NCRYPT_KEY_HANDLE key = opened(u"buf");
    DWORD size = 0;
    ASSERT_EQ(export_key(key, u"RSAPUBLICBLOB", nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 283u);  // the public blob itself

    // A real pointer with length 0 still counts as a size query: it succeeds instead of reporting
    // a short buffer, and the 0xEE fill shows nothing was written.
    Bytes zero_length(4, 0xEE);
    DWORD reported = 0;
    EXPECT_EQ(VelmoraKspExportKey(provider_, key, 0, u"RSAPUBLICBLOB", nullptr, zero_length.data(), 0, &reported, 0),
              ERROR_SUCCESS);
    EXPECT_EQ(reported, 283u);
    EXPECT_EQ(zero_length, Bytes(4, 0xEE));

    // One byte short of 283: the needed size is reported and no partial blob is left behind.
    Bytes short_buffer(282, 0xEE);
    EXPECT_EQ(export_key(key, u"RSAPUBLICBLOB", &short_buffer, &reported), NTE_BUFFER_TOO_SMALL);
    EXPECT_EQ(reported, 283u);
    EXPECT_EQ(short_buffer, Bytes(282, 0xEE));

    // With room to spare, the result is the blob's size, not the capacity. Index 283 is the first
    // byte past the blob and must keep its fill.
    Bytes roomy(300, 0xEE);
    EXPECT_EQ(export_key(key, u"RSAPUBLICBLOB", &roomy, &reported, platform::NCRYPT_SILENT_FLAG), ERROR_SUCCESS);
    EXPECT_EQ(reported, 283u);
    EXPECT_EQ(roomy[283], 0xEE);
}

TEST_F(KeyExport, RefusalsAndTheirStatuses) {
    (void)make_pair(testing::KeyKind::Rsa2048, "ref");
    const NCRYPT_KEY_HANDLE key = opened(u"ref");
    // A second handle to the same key, so freeing it gives a stale handle while `key` stays usable
    // for the other rows.
    const NCRYPT_KEY_HANDLE freed = opened(u"ref");
    ASSERT_EQ(VelmoraKspFreeKey(provider_, freed), ERROR_SUCCESS);
    // Inserted straight into the context to get a valid handle whose key is still being created.
    InProgressKey in_progress;
    in_progress.name = "pending";
    const auto pending = KspContext::instance().insert_key(provider_, KspKey(std::move(in_progress)));
    ASSERT_TRUE(pending.has_value());
    // A high surrogate with no low one after it, which has no valid conversion to UTF-8.
    const char16_t lone[] = {0xD800, 0};
    // Counted after the setup, so making and opening the keys doesn't blur the comparison.
    const std::size_t before = hsm_requests();
    DWORD size = 0;
    // Apart from the field under test, a row's arguments are valid. The last two rows differ in
    // kind: a private blob type is recognised but not supported, while matching is case-sensitive,
    // so the lower-case name is simply an invalid parameter.
    struct Case {
        const char* what;
        NCRYPT_PROV_HANDLE provider;
        NCRYPT_KEY_HANDLE key;
        const char16_t* type;
        DWORD* result;
        DWORD flags;
        SECURITY_STATUS status;
    } cases[] = {
        {"null result", provider_, key, u"RSAPUBLICBLOB", nullptr, 0, NTE_INVALID_PARAMETER},
        {"unknown provider", provider_ + 9, key, u"RSAPUBLICBLOB", &size, 0, NTE_INVALID_HANDLE},
        {"freed key", provider_, freed, u"RSAPUBLICBLOB", &size, 0, NTE_INVALID_HANDLE},
        {"legacy flag", provider_, key, u"RSAPUBLICBLOB", &size, platform::NCRYPT_EXPORT_LEGACY_FLAG, NTE_NOT_SUPPORTED},
        {"unknown flag", provider_, key, u"RSAPUBLICBLOB", &size, 0x1, NTE_BAD_FLAGS},
        {"null blob type", provider_, key, nullptr, &size, 0, NTE_FAIL},
        {"lone surrogate", provider_, key, lone, &size, 0, NTE_FAIL},
        {"key being created", provider_, *pending, u"RSAPUBLICBLOB", &size, 0, NTE_BAD_KEY_STATE},
        {"private blob", provider_, key, u"RSAFULLPRIVATEBLOB", &size, 0, NTE_NOT_SUPPORTED},
        {"lower case", provider_, key, u"rsapublicblob", &size, 0, NTE_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(VelmoraKspExportKey(c.provider, c.key, 0, c.type, nullptr, nullptr, 0, c.result, c.flags), c.status);
    }
    // Has to stay ahead of the ECC export below, which gets as far as reading attributes. The
    // shared size still being 0 shows that no refusal reported a length.
    EXPECT_EQ(hsm_requests(), before);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(logs_.contains("error|Unsupported key blob provided: RSAFULLPRIVATEBLOB"));
    EXPECT_TRUE(logs_.contains("error|Bad key state: export key is not supported on in progress key."));

    // The key's attributes are read, then found to be of the other kind.
    EXPECT_EQ(export_key(key, u"ECCPUBLICBLOB", nullptr, &size), NTE_FAIL);
    EXPECT_TRUE(logs_.contains("error|The requested function could not be performed."));
}

}  // namespace key_export_test
}  // namespace velmora::ksp
