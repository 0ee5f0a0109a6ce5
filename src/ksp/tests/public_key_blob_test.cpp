/*
 * Checks the public key blobs built from HSM attributes, using OpenSSL as the independent judge. A
 * key pair is generated, its public part is turned into attributes, and the blob made from them is
 * checked field by field and then loaded back into OpenSSL, where it must equal the key it came
 * from. The remaining tests cover what is refused: missing or mismatched attributes, blob names
 * and export flags. The helpers keep no state between calls.
 */
#include "ksp/public_key_blob.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <string>

#include "encoding/ec_curve.hpp"
#include "encoding/ec_point.hpp"
#include "encoding/openssl_handles.hpp"
#include "support/error_matchers.hpp"

namespace velmora::ksp {
namespace public_key_blob_test {

using core::Attribute;
using core::AttributeTag;
using encoding::CurveId;
using test_support::IsError;
using Bytes = std::vector<std::uint8_t>;
using K = ExportKeyErrorKind;

// Puts the number together byte by byte, so neither host byte order nor alignment matters: 45 43
// 53 31 gives 0x31534345. The casts come before the shifts because a byte would otherwise be
// shifted as a signed int. The caller must make sure that four bytes follow at.
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// EC keys pass a group name, RSA keys a bit count. Both go into the same slot, so a call should
// give one or the other. The returned pointer owns the key.
encoding::PkeyPtr generate(const char* type, const char* param_name, const char* value, unsigned bits = 0) {
    encoding::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    // Both slots start as end markers, so the list stays terminated whether or not the first is
    // filled.
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
    if (param_name != nullptr) params[0] = OSSL_PARAM_construct_utf8_string(param_name, const_cast<char*>(value), 0);
    // The parameter stores the address of bits, not its value. That works because bits lives until
    // the function returns.
    if (bits != 0) params[0] = OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bits);
    EXPECT_EQ(EVP_PKEY_CTX_set_params(ctx.get(), params), 1);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_generate(ctx.get(), &key), 1);
    return encoding::PkeyPtr(key);
}

// With a null pointer passed in, OpenSSL allocates the number, so it is freed here. The bytes are
// big-endian without leading zeros: 65537 gives 01 00 01.
Bytes bn_param(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// The key's attributes as the HSM reports them.
std::vector<Attribute> ec_attributes(const EVP_PKEY* key, CurveId curve) {
    // Ample room: the largest point used here, uncompressed P-521, takes 1 + 2 * 66 = 133 bytes.
    // The buffer is cut to the real length below.
    Bytes point(200);
    std::size_t len = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len), 1);
    point.resize(len);
    auto der = encoding::uncompressed_point_to_der(curve, point);
    EXPECT_TRUE(der.has_value());
    const auto oid = encoding::curve_oid_der(curve);
    // The order matters to the refusal test, which picks attributes by index: 0 is the key type, 1
    // the curve, 2 the point.
    return {Attribute::of<AttributeTag::KeyType>(core::KeyType::Ec),
            Attribute::of<AttributeTag::EcParams>(Bytes(oid.begin(), oid.end())),
            Attribute::of<AttributeTag::EcPoint>(*der)};
}

// OpenSSL reads the blob's coordinates back as a public key of the named group.
encoding::PkeyPtr key_from_ecc_blob(const Bytes& blob, const char* group) {
    const std::size_t n = le32(blob, 4);
    // 0x04 marks an uncompressed point. The blob holds both coordinates right after its 8-byte
    // header, so this prefix is all that has to be added.
    Bytes pub{0x04};
    pub.insert(pub.end(), blob.begin() + 8, blob.end());
    EXPECT_EQ(pub.size(), 1 + 2 * n);
    encoding::ParamBldPtr bld(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    // The builder only refers to group and pub until this call copies them, so both must still be
    // alive here.
    encoding::ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    encoding::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()), 1);
    return encoding::PkeyPtr(key);
}

