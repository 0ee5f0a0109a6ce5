/*
 * Checks that RSA, EC and Ed25519 private keys built from their components or raw bytes are
 * written as the same PKCS#8 bytes that OpenSSL writes, and that bad input is refused with the
 * right error kind. The accepting tests start from an OpenSSL key or a published vector, build and
 * encode the key with the code under test, compare the DER and let OpenSSL read it back. The
 * refusing tests change a valid input in one place or pick values at the edge of the allowed
 * range. Encoders often take the key by move, so whatever is compared with the key is read from it
 * first.
 */
#include "encoding/private_key_info.hpp"

#include <gtest/gtest.h>

#include "encoding/tests/openssl_reference.hpp"
#include "support/error_matchers.hpp"

namespace velmora::encoding {
namespace private_key_info_test {

using test_support::IsError;

using namespace openssl_reference;  // NOLINT(google-build-using-namespace)

// Serves Ed25519 keys, whose seed and public key are both 32 bytes; private_part picks the seed.
// len goes in as the room available and comes back as the bytes written.
Bytes raw_key(const EVP_PKEY* key, bool private_part) {
    Bytes out(32);
    std::size_t len = out.size();
    EXPECT_EQ(private_part ? EVP_PKEY_get_raw_private_key(key, out.data(), &len)
                           : EVP_PKEY_get_raw_public_key(key, out.data(), &len),
              1);
    out.resize(len);
    return out;
}

// Copies the secret bytes into an ordinary vector, so that they can be compared with OpenSSL's
// output.
Bytes plain(const secret_alloc::SecretVec& s) { return Bytes(s.as_slice().begin(), s.as_slice().end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The curve a PrivateKeyInfo's algorithm parameters name.
int named_curve_of(const Bytes& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())), PKCS8_PRIV_KEY_INFO_free);
    // alg, and later value, point into info and are not freed separately; they are valid only
    // while info lives.
    const X509_ALGOR* alg = nullptr;
    if (!info || PKCS8_pkey_get0(nullptr, nullptr, nullptr, &alg, info.get()) != 1) return NID_undef;
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, alg);
    // A named curve is stored as an object identifier. Curve parameters written out in full would
    // have another type and give NID_undef, as a failed parse does, so the caller's comparison
    // with the curve number fails.
    return type == V_ASN1_OBJECT ? OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(value)) : NID_undef;
}

TEST(PrivateKeyInfo, RsaComponentsGiveOpensslsPkcs8) {
    // The components are taken without padding, in the form in which bn_param returns them for
    // width 0, and passed by position: modulus, public exponent, private exponent, the two primes,
    // the two CRT exponents, the coefficient.
    const PkeyPtr key = rsa_key(2048);
    const Bytes n = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N), e = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E),
                d = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D), p = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1),
                q = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2),
                dp = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1),
                dq = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2),
                qi = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    auto der = rsa_private_key_to_pkcs8({n, e, d, p, q, dp, dq, qi});
    ASSERT_TRUE(der.has_value()) << der.error().display();
    // Equal bytes prove more than a successful read, since a reader may accept encodings that
    // OpenSSL would not write itself.
    EXPECT_EQ(plain(*der), pkcs8_of(key.get()));
    const PkeyPtr back = read_private(plain(*der));
    ASSERT_TRUE(back);
    EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(back.get()), 2048);
}

