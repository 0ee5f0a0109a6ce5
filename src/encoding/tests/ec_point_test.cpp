/*
 * Takes public points through DER, raw, compressed, coordinate and OpenSSL key forms and checks
 * that each leads back to the same uncompressed bytes. Expected values come from keys OpenSSL
 * generates during the run, so the inputs differ from one run to the next. The refusal test
 * damages one valid P-256 point in several ways and checks which error kind answers each, along
 * with the log lines that go with it.
 */
#include "encoding/ec_point.hpp"

#include <gtest/gtest.h>

#include "encoding/tests/openssl_reference.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::encoding {
namespace ec_point_test {

using test_support::IsError;

using namespace openssl_reference;  // NOLINT(google-build-using-namespace)

// Calling value() on a failed conversion throws, so a test stops there instead of comparing bytes
// that do not exist.
Bytes uncompressed(const CurvePoint& p) { return ec_point_to_uncompressed_bytes(p).value(); }

// For a prime length n the uncompressed point takes 1 + 2n bytes and the compressed one 1 + n. DER
// adds a tag and a length byte, so P-256 gives 65, 67, 33 and 35. P-521 has 1 + 2 x 66 = 133
// bytes, more than the 127 a single length byte can express, so its wrapper takes three bytes and
// the total is 136. Ed25519 does not follow this pattern: its first two lengths are the 32-byte
// raw key and the 44-byte SubjectPublicKeyInfo.
TEST(EcPoints, LengthsPerCurve) {
    struct Case {
        CurveId curve;
        PointLengths lengths;
    };
    const Case cases[] = {
        {CurveId::Prime192v1, {49, 51, 25, 27}}, {CurveId::Prime256v1, {65, 67, 33, 35}},
        {CurveId::Secp256k1, {65, 67, 33, 35}},  {CurveId::Secp224r1, {57, 59, 29, 31}},
        {CurveId::Secp384r1, {97, 99, 49, 51}},  {CurveId::Secp521r1, {133, 136, 67, 69}},
        {CurveId::Ed25519, {32, 44, 33, 33}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name_of(c.curve));
        const auto l = point_lengths(c.curve);
        EXPECT_EQ(l.uncompressed, c.lengths.uncompressed);
        EXPECT_EQ(l.der_uncompressed, c.lengths.der_uncompressed);
        EXPECT_EQ(l.compressed, c.lengths.compressed);
        EXPECT_EQ(l.der_compressed, c.lengths.der_compressed);
    }
}

// A key made by OpenSSL on every curve, taken in through each form and given back in
// each form, always equal to what OpenSSL makes of the same key.
TEST(EcPoints, RoundTripsAgainstOpenssl) {
    for (const CurveId curve : kWeierstrassCurves) {
        SCOPED_TRACE(name_of(curve));
        const PkeyPtr key = ec_key(curve);
        const Bytes raw = public_octets(key.get());
        const Bytes der = octet_string_der(raw);
        const Bytes compressed = reencode(curve, raw, POINT_CONVERSION_COMPRESSED);
        // Reference coordinates are read at the full width n, because the library returns them
        // padded and a short x would otherwise fail the comparison now and then.
        const std::size_t n = prime_length(curve);
        const Bytes x = bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, n);
        const Bytes y = bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, n);
        // Ties the length table to real encodings before any of them is parsed.
        ASSERT_EQ(der.size(), point_lengths(curve).der_uncompressed);
        ASSERT_EQ(octet_string_der(compressed).size(), point_lengths(curve).der_compressed);

        auto from_der = ec_public_key_from_der_point(curve, der);
        ASSERT_TRUE(from_der.has_value()) << from_der.error().display();
        EXPECT_EQ(uncompressed(*from_der), raw);
        EXPECT_EQ(ec_point_to_der(*from_der), der);
        EXPECT_TRUE(ec_public_key_check(*from_der).has_value());
        EXPECT_EQ(ec_point_from_der(curve, der), raw);

        auto from_raw = ec_point_from_uncompressed_bytes(curve, raw);
        ASSERT_TRUE(from_raw.has_value());
        auto coordinates = ec_point_affine_coordinates(*from_raw);
        ASSERT_TRUE(coordinates.has_value());
        EXPECT_EQ(coordinates->first, x);
        EXPECT_EQ(coordinates->second, y);

