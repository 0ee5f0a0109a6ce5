/*
 * Turns RSA, EC and Ed25519 key material into OpenSSL key objects and PKCS#8 or public-key DER,
 * and reads Ed25519 keys back. RSA and EC components go through secure BIGNUMs and a parameter
 * builder into an EVP_PKEY, which is checked before it is returned or encoded. Private encodings
 * are built from the inside out in SecretVec buffers by the small DER writers, then wrapped by one
 * shared PrivateKeyInfo step. Ed25519 input is matched against fixed prefixes first, and public
 * points are checked here as well as by OpenSSL. Helpers signal failure with false or an empty
 * optional; the exported functions turn that into a typed error, often taking the thread's OpenSSL
 * error queue with it, so stale entries must not be left in that queue.
 */
#include "encoding/private_key_info.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <openssl/core_names.h>
#include <openssl/objects.h>

#include "core/error_payload.hpp"
#include "platform/log.hpp"

namespace velmora::encoding {

namespace {

using secret_alloc::SecretVec;

constexpr std::string_view kPrivateKeyLogTarget = "velmora_encoding::private_key_info";

// The text is passed as an argument to "{}", so braces in it are not read as format fields.
// Callers pass fixed strings only; key bytes must stay out of the log.
void trace_key(std::string_view text) { platform::log(platform::LogLevel::trace, kPrivateKeyLogTarget, "{}", text); }

// These 12 bytes and the 32-byte point make the 44 bytes that ed25519_pkey_from_der expects of a
// public key.
constexpr std::array<std::uint8_t, 12> kEd25519PublicPrefix = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                               0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
// Used both to recognise and to write a key: 16 bytes, then the 32-byte seed, 48 in all. The
// reader's seed offset of 16 depends on this length.
constexpr std::array<std::uint8_t, 16> kEd25519PrivateV0Prefix = {0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                                  0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
// Of a version-1 key, from offset 2 (after the SEQUENCE header).
constexpr std::array<std::uint8_t, 14> kEd25519PrivateV1Body = {0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03,
                                                                0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
// [1] IMPLICIT BIT STRING with no unused bits, right after the seed of a version-1 key.
constexpr std::array<std::uint8_t, 3> kEd25519AttachedPublic = {0x81, 0x21, 0x00};

// The size test comes first because subspan past the end is undefined. With at = 48 and a 3-byte
// prefix, at least 51 bytes are needed.
bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix, std::size_t at = 0) {
    return bytes.size() >= at + prefix.size() && std::ranges::equal(bytes.subspan(at, prefix.size()), prefix);
}

// Decoding of an Ed25519 point: y (little-endian, top bit cleared) below p, and
// x^2 = (y^2 - 1) / (d y^2 + 1) a square mod p; x = 0 with the sign bit set is refused.
bool ed25519_point_decodes(std::span<const std::uint8_t> key) {
    // The key must be exactly 32 bytes, as reverse_copy writes as many bytes as it reads. One
    // caller tests the length and the other passes a 32-byte array.
    std::array<std::uint8_t, 32> big{};
    // BN_bin2bn reads big-endian, so the bytes are reversed; the key's last byte becomes big[0],
    // and its top bit is the sign of x, taken out before y is read.
    std::ranges::reverse_copy(key, big.begin());
    const bool sign = (big[0] & 0x80) != 0;
    big[0] &= 0x7F;
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr p(BN_new()), y(BN_bin2bn(big.data(), static_cast<int>(big.size()), nullptr)), t(BN_new()), d(BN_new()),
        y2(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()), e(BN_new());
    if (!ctx || !p || !y || !t || !d || !y2 || !u || !v || !x2 || !e) return false;
    // p = 2^255 - 19, made by setting bit 255 of a zero number and subtracting 19. A y of p or
    // more is a second spelling of a smaller value (p + 1 would stand for 1), so it is refused
    // rather than reduced.
    bool ok = BN_set_bit(p.get(), 255) == 1 && BN_sub_word(p.get(), 19) == 1;
    if (!ok || BN_cmp(y.get(), p.get()) >= 0) return false;
    // d = -121665 / 121666
    ok = BN_set_word(t.get(), 121666) == 1 && BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) != nullptr &&
         BN_mul_word(d.get(), 121665) == 1 && BN_nnmod(d.get(), d.get(), p.get(), ctx.get()) == 1 &&
         BN_sub(d.get(), p.get(), d.get()) == 1 && BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) == 1 &&
         BN_copy(u.get(), y2.get()) != nullptr && BN_sub_word(u.get(), 1) == 1 &&
         BN_nnmod(u.get(), u.get(), p.get(), ctx.get()) == 1 &&
         BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) == 1 && BN_add_word(v.get(), 1) == 1 &&
         BN_nnmod(v.get(), v.get(), p.get(), ctx.get()) == 1 &&
         BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) != nullptr &&
         BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get()) == 1;
    // The chain stops at the first failed call. The inverse of v = d y^2 + 1 exists for every y,
    // because -1 is a square mod p and d is not, so v cannot be zero. Callers report a refusal
    // without an OpenSSL stack, so the queue is emptied here to keep its entries out of a later
    // error.
    if (!ok) {
        ERR_clear_error();
        return false;
    }
    // Zero has to be settled before Euler's criterion, which yields 0 for it and not 1. It arises
    // for y = 1 and y = p - 1; as 0 has no separate negative, only a clear sign bit is a valid
    // encoding.
    if (BN_is_zero(x2.get())) return !sign;
    // Euler's criterion: a square has x2^((p-1)/2) = 1.
    ok = BN_copy(e.get(), p.get()) != nullptr && BN_sub_word(e.get(), 1) == 1 && BN_rshift1(e.get(), e.get()) == 1 &&
         BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get()) == 1;
    // A non-square gives p - 1 here, which means no x exists for this y and the bytes name no
    // curve point.
    return ok && BN_is_one(t.get());
}

