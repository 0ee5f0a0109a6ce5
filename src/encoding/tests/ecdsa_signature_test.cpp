/*
 * Checks the conversion of ECDSA signatures between DER and raw halves of fixed width against
 * OpenSSL's own signing, parsing and verifying. One test takes fresh signatures on each
 * Weierstrass curve there and back, one pins the exact DER bytes for chosen halves, and one feeds
 * malformed P-256 input and compares the whole error text. Keys are generated on each run, so
 * signature bytes and DER lengths differ between runs and the expected halves are read from each
 * signature by OpenSSL.
 */
#include "encoding/ecdsa_signature.hpp"

#include <gtest/gtest.h>

#include "encoding/tests/openssl_reference.hpp"

namespace velmora::encoding {
namespace ecdsa_signature_test {

using namespace openssl_reference;  // NOLINT(google-build-using-namespace)

// OpenSSL's own halves of a DER signature, each padded to the prime length.
SignatureHalves openssl_halves(const Bytes& der, std::size_t n) {
    // The DER has to be one OpenSSL can parse. d2i_ECDSA_SIG advances the pointer it is given,
    // hence the separate p.
    const unsigned char* p = der.data();
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_TRUE(sig);
    SignatureHalves out{Bytes(n), Bytes(n)};
    // The numbers that get0 returns belong to sig and die with it, so their bytes are written out
    // here. Padding goes on the left: r = 5 with n = 32 becomes 31 zero bytes and then 05.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.r.data(), static_cast<int>(n));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.s.data(), static_cast<int>(n));
    return out;
}

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Gives the group order in the width of one raw half, so that it can stand in for r or s in a test
// signature.
Bytes order_of(CurveId curve) {
    EcGroupPtr group(EC_GROUP_new_by_curve_name(static_cast<int>(curve_number(curve))));
    Bytes out(prime_length(curve));
    BN_bn2binpad(EC_GROUP_get0_order(group.get()), out.data(), static_cast<int>(out.size()));
    return out;
}

// OpenSSL signs on every curve; its DER signature converts to raw and back to the very
// same bytes, and the DER made from the raw halves verifies with OpenSSL.
TEST(EcdsaSignatures, OpensslSignaturesConvertBothWays) {
    for (const CurveId curve : kWeierstrassCurves) {
        SCOPED_TRACE(name_of(curve));
        const PkeyPtr key = ec_key(curve);
        const std::size_t n = prime_length(curve);
        for (int i = 0; i < 8; ++i) {
            // The digest is one byte repeated 32 times, 0x40 in the first round and 0x47 in the
            // last. Several rounds make it likelier to meet halves with the top bit set or with
            // leading zeros, which change the DER length.
            const Bytes digest(32, static_cast<std::uint8_t>(0x40 + i));
            const Bytes der = ecdsa_sign(key.get(), digest);
            const SignatureHalves expected = openssl_halves(der, n);

            for (const SignatureForm form : {SignatureForm::Unknown, SignatureForm::Der}) {
                auto halves = ecdsa_signature_to_padded_raw(der, curve, form);
                ASSERT_TRUE(halves.has_value()) << halves.error().display();
                EXPECT_EQ(halves->r, expected.r);
                EXPECT_EQ(halves->s, expected.s);
            }
            // A random r can itself begin with 0x30, the byte that opens a DER SEQUENCE, so the
            // first byte alone does not settle the form when it is Unknown.
            const Bytes raw = concat(expected.r, expected.s);
            for (const SignatureForm form : {SignatureForm::Unknown, SignatureForm::Raw}) {
                auto halves = ecdsa_signature_to_padded_raw(raw, curve, form);
                ASSERT_TRUE(halves.has_value()) << halves.error().display();
                EXPECT_EQ(concat(halves->r, halves->s), raw);
            }
            auto back = ecdsa_signature_raw_to_der(expected.r, expected.s);
            ASSERT_TRUE(back.has_value());
            // DER has a single encoding for a given r and s, so the comparison can be byte for
            // byte once the padding zeros are dropped.
            EXPECT_EQ(*back, der);
            EXPECT_TRUE(ecdsa_verifies(key.get(), digest, *back));
        }
    }
}

// Halves with the top bit set take a leading zero byte in DER; leading zero bytes of
// the halves themselves do not count.
TEST(EcdsaSignatures, DerOfHighAndShortHalves) {
    const Bytes high(32, 0x80);
    auto der = ecdsa_signature_raw_to_der(high, high);
    ASSERT_TRUE(der.has_value());
    // Each half is written as 02 21 00 and its 32 bytes, 35 in all. Two of them make 70, or 0x46,
    // and the header 30 46 brings the total to 72. Without the 00 the set top bit would make the
    // INTEGER negative.
    EXPECT_EQ(der->size(), 72U);
    EXPECT_EQ(Bytes(der->begin(), der->begin() + 5), hex("3046022100"));
    Bytes short_r(32, 0x00);
    short_r.back() = 0x05;
    // The two halves need not be equally long: 32 bytes ending in 05 and the two bytes 00 07
    // shrink to 02 01 05 and 02 01 07, six content bytes.
    auto small = ecdsa_signature_raw_to_der(short_r, Bytes{0x00, 0x07});
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(*small, hex("3006020105020107"));
    EXPECT_EQ(openssl_halves(*small, 32).r, short_r);
}

TEST(EcdsaSignatures, MalformedSignaturesAreRefused) {
    const CurveId p256 = CurveId::Prime256v1;
    const PkeyPtr key = ec_key(p256);
    const Bytes digest(32, 0x11);
    const Bytes der = ecdsa_sign(key.get(), digest);
    const SignatureHalves h = openssl_halves(der, 32);
    const Bytes raw = concat(h.r, h.s);
    const Bytes order = order_of(p256);
    Bytes one(32, 0x00);
    one.back() = 0x01;
    // r = 00 00 7F: a needless leading zero byte.
    const Bytes padded_r_der = hex("300802030000" "7F020101");
    // Well-formed DER with an r that is too wide: 0x21 announces 33 bytes, 01 followed by 32 more,
    // so r = 2^256 + 1. The content is 2 + 33 + 3 = 38 bytes, or 0x26.
    const Bytes r33 = hex("3026" "0221" "01" "0000000000000000000000000000000000000000000000000000000000000001" "020101");
    // A one-byte INTEGER of FF is -1 in two's complement.
    const Bytes negative_r = hex("3006" "0201" "FF" "020101");
    // Turns 30 len into 30 81 len, which DER forbids for lengths below 128. This input and the
    // next are one byte longer than der, whose size varies, yet the expected text stays the DER
    // one whether the total is odd or even.
    Bytes long_form = der;
    long_form.insert(long_form.begin() + 1, 0x81);
    Bytes with_trailing = der;
    with_trailing.push_back(0x00);

    const std::string len = "The length of signature is invalid. Reason: ";
    struct Case {
        const char* name;
        Bytes signature;
        SignatureForm form;
        std::string text;
    };
    // The texts also pin the order of checks. 63 bytes are reported as odd, not as too short, and
    // a signature of zeros is blamed on r although s is zero too. The same padded_r_der fails as
    // DER when that form is stated, but as a raw signature of 10 bytes when it is Unknown.
    const Case cases[] = {
        {"odd length", Bytes(63, 0x01), SignatureForm::Unknown, len + "Signature length must be even"},
        {"longer than two halves", Bytes(66, 0x01), SignatureForm::Unknown,
         len + "The total signature length 66 is larger than double of prime length 64"},
        {"shorter than two halves", Bytes(62, 0x01), SignatureForm::Unknown,
         len + "The total signature length 62 is smaller than double of prime length 64"},
        {"empty", {}, SignatureForm::Unknown, len + "The total signature length 0 is smaller than double of prime length 64"},
        {"DER where raw is known", hex("3006020101020101"), SignatureForm::Raw,
         len + "The total signature length 8 is smaller than double of prime length 64"},
        {"raw where DER is known", raw, SignatureForm::Der, "The signature is not a canonical DER ECDSA-Sig-Value."},
        {"truncated DER", Bytes(der.begin(), der.end() - 1), SignatureForm::Der,
         "The signature is not a canonical DER ECDSA-Sig-Value."},
        {"DER and a trailing byte", with_trailing, SignatureForm::Unknown,
         "The signature is not a canonical DER ECDSA-Sig-Value."},
        {"integer with a needless leading zero", padded_r_der, SignatureForm::Der,
         "The signature is not a canonical DER ECDSA-Sig-Value."},
        {"integer with a needless leading zero, form unknown", padded_r_der, SignatureForm::Unknown,
         len + "The total signature length 10 is smaller than double of prime length 64"},
        {"long-form length", long_form, SignatureForm::Unknown, "The signature is not a canonical DER ECDSA-Sig-Value."},
        {"r of 33 bytes", r33, SignatureForm::Unknown, len + "The length of `r` or `s` 33 is larger than the prime length 32"},
        {"negative r", negative_r, SignatureForm::Der, "The signature is not a canonical DER ECDSA-Sig-Value."},
        {"all zero", Bytes(64, 0x00), SignatureForm::Unknown, "`r` is invalid because it is not positive"},
        {"s zero", concat(one, Bytes(32, 0x00)), SignatureForm::Raw, "`s` is invalid because it is not positive"},
        {"r the order", concat(order, one), SignatureForm::Raw, "`r` is invalid because it should be smaller than order"},
        {"s the order", concat(one, order), SignatureForm::Raw, "`s` is invalid because it should be smaller than order"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto halves = ecdsa_signature_to_padded_raw(c.signature, p256, c.form);
        ASSERT_FALSE(halves.has_value());
        EXPECT_EQ(halves.error().display(), c.text);
    }
    // Just below the order passes, as a raw signature.
    Bytes below = order;
    // The order is an odd prime, so its last byte is not zero and the subtraction needs no borrow.
    // The call below leaves the form at its default.
    below.back() -= 1;
    EXPECT_TRUE(ecdsa_signature_to_padded_raw(concat(below, below), p256).has_value());
}

}  // namespace ecdsa_signature_test
}  // namespace velmora::encoding