        auto from_compressed = ec_point_from_compressed_bytes(curve, compressed);
        ASSERT_TRUE(from_compressed.has_value());
        EXPECT_EQ(uncompressed(*from_compressed), raw);

        auto from_xy = ec_point_from_xy(curve, x, y);
        ASSERT_TRUE(from_xy.has_value());
        EXPECT_EQ(uncompressed(*from_xy), raw);

        auto pkey = ec_public_key_to_pkey(*from_raw);
        ASSERT_TRUE(pkey.has_value());
        // Compared with 1 and not just tested for truth, since EVP_PKEY_eq returns negative values
        // for keys it cannot compare.
        EXPECT_EQ(EVP_PKEY_eq(pkey->get(), key.get()), 1);
        auto back = ec_point_from_pkey(key.get());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->curve, curve);
        EXPECT_EQ(uncompressed(*back), raw);

        // One entry point takes all five shapes: wrapped, bare, compressed, wrapped compressed,
        // and an x, y pair. It has to tell the byte forms apart by itself.
        for (const EcPublicKeyInput& input :
             {EcPublicKeyInput{der}, EcPublicKeyInput{raw}, EcPublicKeyInput{compressed},
              EcPublicKeyInput{octet_string_der(compressed)}, EcPublicKeyInput{EcCoordinates{x, y}}}) {
            auto p = ec_point_from_affine_coordinates(curve, input);
            ASSERT_TRUE(p.has_value()) << p.error()->display();
            EXPECT_EQ(uncompressed(*p), raw);
        }
    }
}

// Short coordinates come back padded to the prime length.
TEST(EcPoints, CoordinatesArePaddedToThePrimeLength) {
    // P-521 suits this search because the top byte of a 66-byte coordinate holds a single bit.
    // That bit is 0 for about half of all keys, so x is often 65 bytes or fewer and 2000 tries are
    // practically never used up.
    for (int tries = 0; tries < 2000; ++tries) {
        const PkeyPtr key = ec_key(CurveId::Secp521r1);
        const Bytes x = bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X);
        if (x.size() == 66) continue;
        auto point = ec_point_from_uncompressed_bytes(CurveId::Secp521r1, public_octets(key.get()));
        ASSERT_TRUE(point.has_value());
        auto xy = ec_point_affine_coordinates(*point);
        ASSERT_TRUE(xy.has_value());
        EXPECT_EQ(xy->first.size(), 66U);
        EXPECT_EQ(xy->second.size(), 66U);
        // The significant bytes must sit at the end: a 65-byte x has to start at index 1 of the
        // 66. Padding on the right would keep the size but change the number.
        EXPECT_EQ(Bytes(xy->first.end() - static_cast<std::ptrdiff_t>(x.size()), xy->first.end()), x);
        return;
    }
    FAIL() << "no P-521 key with a short x";
}