// Nests the point error as the source of a KeyValidationFailed, so callers can still tell a point
// off the curve from a mismatched public key.
Ed25519KeyError ed25519_invalid(Ed25519PointErrorKind kind) {
    return Ed25519KeyError(Ed25519KeyErrorKind::KeyValidationFailed, core::payload(Ed25519PointError(kind)));
}

// The whole contents of a memory BIO.
template <class E>
std::expected<Bytes, E> read_mem_bio(BIO* bio) {
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer, valid only while the BIO
    // lives; the contents are therefore copied into the result. Neither buffer is secret storage,
    // and the one caller uses this for public keys only.
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    if (len < 0) {
        return std::unexpected(E(E::Kind::ReadBioError,
                                 core::payload(ReadBioError(ReadBioErrorKind::InvalidDataLength, core::payload(len)))));
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    return Bytes(bytes, bytes + len);
}

// ---------------------------------------------------------------- private keys as DER
// Written here, straight into secret storage: OpenSSL's own encoder leaves the key in
// temporary buffers it frees unwiped. The bytes are those OpenSSL writes.

bool grew(secret_alloc::Growth g) noexcept { return g.has_value(); }

// Writes a tag and a DER length in its shortest form. Below 128 the length is one byte; otherwise
// a byte 0x80 | width is followed by the length in width big-endian bytes. A length of 300 is
// 0x012C, so width is 2 and the bytes after the tag are 82 01 2C.
bool der_header(SecretVec& out, std::uint8_t tag, std::size_t len) {
    // Room for the worst case: the tag, the width byte and four length bytes. The refusal of
    // widths above 4 below is what keeps the writes inside this array.
    std::array<std::uint8_t, 6> head{};
    std::size_t n = 0;
    head[n++] = tag;
    if (len < 0x80) {
        head[n++] = static_cast<std::uint8_t>(len);
    } else {
        std::size_t width = 0;
        for (std::size_t v = len; v != 0; v >>= 8) ++width;
        if (width > 4) return false;
        head[n++] = static_cast<std::uint8_t>(0x80 | width);
        // Most significant byte first: i runs from width - 1 down to 0.
        for (std::size_t i = width; i-- > 0;) head[n++] = static_cast<std::uint8_t>(len >> (8 * i));
    }
    return grew(out.extend_from_slice(std::span<const std::uint8_t>(head.data(), n)));
}

// Content must not overlap out, which may reallocate as it grows. On false, out can already hold
// the header without its content, so callers drop the buffer instead of going on with it.
bool der_tlv(SecretVec& out, std::uint8_t tag, std::span<const std::uint8_t> content) {
    return der_header(out, tag, content.size()) && grew(out.extend_from_slice(content));
}

// An INTEGER of a non-negative big-endian number: no leading zeros but the one a set top
// bit needs.
bool der_unsigned(SecretVec& out, std::span<const std::uint8_t> number) {
    while (!number.empty() && number.front() == 0) number = number.subspan(1);
    // Zero strips down to nothing and is written as 02 01 00. A number 80 would read as negative,
    // so it becomes 02 02 00 80, while 01 00 01 needs no pad and becomes 02 03 01 00 01.
    const bool pad = number.empty() || (number.front() & 0x80) != 0;
    // The header's length counts the pad byte, so the same flag must decide both the length and
    // the push.
    return der_header(out, 0x02, number.size() + (pad ? 1 : 0)) && (!pad || grew(out.push_back(0))) &&
           grew(out.extend_from_slice(number));
}

// PrivateKeyInfo: version 0, the algorithm identifier's contents, the private key structure.
std::optional<SecretVec> private_key_info(std::span<const std::uint8_t> algorithm, const SecretVec& key) {
    constexpr std::array<std::uint8_t, 3> kVersion0 = {0x02, 0x01, 0x00};
    SecretVec body;
    // The contents are finished before the outer header is written, since that header needs their
    // total length. The algorithm is passed without its own SEQUENCE header, which is added here;
    // the key structure goes inside an OCTET STRING.
    if (!grew(body.extend_from_slice(kVersion0)) || !der_tlv(body, 0x30, algorithm) ||
        !der_tlv(body, 0x04, key.as_slice())) {
        return std::nullopt;
    }
    SecretVec out;
    if (!der_tlv(out, 0x30, body.as_slice())) return std::nullopt;
    return out;
}

// A number of the key, big-endian, read into secret storage.
std::optional<SecretVec> key_number(const EVP_PKEY* key, const char* name) {
    // A null pointer makes EVP_PKEY_get_bn_param allocate the number, which then belongs to this
    // function. SecretBnPtr wipes it on release, on the failing paths too.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return std::nullopt;
    const SecretBnPtr number(raw);
    SecretVec out = SecretVec::with_capacity(static_cast<std::size_t>(BN_num_bytes(number.get())));
    // BN_bn2bin writes no leading zeros, so the result may be shorter than the field it belongs
    // to, and it is empty for zero. The EC writer pads it back to full length; der_unsigned adds
    // only a sign byte.
    if (!out.resize(static_cast<std::size_t>(BN_num_bytes(number.get()))) ||
        BN_bn2bin(number.get(), out.data()) != static_cast<int>(out.size())) {
        return std::nullopt;
    }
    return out;
}

// RSAPrivateKey of a two-prime key.
std::optional<SecretVec> rsa_key_info_der(const EVP_PKEY* key) {
    constexpr std::array<std::uint8_t, 13> kRsaAlgorithm = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                            0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
    constexpr std::array<std::uint8_t, 3> kVersion0 = {0x02, 0x01, 0x00};
    // A third prime would need the multi-prime form.
    ERR_set_mark();
    // A two-prime key has no third factor, so this query is expected to fail and queue errors. The
    // mark set above and the pop below remove just those entries and leave earlier ones alone. The
    // number is freed with a wipe because it would be a secret prime; a null pointer is accepted.
    BIGNUM* third = nullptr;
    const bool multi_prime = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR3, &third) == 1;
    BN_clear_free(third);
    ERR_pop_to_mark();
    if (multi_prime) return std::nullopt;
    SecretVec body;
    if (!grew(body.extend_from_slice(kVersion0))) return std::nullopt;
    // DER carries no field names, so this order is the format: modulus, both exponents, both
    // primes, the two CRT exponents and the coefficient. A key that lacks one of them, such as one
    // made without its primes, is not encoded.
    for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                             OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                             OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        const auto number = key_number(key, name);
        if (!number || !der_unsigned(body, number->as_slice())) return std::nullopt;
    }
    SecretVec rsa;
    if (!der_tlv(rsa, 0x30, body.as_slice())) return std::nullopt;
    return private_key_info(kRsaAlgorithm, rsa);
}

