/*
 * Checks the curve table in both directions and against OpenSSL's own objects and groups, then the
 * inputs that must find no curve. Parameters, curve number and prime length are compared for every
 * listed curve, the prime and the group for the Weierstrass ones. The refusal tests also pin the
 * message texts, and the way the strict lookup returns an error where the lenient one logs it.
 */
#include "encoding/ec_curve.hpp"

#include <gtest/gtest.h>

#include "encoding/tests/openssl_reference.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::encoding {
namespace ec_curve_test {

using test_support::IsError;

using openssl_reference::hex;

// The curve table against OpenSSL: the EC parameters decode to the curve's object,
// whose NID is the curve's number, and the prime length is the field's byte length.
TEST(EcCurves, TableAgreesWithOpenssl) {
    struct Case {
        CurveId curve;
        const char* params;
        std::uint32_t nid;
        std::uint16_t prime_length;
    };
    const Case cases[] = {
        {CurveId::Prime192v1, "06082A8648CE3D030101", 409, 24}, {CurveId::Prime256v1, "06082A8648CE3D030107", 415, 32},
        {CurveId::Secp256k1, "06052B8104000A", 714, 32},       {CurveId::Secp224r1, "06052B81040021", 713, 28},
        {CurveId::Secp384r1, "06052B81040022", 715, 48},       {CurveId::Secp521r1, "06052B81040023", 716, 66},
        {CurveId::Ed25519, "06032B6570", 1087, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name_of(c.curve));
        const Bytes params = hex(c.params);
        EXPECT_EQ(ec_curve_from_oid_der(params), c.curve);
        // Begin and end come from separate calls, so both must refer to the same table storage.
        EXPECT_EQ(Bytes(curve_oid_der(c.curve).begin(), curve_oid_der(c.curve).end()), params);
        EXPECT_EQ(curve_number(c.curve), c.nid);
        EXPECT_EQ(curve_from_number(c.nid), c.curve);
        EXPECT_EQ(prime_length(c.curve), c.prime_length);

        // The decoder moves the pointer it is given, so it gets a copy.
        const unsigned char* p = params.data();
        std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(
            d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(params.size())), ASN1_OBJECT_free);
        ASSERT_TRUE(obj);
        EXPECT_EQ(OBJ_obj2nid(obj.get()), static_cast<int>(c.nid));
        // OpenSSL has no EC_GROUP for Ed25519, so the comparisons below cannot be made for it.
        if (c.curve == CurveId::Ed25519) continue;

        EcGroupPtr reference(EC_GROUP_new_by_curve_name(static_cast<int>(c.nid)));
        // Rounds bits up to whole bytes: 521 + 7 is 528, and 528 / 8 is 66.
        EXPECT_EQ((EC_GROUP_get_degree(reference.get()) + 7) / 8, c.prime_length);
        BnPtr prime(BN_new());
        ASSERT_EQ(EC_GROUP_get_curve(reference.get(), prime.get(), nullptr, nullptr, nullptr), 1);
        Bytes expected(static_cast<std::size_t>(BN_num_bytes(prime.get())));
        BN_bn2bin(prime.get(), expected.data());
        EXPECT_EQ(ec_curve_prime(c.curve), expected);
        auto group = ec_group_from_curve(c.curve);
        ASSERT_TRUE(group.has_value());
        // EC_GROUP_cmp returns 0 for equal groups, 1 for different ones and -1 on error.
        EXPECT_EQ(EC_GROUP_cmp(group->get(), reference.get(), nullptr), 0);
    }
    // The P-521 prime is 2^521 - 1. Its 521 bits fill 65 bytes and one bit more, which leaves 0x01
    // in the leading byte.
    EXPECT_EQ(ec_curve_prime(CurveId::Secp521r1)->front(), 0x01);
    EXPECT_EQ(ec_curve_prime(CurveId::Secp521r1)->size(), 66U);
}

// Near misses around valid identifiers: a byte too many, a byte too few, a wrapper, or a
// well-formed identifier the table lacks. The lookup must match the whole input, since a prefix
// match would accept the first case. The message shows the bytes in decimal, so 0x2A appears as
// 42.
TEST(EcCurves, ParametersThatNameNoCurve) {
    const std::string prefix = "Ec parameter attribute conversion to Curve Id failed. Ec parameter: ";
    struct Case {
        const char* name;
        Bytes params;
        std::string shown;
    };
    const Case cases[] = {
        {"P-256 and a trailing byte", hex("06082A8648CE3D03010700"), "[6, 8, 42, 134, 72, 206, 61, 3, 1, 7, 0]"},
        {"empty", {}, "[]"},
        {"another curve (secp192k1)", hex("06052B8104001F"), "[6, 5, 43, 129, 4, 0, 31]"},
        {"the OID inside a SEQUENCE", hex("300706052B81040022"), "[48, 7, 6, 5, 43, 129, 4, 0, 34]"},
        {"a truncated OID", hex("06052B810400"), "[6, 5, 43, 129, 4, 0]"},
        {"explicit parameters (a SEQUENCE opening)", hex("3081F7020101"), "[48, 129, 247, 2, 1, 1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto strict = ec_curve_from_oid_der(c.params);
        ASSERT_FALSE(strict.has_value());
        EXPECT_EQ(strict.error().display(), prefix + c.shown);

        // Capture starts after the strict call, so the single expected line belongs to the lenient
        // lookup alone.
        test_support::LogCapture logs;
        EXPECT_EQ(ec_curve_from_ec_params(c.params), std::nullopt);
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"error|" + prefix + c.shown});
    }
}

// Curve number 1087 is 0x43F, the form in which the message prints it. The prime is derived
// through the group, so its error wraps the group's error text. Only the beginnings are compared,
// which leaves the underlying reason open.
TEST(EcCurves, Ed25519HasNoGroup) {
    auto group = ec_group_from_curve(CurveId::Ed25519);
    ASSERT_THAT(group, IsError(EcGroupFromNidErrorKind::InvalidNid));
    EXPECT_TRUE(group.error().display().starts_with("Failed to create EcGroup from provided Nid: Nid(0x43F). Reason: "))
        << group.error().display();
    auto prime = ec_curve_prime(CurveId::Ed25519);
    ASSERT_THAT(prime, IsError(EcPrimeErrorKind::EcCurveToEcGroup));
    EXPECT_TRUE(prime.error().display().starts_with("Failed to convert Ec Params to Ec Group. Reason: Failed to create EcGroup"));
}

}  // namespace ec_curve_test
}  // namespace velmora::encoding