TEST(PrivateKeyInfo, RsaComponentsThatMakeNoKeyAreRefused) {
    const PkeyPtr key = rsa_key(2048);
    const PkeyPtr other = rsa_key(1024);
    const auto param = [](const PkeyPtr& k, const char* name) { return bn_param(k.get(), name); };
    const Bytes n = param(key, OSSL_PKEY_PARAM_RSA_N), e = param(key, OSSL_PKEY_PARAM_RSA_E),
                d = param(key, OSSL_PKEY_PARAM_RSA_D), p = param(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
                q = param(key, OSSL_PKEY_PARAM_RSA_FACTOR2), dp = param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
                dq = param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2), qi = param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    Bytes d_off = d;
    // The bytes are big-endian, so this changes d by 2. A valid d is odd and stays odd here, so a
    // look at parity would not notice the change.
    d_off.back() ^= 0x02;
    Bytes qi_off = qi;
    // Changes the coefficient by 1. The modulus and both exponents still fit each other, so only a
    // check of q * qi mod p = 1 can find it.
    qi_off.back() ^= 0x01;
    // A real prime, but from a 1024-bit key: its product with q is not n.
    const Bytes foreign_p = param(other, OSSL_PKEY_PARAM_RSA_FACTOR1);
    const struct {
        const char* name;
        RsaPrivateComponents parts;
    } cases[] = {
        {"d off by a bit", {n, e, d_off, p, q, dp, dq, qi}},
        {"coefficient off by one", {n, e, d, p, q, dp, dq, qi_off}},
        {"a prime of another key", {n, e, d, foreign_p, q, dp, dq, qi}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto der = rsa_private_key_to_pkcs8(c.parts);
        EXPECT_THAT(der, IsError(RsaPrivateKeyDerErrorKind::InconsistentComponents));
    }
}

// Here only n, e and d are known, so the consistency of d has to be judged without p and q. The
// accepted case and the refused ones share one modulus, so each refusal comes from the exponent
// that was replaced.
TEST(PrivateKeyInfo, PrivateExponentCheckWithoutPrimes) {
    const PkeyPtr key = rsa_key(2048);
    const PkeyPtr other = rsa_key(1024);
    const Bytes n = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N), e = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E),
                d = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D);
    Bytes d_off = d;
    d_off.back() ^= 0x02;
    const Bytes three = {3};
    // The case that passes n twice uses the modulus itself as d, while a reduced private exponent
    // is below n. Zero is given as one byte, not as empty input.
    const struct {
        const char* name;
        Bytes n, e, d;
        bool consistent;
    } cases[] = {
        {"the key's own", n, e, d, true},
        {"d off by a bit", n, e, d_off, false},
        {"d of another key", n, e, bn_param(other.get(), OSSL_PKEY_PARAM_RSA_D), false},
        {"another public exponent", n, three, d, false},
        {"d as long as n", n, e, n, false},
        {"zero d", n, e, Bytes{0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = rsa_private_exponent_check(c.n, c.e, c.d);
        EXPECT_EQ(checked.has_value(), c.consistent);
        // The error is examined only when there is one, because the consistent case holds none.
        if (!checked) {
            EXPECT_THAT(checked, IsError(RsaPrivateKeyDerErrorKind::InconsistentComponents));
        }
    }
}

TEST(PrivateKeyInfo, EcComponentsOnEveryCurve) {
    for (const CurveId curve : kWeierstrassCurves) {
        SCOPED_TRACE(name_of(curve));
        const PkeyPtr key = ec_key(curve);
        // Fixed to the width of the curve's prime. A private value that happens to start with a
        // zero byte would otherwise come out shorter, for example 31 bytes instead of 32 on P-256.
        const Bytes d = bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, prime_length(curve));
        auto built = ec_private_key_from_components(curve, d);
        ASSERT_TRUE(built.has_value()) << built.error().display();
        // Only the private value went in, so equality shows that the public point was computed
        // from it. The comparison comes before the next step, which hands the key over.
        EXPECT_EQ(EVP_PKEY_eq(built->get(), key.get()), 1) << "same private value, same public point";
        auto der = ec_private_key_to_pkcs8(std::move(*built));
        ASSERT_TRUE(der.has_value()) << der.error().display();
        EXPECT_EQ(plain(*der), pkcs8_of(key.get())) << "written as OpenSSL writes it";
        EXPECT_EQ(named_curve_of(plain(*der)), static_cast<int>(curve_number(curve)));
        const PkeyPtr back = read_private(plain(*der));
        ASSERT_TRUE(back);
        EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);
        // EVP_PKEY_check goes beyond parsing: it validates the public point and the private value
        // and that the two belong together.
        PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, back.get(), nullptr));
        EXPECT_EQ(EVP_PKEY_check(check.get()), 1);
    }
}