// ECPrivateKey of a key on a named curve: version 1, the private value at the order's
// length, and the public point; the curve is named in the algorithm identifier only.
std::optional<SecretVec> ec_key_info_der(const EVP_PKEY* key) {
    constexpr std::array<std::uint8_t, 9> kEcPublicKeyOid = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    constexpr std::array<std::uint8_t, 3> kVersion1 = {0x02, 0x01, 0x01};
    // Receives the group name as OpenSSL reports it. A key whose name cannot be fetched, as with
    // explicit curve parameters, is not encoded, because the output identifies the curve by OID
    // alone.
    std::array<char, 80> group{};
    std::size_t group_len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &group_len) != 1) {
        return std::nullopt;
    }
    // OBJ_txt2nid takes a short name, long name or dotted OID and returns 0 for an unknown one,
    // hence the nid > 0 test before the conversion to unsigned.
    const int nid = OBJ_txt2nid(group.data());
    const auto curve = nid > 0 ? curve_from_number(static_cast<std::uint32_t>(nid)) : std::nullopt;
    const int bits = EVP_PKEY_get_bits(key);
    // Ed25519 has a curve id too, but its keys use another structure and are written by
    // ed25519_key_info_der.
    if (!curve || *curve == CurveId::Ed25519 || bits <= 0) return std::nullopt;
    // Rounds the order's bits up to whole bytes: 256 bits give 32, 521 bits give 66.
    const auto order_len = static_cast<std::size_t>((bits + 7) / 8);
    const auto d = key_number(key, OSSL_PKEY_PARAM_PRIV_KEY);
    std::size_t pub_len = 0;
    // The bound on d keeps order_len - d->size() below from wrapping around. The call with a null
    // buffer only asks for the length of the public point.
    if (!d || d->size() > order_len ||
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &pub_len) != 1) {
        return std::nullopt;
    }
    Bytes pub(pub_len + 1, 0);  // the bit string's count of unused bits, then the point
    // The point is written after the leading zero byte, and the length reported by this second
    // call must agree with the first. An uncompressed P-256 point has 65 bytes, so pub has 66.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub.data() + 1, pub_len, &pub_len) != 1 ||
        pub_len + 1 != pub.size()) {
        return std::nullopt;
    }
    SecretVec body;
    // The private value has a fixed width in this structure. If a 32-byte order meets a d of 31
    // bytes, one zero goes in front; without it the header's order_len would claim a byte too
    // many.
    const Bytes zeros(order_len - d->size(), 0);
    SecretVec bit_string;
    // The header is written with order_len, and the zeros and d that follow add up to exactly
    // that. The BIT STRING gets a buffer of its own because the explicit tag 0xA1 around it needs
    // its full encoded length first.
    if (!grew(body.extend_from_slice(kVersion1)) || !der_header(body, 0x04, order_len) ||
        !grew(body.extend_from_slice(zeros)) || !grew(body.extend_from_slice(d->as_slice())) ||
        !der_tlv(bit_string, 0x03, pub) || !der_tlv(body, 0xA1, bit_string.as_slice())) {
        return std::nullopt;
    }
    SecretVec ec;
    SecretVec algorithm;
    // The algorithm's contents are two OIDs in a row, the EC key type and then the curve;
    // private_key_info puts the SEQUENCE around them.
    if (!der_tlv(ec, 0x30, body.as_slice()) || !grew(algorithm.extend_from_slice(kEcPublicKeyOid)) ||
        !grew(algorithm.extend_from_slice(curve_oid_der(*curve)))) {
        return std::nullopt;
    }
    return private_key_info(algorithm.as_slice(), ec);
}