// What a curve's blob header must hold. key_length is the bytes of one coordinate, so 521 bits
// round up to 66.
struct EccCase {
    CurveId curve;
    const char* group;
    std::uint32_t magic;
    std::uint32_t key_length;
};

TEST(EccPublicBlob, CarriesTheKeysCoordinatesForEachCurve) {
    const EccCase cases[] = {
        {CurveId::Prime256v1, "P-256", 0x31534345, 32},
        {CurveId::Secp384r1, "P-384", 0x33534345, 48},
        {CurveId::Secp521r1, "P-521", 0x35534345, 66},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        // Several keys, so that coordinates with leading zero bytes come along on P-521.
        for (int i = 0; i < 4; ++i) {
            const auto key = generate("EC", OSSL_PKEY_PARAM_GROUP_NAME, c.group);
            const auto blob = ecc_public_blob(ec_attributes(key.get(), c.curve));
            ASSERT_TRUE(blob.has_value());
            // The header plus two coordinates of full width: 72 bytes for P-256, 140 for P-521. A
            // coordinate with leading zeros must be padded, not shortened.
            ASSERT_EQ(blob->size(), 8 + 2 * c.key_length);
            EXPECT_EQ(le32(*blob, 0), c.magic);
            EXPECT_EQ(le32(*blob, 4), c.key_length);
            const auto back = key_from_ecc_blob(*blob, c.group);
            EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);
        }
    }
}

TEST(EccPublicBlob, RefusesWhatItCannotEncode) {
    const auto key = generate("EC", OSSL_PKEY_PARAM_GROUP_NAME, "P-256");
    const auto good = ec_attributes(key.get(), CurveId::Prime256v1);
    const auto p384 = encoding::curve_oid_der(CurveId::Secp384r1);
    const auto k1_key = generate("EC", OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1");

    // A missing attribute gives FunctionFailed. Attributes that are present but unreadable or
    // contradict each other give Internal. A consistent key on a curve that has no blob format
    // gives InvalidParameters.
    struct Case {
        const char* what;
        std::vector<Attribute> attributes;
        K kind;
    } cases[] = {
        {"no EcParams", {good[0], good[2]}, K::FunctionFailed},
        {"no EcPoint", {good[0], good[1]}, K::FunctionFailed},
        {"unknown curve", {Attribute::of<AttributeTag::EcParams>(Bytes{6, 3, 1, 2, 3}), good[2]}, K::Internal},
        {"point of another curve", {Attribute::of<AttributeTag::EcParams>(Bytes(p384.begin(), p384.end())), good[2]}, K::Internal},
        {"curve without a blob", ec_attributes(k1_key.get(), CurveId::Secp256k1), K::InvalidParameters},
        {"RSA attributes", {Attribute::of<AttributeTag::ModulusBits>(2048u)}, K::FunctionFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(ecc_public_blob(c.attributes), IsError(c.kind));
    }
}

TEST(RsaPublicBlob, HeaderExponentAndModulusAsOpenSslSeesThem) {
    const auto key = generate("RSA", nullptr, nullptr, 2048);
    const Bytes n = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N);
    const Bytes e = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E);
    const std::vector<Attribute> attributes{
        Attribute::of<AttributeTag::KeyType>(core::KeyType::Rsa),
        Attribute::of<AttributeTag::ModulusBits>(2048u),
        Attribute::of<AttributeTag::PublicExponent>(core::BigEndianUnsignedBigInteger(e)),
        Attribute::of<AttributeTag::Modulus>(core::BigEndianUnsignedBigInteger(n)),
    };
    const auto blob = rsa_public_blob(attributes);
    ASSERT_TRUE(blob.has_value());
    ASSERT_EQ(blob->size(), 24 + e.size() + n.size());
    // 24 bytes of header, 3 of exponent and 256 of modulus.
    EXPECT_EQ(blob->size(), 283u);
    EXPECT_EQ(le32(*blob, 0), 0x31415352u);
    EXPECT_EQ(le32(*blob, 4), 2048u);
    EXPECT_EQ(le32(*blob, 8), e.size());
    EXPECT_EQ(le32(*blob, 12), n.size());
    // The last two header fields give the lengths of the primes, which a public blob does not
    // carry.
    EXPECT_EQ(le32(*blob, 16), 0u);
    EXPECT_EQ(le32(*blob, 20), 0u);

    // OpenSSL rebuilds the same public key from the blob's bytes.
    encoding::BnPtr bn_e(BN_bin2bn(blob->data() + 24, static_cast<int>(e.size()), nullptr));
    // The modulus follows the exponent directly, so its start depends on the exponent's length: 24
    // + 3 = 27 here.
    encoding::BnPtr bn_n(BN_bin2bn(blob->data() + 24 + e.size(), static_cast<int>(n.size()), nullptr));
    encoding::ParamBldPtr bld(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get());
    encoding::ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    encoding::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* back = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(ctx.get(), &back, EVP_PKEY_PUBLIC_KEY, params.get()), 1);
    encoding::PkeyPtr owned(back);
    EXPECT_EQ(EVP_PKEY_eq(owned.get(), key.get()), 1);
}