// A private value has to lie between 1 and the order minus 1, so zero and the order itself are the
// nearest values outside on either side.
TEST(PrivateKeyInfo, EcPrivateValuesOutOfRange) {
    EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    Bytes order(32);
    BN_bn2binpad(EC_GROUP_get0_order(group.get()), order.data(), 32);
    using K = EcPrivateKeyImportErrorKind;
    struct Case {
        const char* name;
        CurveId curve;
        Bytes d;
        K kind;
    };
    // The Ed25519 case uses 32 bytes of 01, a value that would be in range on P-256, so the curve
    // is the reason for the refusal and the error kind differs.
    const Case cases[] = {
        {"zero", CurveId::Prime256v1, Bytes(32, 0x00), K::PrivateKeyVerification},
        {"the order", CurveId::Prime256v1, order, K::PrivateKeyVerification},
        {"Ed25519 is no EC group", CurveId::Ed25519, Bytes(32, 0x01), K::EcCurveToEcGroup},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = ec_private_key_from_components(c.curve, c.d);
        EXPECT_THAT(key, IsError(c.kind));
    }
    // The writer also has to look at the type of the key it is handed: an Ed25519 key is refused
    // although OpenSSL can write it as PKCS#8.
    EXPECT_THAT(ec_private_key_to_pkcs8(keygen("ED25519")), IsError(EcPrivateKeyDerErrorKind::PKeyInitialization));
}