// An Ed25519 key's PrivateKeyInfo (version 0, no public key): the prefix and the seed.
std::optional<SecretVec> ed25519_key_info_der(const EVP_PKEY* key) {
    SecretVec out = SecretVec::with_capacity(kEd25519PrivateV0Prefix.size() + 32);
    std::size_t len = 0;
    // The order matters: the prefix is appended, then the buffer is grown to 48 bytes, and only
    // then is data() taken, so the pointer is not left dangling by a reallocation. OpenSSL writes
    // the seed straight into secret storage with no intermediate copy.
    if (!grew(out.extend_from_slice(kEd25519PrivateV0Prefix)) || !out.resize(kEd25519PrivateV0Prefix.size() + 32) ||
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PRIV_KEY, out.data() + kEd25519PrivateV0Prefix.size(), 32,
                                        &len) != 1 ||
        len != 32) {
        return std::nullopt;
    }
    return out;
}

// Picks the writer by key type. An unsupported type yields an empty optional, like a failed
// encoding does, and callers do not tell the two apart.
std::optional<SecretVec> key_info_der(const EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "RSA") == 1) return rsa_key_info_der(key);
    if (EVP_PKEY_is_a(key, "EC") == 1) return ec_key_info_der(key);
    if (EVP_PKEY_is_a(key, "ED25519") == 1) return ed25519_key_info_der(key);
    return std::nullopt;
}

}  // namespace

// Shared last step of the RSA and EC exports. The key is only borrowed and stays with the caller.
std::expected<SecretVec, PkeyDerEncodeError> pkey_private_key_to_der(const EVP_PKEY* key) {
    using E = PkeyDerEncodeError;
    using K = PkeyDerEncodeErrorKind;
    if (key == nullptr) return std::unexpected(E(K::NullPKeyPointer));
    trace_key("Creating memory bio for DER encoding of PKEY.");
    trace_key("Starting DER encoding of PKEY.");
    auto der = key_info_der(key);
    // The stack can be empty: a type, curve or multi-prime form turned down by the writers
    // themselves leaves nothing in OpenSSL's queue.
    if (!der) return std::unexpected(E(K::DerEncoding, core::payload(take_openssl_errors())));
    trace_key("Successfully created DER encoding. Reading result from BIO.");
    return std::move(*der);
}