TEST(RsaPublicBlob, NeedsAllThreeComponents) {
    const auto bits = Attribute::of<AttributeTag::ModulusBits>(2048u);
    const auto e = Attribute::of<AttributeTag::PublicExponent>(core::BigEndianUnsignedBigInteger(Bytes{1, 0, 1}));
    // 256 bytes fit the 2048 bits claimed above, so each refusal below is due to what is missing.
    const auto n = Attribute::of<AttributeTag::Modulus>(core::BigEndianUnsignedBigInteger(Bytes(256, 0xC5)));
    // Leaves out the bit count, the exponent and the modulus in turn, then all three.
    const std::vector<std::vector<Attribute>> cases{{e, n}, {bits, n}, {bits, e}, {}};
    for (const auto& c : cases) EXPECT_THAT(rsa_public_blob(c), IsError(K::FunctionFailed));
}

TEST(PublicBlobKind, NamesAreExactAndPrivateBlobsAreRefused) {
    EXPECT_EQ(public_blob_kind("RSAPUBLICBLOB"), PublicBlobKind::Rsa);
    EXPECT_EQ(public_blob_kind("ECCPUBLICBLOB"), PublicBlobKind::Ecc);
    // Private blob names are recognised and refused under a kind of their own that quotes the
    // name. The names in the next loop, among them a lower-case spelling and the empty string,
    // count as plain invalid parameters.
    for (const char* name : {"RSAPRIVATEBLOB", "ECCPRIVATEBLOB", "RSAFULLPRIVATEBLOB"}) {
        EXPECT_THAT(public_blob_kind(name), IsError(K::UnsupportedBlobType, std::string("Unsupported key blob provided: ") + name));
    }
    for (const char* name : {"rsapublicblob", "PUBLICBLOB", "", "CAPIPUBLICBLOB"}) {
        EXPECT_THAT(public_blob_kind(name), IsError(K::InvalidParameters));
    }
}

TEST(ExportFlags, OnlySilentIsAccepted) {
    EXPECT_TRUE(check_export_flags(0).has_value());
    EXPECT_TRUE(check_export_flags(platform::NCRYPT_SILENT_FLAG).has_value());
    // The message shows the flags in decimal: 0x800 is 2048.
    EXPECT_THAT(check_export_flags(platform::NCRYPT_EXPORT_LEGACY_FLAG),
                IsError(K::UnsupportedFlags, "Unsupported flags provided: 2048"));
    EXPECT_THAT(check_export_flags(0x1), IsError(K::InvalidFlags, "Invalid Flags provided: 1"));
    // The legacy flag together with an unknown bit: the unknown bit decides, so the kind is
    // InvalidFlags and not UnsupportedFlags.
    EXPECT_THAT(check_export_flags(0x801), IsError(K::InvalidFlags));
}

}  // namespace public_key_blob_test
}  // namespace velmora::ksp