TEST(EcPoints, MalformedPointsAreRefused) {
    const CurveId p256 = CurveId::Prime256v1;
    const PkeyPtr key = ec_key(p256);
    const Bytes raw = public_octets(key.get());
    const Bytes der = octet_string_der(raw);
    Bytes off_curve = raw;
    // A given x has only y and p - y on the curve, so changing the last bit of y moves the point
    // off it.
    off_curve.back() ^= 0x01;
    Bytes trailing = der;
    // The P-256 point has 65 bytes, length 0x41. Declaring 0x40 leaves its last byte outside the
    // string while the total size stays right.
    trailing[1] = 0x40;  // the string ends one byte early
    Bytes inner_compressed = der;
    // Index 2 is the point's own first byte, after tag and length. 0x02 marks a compressed point,
    // though 65 bytes still follow.
    inner_compressed[2] = 0x02;
    const PkeyPtr p521 = ec_key(CurveId::Secp521r1);
    Bytes p521_short = octet_string_der(public_octets(p521.get()));
    p521_short.pop_back();

    using K = EcPointFromDerErrorKind;
    struct Case {
        const char* name;
        CurveId curve;
        Bytes der;
        K kind;
    };
    // A bare uncompressed point also begins with 0x04, the tag of a DER OCTET STRING, so the first
    // byte alone cannot separate the first two forms. The last two cases have an intact wrapper
    // and must get past the DER check, each to fail with a kind of its own.
    const Case cases[] = {
        {"empty", p256, {}, K::EmptyEcPointValue},
        {"bare uncompressed point", p256, raw, K::InputNotDerEncodedEcPoint},
        {"trailing byte after the string", p256, trailing, K::InputNotDerEncodedEcPoint},
        {"one byte short", p256, Bytes(der.begin(), der.end() - 1), K::InputNotDerEncodedEcPoint},
        {"P-521 of 135 bytes", CurveId::Secp521r1, p521_short, K::InputNotDerEncodedEcPoint},
        {"P-256 point for P-384", CurveId::Secp384r1, der, K::InputNotDerEncodedEcPoint},
        {"compressed contents", p256, inner_compressed, K::InputNotUncompressedEcPoint},
        {"point off the curve", p256, octet_string_der(off_curve), K::EcPointCreation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture logs;
        auto point = ec_public_key_from_der_point(c.curve, c.der);
        ASSERT_THAT(point, IsError(c.kind));
        // Only the compressed contents are logged as an error; the other refusals reach the caller
        // through the returned kind alone.
        EXPECT_EQ(logs.count(spdlog::level::err, ""), c.kind == K::InputNotUncompressedEcPoint ? 1U : 0U);
        // Picks out the bare point case by its bytes, the one for which the trace line is
        // expected.
        if (c.der == raw) {
            EXPECT_TRUE(logs.contains("trace|Ec public key point is not DER Encoded."));
        }
    }
    EXPECT_TRUE(ec_public_key_from_der_point(p256, inner_compressed).error().display() ==
                "Input data provided does not represent a uncompressed point.");

    EXPECT_THAT(ec_point_from_uncompressed_bytes(p256, off_curve),
                IsError(EcPointFromUncompressedErrorKind::EcPointCreation));
    EXPECT_THAT(ec_point_from_uncompressed_bytes(p256, Bytes(raw.begin(), raw.end() - 1)),
                IsError(EcPointFromUncompressedErrorKind::EcPointCreation));
    EXPECT_THAT(ec_point_from_uncompressed_bytes(p256, {}),
                IsError(EcPointFromUncompressedErrorKind::EmptyEcPointValue));
    EXPECT_THAT(ec_point_from_compressed_bytes(p256, raw), IsError(EcPointFromCompressedErrorKind::InputNotCompressed));
    EXPECT_THAT(ec_point_from_compressed_bytes(p256, {}), IsError(EcPointFromCompressedErrorKind::EmptyEcPointValue));

    const std::size_t n = prime_length(p256);
    const Bytes x = bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, n);
    Bytes y = bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, n);
    const Bytes prime = ec_curve_prime(p256).value();
    // One byte wider than a coordinate, because y + p can exceed 256 bits. The padded write fills
    // all 33 bytes, whatever the size of the sum.
    Bytes y_plus_p(n + 1);
    {  // y + p names the same field element, but is no coordinate
        BnPtr a(BN_bin2bn(y.data(), static_cast<int>(n), nullptr));
        BnPtr b(BN_bin2bn(prime.data(), static_cast<int>(prime.size()), nullptr));
        BN_add(a.get(), a.get(), b.get());
        BN_bn2binpad(a.get(), y_plus_p.data(), static_cast<int>(y_plus_p.size()));
    }
    // Must follow the block above: y + p has to be built from the valid y, or its refusal would
    // only show that the point is off the curve.
    y.back() ^= 0x01;
    EXPECT_THAT(ec_point_from_xy(p256, x, y), IsError(EcPublicKeyFromPointErrorKind::EcPublicKeyCreation));
    EXPECT_THAT(ec_point_from_xy(p256, x, y_plus_p), IsError(EcPublicKeyFromPointErrorKind::EcPublicKeyCreation));
    // The x and y here are not valid for this curve either; the expected kind shows that the
    // missing group is reported first.
    EXPECT_THAT(ec_point_from_xy(CurveId::Ed25519, x, y), IsError(EcPublicKeyFromPointErrorKind::EcCurveToEcGroup));
    EXPECT_FALSE(ec_point_from_affine_coordinates(p256, EcPublicKeyInput{off_curve}).has_value());
    // An empty byte string fits none of the forms and must give the message for empty input, not a
    // parse error.
    auto empty = ec_point_from_affine_coordinates(p256, EcPublicKeyInput{Bytes{}});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error()->display(), "Input data provided is empty.");
}

}  // namespace ec_point_test
}  // namespace velmora::encoding