// Tests d against n and e alone, for a caller that has no primes; with the primes,
// rsa_private_key_to_pkcs8 lets OpenSSL check the whole key. Success carries no value.
std::expected<void, RsaPrivateKeyDerError> rsa_private_exponent_check(std::span<const std::uint8_t> n,
                                                                     std::span<const std::uint8_t> e,
                                                                     std::span<const std::uint8_t> d) {
    using E = RsaPrivateKeyDerError;
    using K = RsaPrivateKeyDerErrorKind;
    const auto bn = [](std::span<const std::uint8_t> b) {
        return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
    };
    BnPtr bn_n = bn(n), bn_e = bn(e), m(BN_new()), c(BN_new()), back(BN_new());
    // Only d is secret, so it alone gets a secure number that is wiped on release.
    const SecretBnPtr bn_d = secure_bn_from_bytes(d);
    BnCtxPtr ctx(BN_CTX_new());
    if (!bn_n || !bn_e || !bn_d || !m || !c || !back || !ctx) {
        return std::unexpected(E(K::BigNumConversion, core::payload(take_openssl_errors())));
    }
    // These limits give the round trip its meaning. An n of at least 64 bits exceeds the largest
    // base, 65537, so the result can be compared with m itself and not with m mod n. An e of 1 is
    // refused because e = d = 1 would return any base unchanged. d must lie between 1 and n - 1.
    if (!BN_is_odd(bn_n.get()) || BN_num_bits(bn_n.get()) < 64 || BN_is_zero(bn_d.get()) ||
        BN_cmp(bn_d.get(), bn_n.get()) >= 0 || BN_cmp(bn_e.get(), BN_value_one()) <= 0) {
        return std::unexpected(E(K::InconsistentComponents));
    }
    // Without the primes only a round trip tells a matching private exponent: (m^e)^d = m.
    for (const unsigned long base : {2UL, 3UL, 65537UL}) {
        // With small numbers, n = 3233, e = 17 and d = 2753: 2^17 mod 3233 = 1752, and 1752^2753
        // mod 3233 = 2 again. A failed OpenSSL call is reported as a creation error, apart from a
        // mismatch.
        if (BN_set_word(m.get(), base) != 1 || BN_mod_exp(c.get(), m.get(), bn_e.get(), bn_n.get(), ctx.get()) != 1 ||
            BN_mod_exp(back.get(), c.get(), bn_d.get(), bn_n.get(), ctx.get()) != 1) {
            return std::unexpected(E(K::RsaPrivateKeyCreation, core::payload(take_openssl_errors())));
        }
        // Several bases are tried because a wrong exponent can still return one base unchanged,
        // when that base's order mod n divides e d - 1.
        if (BN_cmp(back.get(), m.get()) != 0) return std::unexpected(E(K::InconsistentComponents));
    }
    return {};
}

// Builds a key object from all eight components, has OpenSSL check that they belong together, and
// only then encodes it. The spans in key are borrowed for the length of the call.
std::expected<SecretVec, RsaPrivateKeyDerError> rsa_private_key_to_pkcs8(const RsaPrivateComponents& key) {
    using E = RsaPrivateKeyDerError;
    using K = RsaPrivateKeyDerErrorKind;
    // The index ties each name to its number in the array below, so both loops must walk the same
    // list. The order in the final DER is set by rsa_key_info_der, not here.
    const std::array<std::pair<const char*, std::span<const std::uint8_t>>, 8> parts = {{
        {OSSL_PKEY_PARAM_RSA_N, key.n},
        {OSSL_PKEY_PARAM_RSA_E, key.e},
        {OSSL_PKEY_PARAM_RSA_D, key.d},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, key.p},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, key.q},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, key.dmp1},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, key.dmq1},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, key.iqmp},
    }};
    // Secure numbers: the parameter block holds them in its secure part, wiped when it is freed.
    std::array<SecretBnPtr, 8> numbers;
    // All numbers are made before the builder exists and outlive it: the builder keeps references
    // and reads the values only in OSSL_PARAM_BLD_to_param.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        numbers[i] = secure_bn_from_bytes(parts[i].second);
        if (!numbers[i]) return std::unexpected(E(K::BigNumConversion, core::payload(take_openssl_errors())));
    }
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) return std::unexpected(E(K::RsaPrivateKeyCreation, core::payload(take_openssl_errors())));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (OSSL_PARAM_BLD_push_BN(bld.get(), parts[i].first, numbers[i].get()) != 1)
            return std::unexpected(E(K::RsaPrivateKeyCreation, core::payload(take_openssl_errors())));
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    // Both results are tested together here, so neither may be used above this line.
    if (!params || !ctx) return std::unexpected(E(K::RsaPrivateKeyCreation, core::payload(take_openssl_errors())));
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        return std::unexpected(E(K::RsaPrivateKeyCreation, core::payload(take_openssl_errors())));
    }
    // Takes ownership at once, so each return below frees the key.
    const PkeyPtr pkey(raw);
    // The HSM would take components that make no key and sign garbage with them.
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    if (!check) return std::unexpected(E(K::RsaPrivateKeyCreation, core::payload(take_openssl_errors())));
    if (EVP_PKEY_pairwise_check(check.get()) != 1) {
        // InconsistentComponents has no payload, so the reasons OpenSSL queued are dropped here;
        // otherwise the next call to take_openssl_errors would report them as its own.
        ERR_clear_error();
        return std::unexpected(E(K::InconsistentComponents));
    }
    trace_key("Successfully created rsa private key object for der encoding.");
    trace_key("Created PKey from rsa private key. Encoding it to DER.");
    auto der = pkey_private_key_to_der(pkey.get());
    if (!der) return std::unexpected(E(K::Encoding, core::payload(std::move(der.error()))));
    trace_key("Successfully encoded private key. Proceeding with import.");
    return std::move(*der);
}

