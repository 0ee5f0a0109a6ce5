/*
 * Wraps OpenSSL calls in small helpers that return plain Bytes or owning handles. Most check their
 * calls with EXPECT, which records a failure but lets the helper go on, so tests still assert on a
 * returned key before using it. Key helpers generate new keys on each call, so expected values
 * have to be read from the key at hand.
 */
#pragma once
// What the encoding tests check against: keys, points, signatures and encodings made by
// OpenSSL itself, never by the code under test.

#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>

#include "encoding/ec_curve.hpp"
#include "encoding/openssl_handles.hpp"

namespace velmora::encoding::openssl_reference {

// The curves that have an EC_GROUP in OpenSSL; Ed25519 is a CurveId too but has none, so it is
// left out.
inline constexpr CurveId kWeierstrassCurves[] = {CurveId::Prime192v1, CurveId::Prime256v1, CurveId::Secp256k1,
                                                  CurveId::Secp224r1,  CurveId::Secp384r1,  CurveId::Secp521r1};

// Reads two digits per byte, so "3046" gives 30 46. A last digit without a partner is dropped, and
// std::stoi throws when a pair does not start with a number.
inline Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// curve_number has to yield a NID that OpenSSL knows, because OBJ_nid2sn returns null for others
// and a std::string cannot be built from null.
inline std::string curve_sn(CurveId c) { return OBJ_nid2sn(static_cast<int>(curve_number(c))); }

inline PkeyPtr ec_key(CurveId c) {
    const std::string name = curve_sn(c);
    // EVP_PKEY_Q_keygen is variadic and reads a C string here for "EC", so the std::string itself
    // must not be passed.
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", name.c_str()));
    EXPECT_TRUE(key) << name;
    return key;
}

// For types without a further argument, such as ED25519 and X25519. "EC" and "RSA" read one more
// and have their own helpers.
inline PkeyPtr keygen(const char* type) {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    EXPECT_TRUE(key) << type;
    return key;
}

inline PkeyPtr rsa_key(std::size_t bits) {
    // For "RSA" the variadic argument is read as a size_t, so bits has to keep that type.
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits));
    EXPECT_TRUE(key);
    return key;
}

// OpenSSL's encoding of the key's public point (uncompressed).
inline Bytes public_octets(const EVP_PKEY* key) {
    // The longest point on the listed curves is that of Secp521r1, 1 + 2 * 66 = 133 bytes, so 160
    // suffice.
    std::vector<std::uint8_t> buf(160);
    std::size_t len = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf.data(), buf.size(), &len), 1);
    buf.resize(len);
    return buf;
}

// A big-number parameter of the key, left-padded to `width` bytes (0: no padding).
inline Bytes bn_param(const EVP_PKEY* key, const char* name, std::size_t width = 0) {
    // OpenSSL allocates the number because raw starts as null, and bn then owns it.
    BIGNUM* raw = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &raw), 1) << name;
    const BnPtr bn(raw);
    Bytes out(width != 0 ? width : static_cast<std::size_t>(BN_num_bytes(bn.get())));
    // BN_bn2binpad returns -1 when the value does not fit the width. A zero value with no width
    // gives an empty buffer and a return of 0, which fails the expectation too.
    EXPECT_GT(BN_bn2binpad(bn.get(), out.data(), static_cast<int>(out.size())), 0);
    return out;
}

// The point re-encoded by OpenSSL in another form.
inline Bytes reencode(CurveId c, const Bytes& octets, point_conversion_form_t form) {
    EcGroupPtr group(EC_GROUP_new_by_curve_name(static_cast<int>(curve_number(c))));
    EcPointPtr point(EC_POINT_new(group.get()));
    EXPECT_EQ(EC_POINT_oct2point(group.get(), point.get(), octets.data(), octets.size(), nullptr), 1);
    // The call without a buffer only returns the size, for example 33 bytes for a compressed P-256
    // point; the second call writes it.
    Bytes out(EC_POINT_point2oct(group.get(), point.get(), form, nullptr, 0, nullptr));
    EC_POINT_point2oct(group.get(), point.get(), form, out.data(), out.size(), nullptr);
    return out;
}

inline Bytes octet_string_der(const Bytes& contents) {
    OctetStringPtr s(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(s.get(), contents.data(), static_cast<int>(contents.size()));
    Bytes out(static_cast<std::size_t>(i2d_ASN1_OCTET_STRING(s.get(), nullptr)));
    // i2d moves p past what it writes, so out.data() is not passed directly.
    unsigned char* p = out.data();
    i2d_ASN1_OCTET_STRING(s.get(), &p);
    return out;
}

// i2d output of any OpenSSL writer taking (object, &p).
template <class T, class F>
Bytes i2d(const T* object, F writer) {
    // With p null the writer allocates the buffer and leaves p at its start, so the bytes run from
    // p to p + len and are freed with OPENSSL_free. On failure len is not positive and the range
    // is empty.
    unsigned char* p = nullptr;
    const int len = writer(object, &p);
    EXPECT_GT(len, 0);
    Bytes out(p, p + (len > 0 ? len : 0));
    OPENSSL_free(p);
    return out;
}

inline Bytes pkcs8_of(const EVP_PKEY* key) {
    MemBioPtr bio(BIO_new(BIO_s_mem()));
    EXPECT_GT(i2d_PKCS8PrivateKeyInfo_bio(bio.get(), key), 0);
    char* data = nullptr;
    // data points into the memory of bio, so the bytes are copied before bio is released.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return Bytes(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + len);
}

inline PkeyPtr read_private(const Bytes& der) {
    const unsigned char* p = der.data();
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    // d2i moves p past what it consumed, so a difference from the end shows unread bytes or a
    // failed parse.
    EXPECT_EQ(p, der.data() + der.size()) << "OpenSSL reads every byte";
    return key;
}

// A DER ECDSA signature by OpenSSL of `digest`.
inline Bytes ecdsa_sign(EVP_PKEY* key, const Bytes& digest) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    std::size_t len = 0;
    // Without a buffer this yields only the largest possible size, 72 for P-256. The real
    // signature is often shorter, hence the resize below. The digest is signed as given, with no
    // hashing.
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()), 1);
    Bytes sig(len);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 1);
    sig.resize(len);
    return sig;
}

inline bool ecdsa_verifies(EVP_PKEY* key, const Bytes& digest, const Bytes& der) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    EXPECT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    // Anything but 1 counts as not verified, be it a mismatch or an error. Clearing the error
    // queue keeps such a failure from showing up in later OpenSSL calls.
    const bool ok = EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace velmora::encoding::openssl_reference