// RFC 8032 test vectors 1 and 2, and a key of OpenSSL's.
TEST(PrivateKeyInfo, Ed25519KeysAgainstOpenssl) {
    struct Case {
        const char* name;
        Bytes seed;
        Bytes pub;
    };
    const PkeyPtr generated = keygen("ED25519");
    const Case cases[] = {
        {"RFC 8032 test 1", hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
         hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")},
        {"RFC 8032 test 2", hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"),
         hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c")},
        {"OpenSSL's", raw_key(generated.get(), true), raw_key(generated.get(), false)},
    };
    // Everything before the seed is constant because the lengths are. 0x2E is 46: 3 bytes of
    // version, 7 of algorithm, 4 of two nested OCTET STRING headers and 32 of seed. 2B6570 is the
    // Ed25519 identifier.
    const Bytes v0_prefix = hex("302E020100300506032B657004220420");
    // Likewise 0x2A is 42: 7 bytes of algorithm, 3 of BIT STRING header with its count of unused
    // bits, and 32 of public key.
    const Bytes spki_prefix = hex("302A300506032B6570032100");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto priv = ed25519_pkey_from_raw(Ed25519KeyKind::Private, c.seed);
        ASSERT_TRUE(priv.has_value());
        // Only the seed was given, so the public half read here was derived from it.
        EXPECT_EQ(raw_key(priv->get(), false), c.pub);
        // Taken before the next line moves the key away; openssl_spki further down is read early
        // for the same reason.
        const Bytes openssl_pkcs8 = pkcs8_of(priv->get());
        auto der = ed25519_pkey_to_der(Ed25519KeyKind::Private, std::move(*priv));
        ASSERT_TRUE(der.has_value());
        // The prefix and the seed make 48 bytes and nothing follows: the public key is not
        // attached, although the key object holds it.
        EXPECT_EQ(plain(*der), cat({v0_prefix, c.seed})) << "a version-0 PrivateKeyInfo";
        EXPECT_EQ(plain(*der), openssl_pkcs8);
        const PkeyPtr read_back = read_private(plain(*der));
        ASSERT_TRUE(read_back);
        EXPECT_EQ(raw_key(read_back.get(), true), c.seed);

        auto from_der = ed25519_pkey_from_der(Ed25519KeyKind::Private, der->as_slice());
        ASSERT_TRUE(from_der.has_value());
        EXPECT_EQ(raw_key(from_der->get(), true), c.seed);

        auto pub = ed25519_pkey_from_raw(Ed25519KeyKind::Public, c.pub);
        ASSERT_TRUE(pub.has_value()) << pub.error().display();
        const Bytes openssl_spki = i2d(pub->get(), i2d_PUBKEY);
        auto spki = ed25519_pkey_to_der(Ed25519KeyKind::Public, std::move(*pub));
        ASSERT_TRUE(spki.has_value());
        EXPECT_EQ(plain(*spki), cat({spki_prefix, c.pub}));
        EXPECT_EQ(plain(*spki), openssl_spki);
        auto pub_back = ed25519_pkey_from_der(Ed25519KeyKind::Public, spki->as_slice());
        ASSERT_TRUE(pub_back.has_value());
        // Closes the public circle: raw bytes to key, key to DER, DER to key, and back to the raw
        // bytes that went in.
        auto extracted = ed25519_raw_public_key(Ed25519KeyKind::Public, std::move(*pub_back));
        ASSERT_TRUE(extracted.has_value());
        EXPECT_EQ(Bytes(extracted->begin(), extracted->end()), c.pub);
    }
}

TEST(PrivateKeyInfo, MalformedEd25519KeysAreRefused) {
    const Bytes seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const Bytes pub = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const Bytes spki = cat({hex("302A300506032B6570032100"), pub});
    const Bytes v0 = cat({hex("302E020100300506032B657004220420"), seed});
    Bytes other_pub = pub;
    // Flips the lowest bit of y, which leaves the length and the DER around it intact, so only a
    // comparison with the key derived from the seed finds it.
    other_pub[0] ^= 0x01;
    // Version 1 may carry the public key after the seed. 0x51 is 81: the 46 bytes of version 0 and
    // 35 more, the header 81 21 00 and the 32 bytes of the key.
    const Bytes v1_head = hex("3051020101300506032B657004220420");
    // y = p, and y = 1 with the sign bit set (x = 0 has no negative): no point decodes
    // from either.
    const Bytes y_is_p = cat({hex("ED"), Bytes(30, 0xFF), hex("7F")});
    // Ed25519 writes y with the lowest byte first and puts the sign of x in the top bit of the
    // last byte. So ED, thirty FF and 7F above read as 2^255 - 19, which is p, and 01, thirty 00
    // and 80 here read as y = 1 with the sign set.
    const Bytes negative_zero = cat({hex("01"), Bytes(30, 0x00), hex("80")});
    // Differs from the Ed25519 form in one identifier byte, 6E for 70; all lengths are right, so
    // only the algorithm can give it away.
    const Bytes x25519_spki = cat({hex("302A300506032B656E032100"), pub});

    using K = Ed25519KeyErrorKind;
    // der chooses the parser, DER or raw, and kind the half of the key that is asked for. Kind and
    // text of the error are both compared.
    struct Case {
        const char* name;
        Ed25519KeyKind kind;
        bool der;
        Bytes bytes;
        K error;
        std::string text;
    };
    const std::string not_der = "Input data provided doesn't represent a DER encoded Ed25519 key.";
    // The cases fall into three groups: empty input has its own error for DER and raw alike, a
    // wrong structure or length is an encoding error, and input of the right shape whose key does
    // not hold up fails validation. The trailing byte lies outside the outer SEQUENCE, whose
    // length still says 0x51.
    const Case cases[] = {
        {"public key info as a private key", Ed25519KeyKind::Private, true, spki, K::InputNotDerEncoded, not_der},
        {"empty DER", Ed25519KeyKind::Private, true, {}, K::InputDataIsEmpty, "Input data provided is empty."},
        {"X25519 key info", Ed25519KeyKind::Public, true, x25519_spki, K::InputNotDerEncoded, not_der},
        {"key info and a trailing byte", Ed25519KeyKind::Public, true, cat({spki, hex("00")}), K::InputNotDerEncoded,
         not_der},
        {"private key info one byte short", Ed25519KeyKind::Private, true, Bytes(v0.begin(), v0.end() - 1),
         K::InputNotDerEncoded, not_der},
        {"version 1 with a trailing byte", Ed25519KeyKind::Private, true,
         cat({v1_head, seed, hex("812100"), pub, hex("00")}), K::InputNotDerEncoded, not_der},
        {"version 1 with another public key", Ed25519KeyKind::Private, true,
         cat({v1_head, seed, hex("812100"), other_pub}), K::KeyValidationFailed,
         "Ed25519 public key attached to the private key does not belong to it."},
        {"raw of 31 bytes", Ed25519KeyKind::Public, false, Bytes(31, 0x01), K::InputNotUnencoded,
         "Input data provided doesn't represent a raw Ed25519 key."},
        {"raw empty", Ed25519KeyKind::Private, false, {}, K::InputDataIsEmpty, "Input data provided is empty."},
        {"raw y = p", Ed25519KeyKind::Public, false, y_is_p, K::KeyValidationFailed,
         "Ed25519 public key is not a point of the curve."},
        {"raw negative zero", Ed25519KeyKind::Public, false, negative_zero, K::KeyValidationFailed,
         "Ed25519 public key is not a point of the curve."},
        {"DER negative zero", Ed25519KeyKind::Public, true, cat({hex("302A300506032B6570032100"), negative_zero}),
         K::KeyValidationFailed, "Ed25519 public key is not a point of the curve."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = c.der ? ed25519_pkey_from_der(c.kind, c.bytes) : ed25519_pkey_from_raw(c.kind, c.bytes);
        EXPECT_THAT(key, IsError(c.error, c.text));
    }

    // The counterpart of the two refused version 1 cases: the same bytes with the matching public
    // key and no extra byte load, so those refusals come from the one change made in each.
    auto v1 = ed25519_pkey_from_der(Ed25519KeyKind::Private, cat({v1_head, seed, hex("812100"), pub}));
    ASSERT_TRUE(v1.has_value()) << v1.error().display();
    EXPECT_EQ(raw_key(v1->get(), false), pub);

    // The key handed in is a good Ed25519 key that has a public half; the refusal comes from the
    // kind, which must be Public here.
    EXPECT_EQ(ed25519_raw_public_key(Ed25519KeyKind::Private, keygen("ED25519")).error().display(),
              "Key provided for extraction operation not permitted.");
    EXPECT_EQ(ed25519_raw_public_key(Ed25519KeyKind::Public, nullptr).error().display(),
              "Null pkey provided extracting operation not permitted.");
    EXPECT_EQ(ed25519_pkey_to_der(Ed25519KeyKind::Public, nullptr).error().display(),
              "Null pkey provided for encoding operation not permitted.");
    // This encoder borrows a plain pointer and is told no kind, whereas ed25519_pkey_to_der takes
    // the owning handle. Both answer null with the same text.
    EXPECT_EQ(pkey_private_key_to_der(nullptr).error().display(), "Null pkey provided for encoding operation not permitted.");
    // Only the kinds key import writes.
    EXPECT_THAT(pkey_private_key_to_der(keygen("X25519").get()), IsError(PkeyDerEncodeErrorKind::DerEncoding));
    // The kind claims an Ed25519 key while the handle holds an X25519 one, so the type of the key
    // itself has to be checked and not just the argument.
    EXPECT_THAT(ed25519_pkey_to_der(Ed25519KeyKind::Private, keygen("X25519")), IsError(PkeyEncodeErrorKind::Encoding));
}

}  // namespace private_key_info_test
}  // namespace velmora::encoding