// Derives the public point from d, since only the private value is given, and returns a key that
// OpenSSL has verified. The result can go straight to ec_private_key_to_pkcs8.
std::expected<PkeyPtr, EcPrivateKeyImportError> ec_private_key_from_components(CurveId curve,
                                                                              std::span<const std::uint8_t> d) {
    using E = EcPrivateKeyImportError;
    using K = EcPrivateKeyImportErrorKind;
    const SecretBnPtr priv = secure_bn_from_bytes(d);
    if (!priv) return std::unexpected(E(K::BigNumConversion, core::payload(take_openssl_errors())));
    auto group = ec_group_from_curve(curve);
    if (!group) return std::unexpected(E(K::EcCurveToEcGroup, core::payload(std::move(group.error()))));
    EC_GROUP_set_asn1_flag(group->get(), OPENSSL_EC_NAMED_CURVE);
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx) return std::unexpected(E(K::BigNumContextCreation, core::payload(take_openssl_errors())));
    EcPointPtr q(EC_POINT_new(group->get()));
    if (!q) return std::unexpected(E(K::EcPointCreation, core::payload(take_openssl_errors())));
    trace_key("Created EC public key point from ec group.");
    // The scalar in third place multiplies the curve's generator; the two null arguments leave out
    // a second point and scalar. The result is q = d G.
    if (EC_POINT_mul(group->get(), q.get(), priv.get(), nullptr, nullptr, ctx.get()) != 1) {
        return std::unexpected(E(K::PublicKeyPointCalculation, core::payload(take_openssl_errors())));
    }
    trace_key("Successfully derived public key point.");
    // The point at infinity (d a multiple of the order) has a one-byte encoding that
    // OpenSSL refuses as a key below.
    const std::size_t len = EC_POINT_point2oct(group->get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx.get());
    Bytes pub(len);
    // The length came from the call with a null buffer; this one writes the bytes and must report
    // the same count. For P-256 that is 1 + 2 * 32 = 65. A length of 0 means the encoding failed.
    if (len == 0 || EC_POINT_point2oct(group->get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), len,
                                       ctx.get()) != len) {
        return std::unexpected(E(K::PublicKeyPointCalculation, core::payload(take_openssl_errors())));
    }
    // The curve's number is used as an OpenSSL NID, and its short name selects the group.
    // ec_key_info_der makes the reverse trip from name to NID to curve.
    const std::string name = OBJ_nid2sn(static_cast<int>(curve_number(curve)));
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    // The builder refers to name, priv and pub without copying them, so all three must live until
    // OSSL_PARAM_BLD_to_param has run. The string length 0 makes OpenSSL measure the name itself.
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, name.c_str(), 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1) {
        return std::unexpected(E(K::PrivateKeyCreation, core::payload(take_openssl_errors())));
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
        EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        return std::unexpected(E(K::PrivateKeyCreation, core::payload(take_openssl_errors())));
    }
    PkeyPtr key(raw);
    trace_key("Successfully create EC private key object from private key components.");
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // Checks the finished key as a whole, the range of d included. A d of order + 1 gives the same
    // valid point as d = 1, so deriving the point alone would not expose it.
    if (!check || EVP_PKEY_check(check.get()) != 1) {
        return std::unexpected(E(K::PrivateKeyVerification, core::payload(take_openssl_errors())));
    }
    trace_key("Successfully verified the EC private key object.");
    return key;
}

// Takes the key over and frees it on return, whether or not the encoding succeeds.
std::expected<SecretVec, EcPrivateKeyDerError> ec_private_key_to_pkcs8(PkeyPtr key) {
    using E = EcPrivateKeyDerError;
    using K = EcPrivateKeyDerErrorKind;
    // The null test must stand first, as the type is read from the key. Either case counts as a
    // failed initialization, and the stack may then be empty.
    if (!key || EVP_PKEY_is_a(key.get(), "EC") != 1) {
        return std::unexpected(E(K::PKeyInitialization, core::payload(take_openssl_errors())));
    }
    trace_key("Initiated PKey object for DER encoding of private key.");
    auto der = pkey_private_key_to_der(key.get());
    if (!der) return std::unexpected(E(K::Encoding, core::payload(std::move(der.error()))));
    trace_key("Successfully encoded the private key components in DER encoding.");
    return std::move(*der);
}

// Makes a key from its bare 32 bytes, a seed or an encoded point depending on kind. Empty input
// has an error of its own, apart from a wrong length.
std::expected<PkeyPtr, Ed25519KeyError> ed25519_pkey_from_raw(Ed25519KeyKind kind, std::span<const std::uint8_t> bytes) {
    using E = Ed25519KeyError;
    using K = Ed25519KeyErrorKind;
    if (bytes.empty()) return std::unexpected(E(K::InputDataIsEmpty));
    if (bytes.size() != 32) {
        trace_key("Key data does not represent an unencoded Ed25519 Key.");
        return std::unexpected(E(K::InputNotUnencoded));
    }
    // OpenSSL accepts any 32 bytes as a raw Ed25519 public key, so the point is checked here
    // first. A seed needs no such test, since every 32-byte string is a valid one.
    if (kind == Ed25519KeyKind::Public && !ed25519_point_decodes(bytes)) {
        return std::unexpected(ed25519_invalid(Ed25519PointErrorKind::NotOnCurve));
    }
    PkeyPtr key(kind == Ed25519KeyKind::Private
                    ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes.data(), bytes.size())
                    : EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes.data(), bytes.size()));
    if (!key) return std::unexpected(E(K::PKeyInitialization, core::payload(take_openssl_errors())));
    trace_key(kind == Ed25519KeyKind::Private ? "Initiated PKey object for private key"
                                              : "Initiated PKey object for public key point");
    return key;
}

// Recognises the encoding by its size and prefix, lets OpenSSL's decoder confirm the structure,
// and checks the public key. For a private key, the object returned is built from the seed and not
// by the decoder.
std::expected<PkeyPtr, Ed25519KeyError> ed25519_pkey_from_der(Ed25519KeyKind kind, std::span<const std::uint8_t> bytes) {
    using E = Ed25519KeyError;
    using K = Ed25519KeyErrorKind;
    if (bytes.empty()) return std::unexpected(E(K::InputDataIsEmpty));
    // The exact sizes leave no room for trailing bytes: 12 + 32 = 44 here, and 16 + 32 = 48 for a
    // version-0 key.
    const bool is_public = bytes.size() == 44 && starts_with(bytes, kEd25519PublicPrefix);
    const bool is_v0 = bytes.size() == 48 && starts_with(bytes, kEd25519PrivateV0Prefix);
    // A version-1 key: one short-form SEQUENCE that the input ends with.
    const bool is_v1 = bytes.size() > 48 && bytes.size() < 130 && bytes[0] == 0x30 && bytes[1] == bytes.size() - 2 &&
                       starts_with(bytes, kEd25519PrivateV1Body, 2);
    // The bounds of a version-1 key follow from its one-byte length: up to 127 content bytes and a
    // 2-byte header make 129. Its 14 fixed bytes start at offset 2, so the seed begins at 16 just
    // as in version 0, and more than 48 bytes guarantees that the seed is complete.
    if (!is_public && !is_v0 && !is_v1) {
        trace_key("Key data does not represent a DER Encoded Ed25519 Key.");
        return std::unexpected(E(K::InputNotDerEncoded));
    }
    // The opposite mix, a private encoding with kind Public, passes this line and is turned down
    // by d2i_PUBKEY, so it ends as PKeyInitialization.
    if (kind == Ed25519KeyKind::Private && is_public) return std::unexpected(E(K::InputNotDerEncoded));
    // OpenSSL 3.0 reads no public key attached to a version-1 key: such a key is read
    // as the version-0 key of its seed, and the attached key checked against it below.
    constexpr std::size_t kAttachedAt = 48;
    constexpr std::size_t kSeedAt = 16;
    // Exactly 48 + 3 + 32 = 83 bytes with the marker at 48. Any other version-1 key goes to the
    // decoder in its full length.
    const bool attached = is_v1 && bytes.size() == kAttachedAt + kEd25519AttachedPublic.size() + 32 &&
                          starts_with(bytes, kEd25519AttachedPublic, kAttachedAt);
    const bool is_private = kind == Ed25519KeyKind::Private;
    // OpenSSL's decoders leave what they read in blocks they free unwiped, and whether they
    // take a key does not hang on its seed: they read it with the seed zeroed, and the key is
    // then made from the seed itself.
    SecretVec decoy;
    std::span<const std::uint8_t> input = bytes;
    // With an attached public key, the decoy is the version-0 prefix grown to 48 bytes, so the
    // decoder does not see the attachment. Otherwise it is a copy of the whole input. Both have at
    // least 48 bytes, as a public encoding asked for as private was refused above, so the fill of
    // bytes 16 to 47 stays in range.
    if (attached || is_private) {
        decoy = SecretVec::copy_of(attached ? std::span<const std::uint8_t>(kEd25519PrivateV0Prefix) : bytes);
        if (attached && !decoy.resize(kAttachedAt)) {
            return std::unexpected(E(K::PKeyInitialization, core::payload(take_openssl_errors())));
        }
        std::fill_n(decoy.data() + kSeedAt, kAttachedAt - kSeedAt, std::uint8_t{0});
        input = decoy.as_slice();
    }
    // The decoder moves p past what it has read. Comparing it with the end of input, not of bytes,
    // refuses a structure that stops early and leaves bytes over.
    const unsigned char* p = input.data();
    PkeyPtr key(kind == Ed25519KeyKind::Private ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(input.size()))
                                                : d2i_PUBKEY(nullptr, &p, static_cast<long>(input.size())));
    if (!key || p != input.data() + input.size()) {
        return std::unexpected(E(K::PKeyInitialization, core::payload(take_openssl_errors())));
    }
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return std::unexpected(E(K::InvalidKeyType));
    if (is_private) {
        // Until here the key was the one of an all-zero seed. It must be replaced before the
        // public key is read below, or that would belong to the wrong seed.
        key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes.data() + kSeedAt, kAttachedAt - kSeedAt));
        if (!key) return std::unexpected(E(K::PKeyInitialization, core::payload(take_openssl_errors())));
    }
    // For a private key this is the public key OpenSSL computes from the seed; for a public one it
    // is the decoded point, still to be checked.
    std::array<std::uint8_t, 32> pub{};
    std::size_t pub_len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pub_len) != 1 || pub_len != pub.size()) {
        return std::unexpected(E(K::PKeyInitialization, core::payload(take_openssl_errors())));
    }
    if (kind == Ed25519KeyKind::Public) {
        if (!ed25519_point_decodes(pub)) return std::unexpected(ed25519_invalid(Ed25519PointErrorKind::NotOnCurve));
        trace_key("Initiated PKey object for DER encoded public key.");
        return key;
    }
    // An attached public key must be the one the seed gives.
    if (attached) {
        // The attached key starts at 48 + 3 = 51 and runs to the end, 32 bytes given the size
        // tested for attached.
        if (!std::ranges::equal(bytes.subspan(kAttachedAt + kEd25519AttachedPublic.size()), pub)) {
            return std::unexpected(ed25519_invalid(Ed25519PointErrorKind::PublicKeyMismatch));
        }
    }
    trace_key("Initiated PKey object for DER encoded private key.");
    return key;
}

// Encodes either half of an Ed25519 key and frees the key on return. The private half is written
// directly into secret storage, while the public half goes through OpenSSL's encoder and an
// ordinary memory BIO, as it holds nothing secret.
std::expected<SecretVec, PkeyEncodeError> ed25519_pkey_to_der(Ed25519KeyKind kind, PkeyPtr key) {
    using E = PkeyEncodeError;
    using K = PkeyEncodeErrorKind;
    trace_key("Starting DER encoding of PKEY.");
    if (!key) return std::unexpected(E(K::NullPKeyPointer));
    const bool pub = kind == Ed25519KeyKind::Public;
    trace_key(pub ? "Creating memory bio for DER encoding of point." : "Creating memory bio for DER encoding of PKEY.");
    if (!pub) {
        trace_key("Starting DER encoding of PKEY.");
        // A key of another type gives an empty optional and ends as an Encoding error, the same as
        // a seed that cannot be read.
        auto der = EVP_PKEY_is_a(key.get(), "ED25519") == 1 ? ed25519_key_info_der(key.get()) : std::nullopt;
        if (!der) return std::unexpected(E(K::Encoding, core::payload(take_openssl_errors())));
        trace_key("Successfully created DER encoding. Reading result from BIO.");
        trace_key("Successfully DER encoded value");
        return std::move(*der);
    }
    MemBioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return std::unexpected(E(K::MemBioInit, core::payload(take_openssl_errors())));
    trace_key("Starting DER encoding of point.");
    if (i2d_PUBKEY_bio(bio.get(), key.get()) <= 0) return std::unexpected(E(K::Encoding, core::payload(take_openssl_errors())));
    trace_key("Successfully created DER encoding. Reading result from BIO.");
    auto der = read_mem_bio<E>(bio.get());
    if (!der) return std::unexpected(std::move(der.error()));
    trace_key("Successfully DER encoded value");
    // Both kinds share one return type, so the public encoding is handed over as a SecretVec too.
    return SecretVec::from_vec(std::move(*der));
}

// Returns the bare 32-byte point and frees the key on return. A kind of Private is refused before
// the key is looked at, so that error wins even when the key is null.
std::expected<std::array<std::uint8_t, 32>, Ed25519PointExtractionError> ed25519_raw_public_key(Ed25519KeyKind kind,
                                                                                               PkeyPtr key) {
    using E = Ed25519PointExtractionError;
    using K = Ed25519PointExtractionErrorKind;
    if (kind == Ed25519KeyKind::Private) return std::unexpected(E(K::KeyNotPublic));
    if (!key) return std::unexpected(E(K::NullPKeyPointer));
    trace_key("Allocating buffer for Ed25519 public key point");
    std::array<std::uint8_t, 32> out{};
    // In and out: the buffer's capacity goes in and the number of bytes written comes back, so the
    // tests below see the real length.
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) <= 0) {
        return std::unexpected(E(K::Extraction, core::payload(take_openssl_errors())));
    }
    // A short result would leave zeros at the end of out that look like key bytes. Both cases are
    // WrongLength, with the inner error telling an empty key from a truncated one.
    if (len == 0) return std::unexpected(E(K::WrongLength, core::payload(Ed25519KeyError(Ed25519KeyErrorKind::InputDataIsEmpty))));
    if (len < out.size()) {
        trace_key("Key data does not represent an unencoded Ed25519 Key.");
        return std::unexpected(E(K::WrongLength, core::payload(Ed25519KeyError(Ed25519KeyErrorKind::InputNotUnencoded))));
    }
    trace_key("Successfully extracted the public key point");
    return out;
}

}  // namespace velmora::encoding
