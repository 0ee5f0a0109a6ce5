/*
 * Keeps one constant table that ties each curve to its name, OpenSSL number and DER object
 * identifier, and uses OpenSSL to turn raw public keys into DER. The lookups index or scan that
 * table. A raw point is first decoded against its curve's group and then encoded again from the
 * decoded point, so bytes OpenSSL refuses as a point never reach the encoder. The test for
 * existing DER runs the same decoder on the contents of the OCTET STRING. OpenSSL failures travel
 * inside the returned error, or are cleared where they only mean "no".
 */
#include "codec/ec_point_encoding.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "codec/host_encoding_errors.hpp"
#include "codec/openssl_errors.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "utils/format.hpp"

namespace velmora::codec {

namespace {

constexpr std::string_view kEcPointLogTarget = "velmora_codec::ec_point";

// The array is as wide as the longest identifier and shorter ones are zero-filled, so der may only
// be read up to der_len. Both must change together when a row changes.
struct CurveRow {
    std::string_view name;
    std::uint32_t nid;
    std::array<std::uint8_t, 10> der;
    std::size_t der_len;
};

// Rows stand in the order of CurveId because row() uses the enum value as the index. A row added
// or moved here without the same change in the enum gives wrong names, numbers and identifiers.
constexpr std::array<CurveRow, 7> kCurves = {{
    {"Prime192v1", 409, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01}, 10},
    {"Prime256v1", 415, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 10},
    {"Secp256k1", 714, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A}, 7},
    {"Secp224r1", 713, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21}, 7},
    {"Secp384r1", 715, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 7},
    {"Secp521r1", 716, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 7},
    {"Ed25519", 1087, {0x06, 0x03, 0x2B, 0x65, 0x70}, 5},
}};

// The index is not checked: c must be one of the seven enumerators, 0 to 6.
const CurveRow& row(CurveId c) noexcept { return kCurves[static_cast<std::size_t>(c)]; }

using detail::take_openssl_errors;

// These deleters let the functions below return early on an error without leaking the OpenSSL
// object they hold.
struct GroupFree {
    void operator()(EC_GROUP* g) const noexcept { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT* p) const noexcept { EC_POINT_free(p); }
};
struct OctetFree {
    void operator()(ASN1_OCTET_STRING* s) const noexcept { ASN1_OCTET_STRING_free(s); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

using UK = codec::EcPointFromUncompressedErrorKind;

// The point of the curve in the uncompressed bytes, with its group.
std::expected<std::pair<Group, Point>, codec::EcPointFromUncompressedError> decode_point(
    CurveId curve, std::span<const std::uint8_t> bytes) {
    using E = codec::EcPointFromUncompressedError;
    // Must come before the look at bytes[0]. An OCTET STRING with no contents also ends up here.
    if (bytes.empty()) return std::unexpected(E(UK::EmptyEcPointValue));
    // OpenSSL's decoder would also take compressed points, so the leading byte is tested first to
    // admit the uncompressed form alone.
    if (bytes[0] != 0x04) {
        platform::log(platform::LogLevel::trace, kEcPointLogTarget, "Ec point is not in uncompressed format.");
        return std::unexpected(E(UK::InputNotUncompressedEcPoint));
    }
    platform::log(platform::LogLevel::trace, kEcPointLogTarget, "Creating Ec point from uncompressed ec point bytes.");
    // Ed25519 has no EC_GROUP in OpenSSL, so that curve ends here with EcCurveToEcGroup, whatever
    // the point bytes are.
    Group group(EC_GROUP_new_by_curve_name(static_cast<int>(row(curve).nid)));
    if (!group) return std::unexpected(E(UK::EcCurveToEcGroup, core::payload(take_openssl_errors())));
    Point point(EC_POINT_new(group.get()));
    // Decoding also checks the length and that the point lies on the curve. For Prime256v1 the
    // input must be 65 bytes: the 0x04, then X and Y of 32 bytes each.
    if (!point || EC_POINT_oct2point(group.get(), point.get(), bytes.data(), bytes.size(), nullptr) != 1) {
        return std::unexpected(E(UK::EcPointCreation, core::payload(take_openssl_errors())));
    }
    // The group goes along with the point because point_to_der needs both.
    return std::pair{std::move(group), std::move(point)};
}

std::expected<Bytes, codec::EcPointToDerError> point_to_der(const EC_GROUP* group, const EC_POINT* point) {
    using E = codec::EcPointToDerError;
    using K = codec::EcPointToDerErrorKind;
    // With no buffer the call only reports the size needed, 65 for Prime256v1, or 0 on failure.
    const std::size_t len = EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
    Bytes octets(len);
    if (len == 0 || EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, octets.data(), len, nullptr) != len) {
        return std::unexpected(E(K::EcPointValueRetrieval, core::payload(take_openssl_errors())));
    }
    std::unique_ptr<ASN1_OCTET_STRING, OctetFree> s(ASN1_OCTET_STRING_new());
    if (!s || ASN1_OCTET_STRING_set(s.get(), octets.data(), static_cast<int>(octets.size())) != 1) {
        return std::unexpected(E(K::DerEncodingFailed, core::payload(take_openssl_errors())));
    }
    // The same two-step pattern: a null output asks for the length, and the second call writes. A
    // 65-byte point becomes 67 bytes, with one tag byte and one length byte in front.
    const int der_len = i2d_ASN1_OCTET_STRING(s.get(), nullptr);
    if (der_len <= 0) return std::unexpected(E(K::DerEncodingFailed, core::payload(take_openssl_errors())));
    Bytes der(static_cast<std::size_t>(der_len));
    // OpenSSL moves the pointer it is given past the bytes written, so it gets a copy and der
    // keeps its own start.
    unsigned char* out = der.data();
    if (i2d_ASN1_OCTET_STRING(s.get(), &out) != der_len) {
        return std::unexpected(E(K::DerEncodingFailed, core::payload(take_openssl_errors())));
    }
    return der;
}

}  // namespace

std::string_view name_of(CurveId c) noexcept { return row(c).name; }
std::uint32_t curve_number(CurveId c) noexcept { return row(c).nid; }

// An unknown number gives nothing and is not logged, unlike an unknown identifier in
// ec_curve_from_ec_params.
std::optional<CurveId> curve_from_number(std::uint32_t nid) noexcept {
    for (std::size_t i = 0; i < kCurves.size(); ++i) {
        if (kCurves[i].nid == nid) return static_cast<CurveId>(i);
    }
    return std::nullopt;
}

// The view points into the constant table, so it stays valid for the whole run, and it leaves out
// the zero fill.
std::span<const std::uint8_t> curve_oid_der(CurveId c) noexcept { return {row(c).der.data(), row(c).der_len}; }

std::optional<CurveId> ec_curve_from_ec_params(std::span<const std::uint8_t> ec_params) {
    for (std::size_t i = 0; i < kCurves.size(); ++i) {
        const auto der = curve_oid_der(static_cast<CurveId>(i));
        // The comparison includes the length, so an identifier with trailing bytes, or only the
        // start of one, matches no curve.
        if (std::ranges::equal(der, ec_params)) return static_cast<CurveId>(i);
    }
    platform::log(platform::LogLevel::err, kEcPointLogTarget,
                  "Ec parameter attribute conversion to Curve Id failed. Ec parameter: {}", utils::debug(ec_params));
    return std::nullopt;
}

std::expected<Bytes, core::InnerErrorBox> uncompressed_point_to_der(CurveId curve,
                                                                    std::span<const std::uint8_t> point) {
    auto decoded = decode_point(curve, point);
    if (!decoded) return std::unexpected(core::InnerErrorBox(std::move(decoded.error())));
    // The raw pointers are borrowed; decoded still owns the group and the point and must outlive
    // this call.
    auto der = point_to_der(decoded->first.get(), decoded->second.get());
    if (!der) return std::unexpected(core::InnerErrorBox(std::move(der.error())));
    return std::move(*der);
}

std::expected<bool, core::InnerErrorBox> is_der_encoded_point(CurveId curve, std::span<const std::uint8_t> bytes) {
    const unsigned char* p = bytes.data();
    std::unique_ptr<ASN1_OCTET_STRING, OctetFree> s(
        d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(bytes.size())));
    // Parsing moves p to the end of what it consumed. Bytes left over mean the input as a whole is
    // not one OCTET STRING. The error queue is emptied so that a later OpenSSL failure does not
    // report this one.
    if (!s || p != bytes.data() + bytes.size()) {
        ERR_clear_error();
        return false;
    }
    // A raw point can read as an OCTET STRING by chance (0x04 is that tag); only
    // contents that are a point of the curve count as DER.
    const std::span<const std::uint8_t> inner(ASN1_STRING_get0_data(s.get()),
                                              static_cast<std::size_t>(ASN1_STRING_length(s.get())));
    // For example, a raw 65-byte Prime256v1 point whose X starts with 0x3F parses as an OCTET
    // STRING of 63 bytes, but those 63 bytes are no point of the curve, so the answer is false.
    auto decoded = decode_point(curve, inner);
    if (!decoded) {
        // The three listed kinds speak about the bytes and become false. The remaining one, a
        // group that could not be made, says nothing about the bytes and stays an error.
        switch (decoded.error().kind()) {
            case UK::EmptyEcPointValue:
            case UK::InputNotUncompressedEcPoint:
            case UK::EcPointCreation: ERR_clear_error(); return false;
            default: return std::unexpected(core::InnerErrorBox(std::move(decoded.error())));
        }
    }
    return true;
}

std::expected<std::optional<Bytes>, core::InnerErrorBox> ed25519_raw_key_to_der(std::span<const std::uint8_t> bytes) {
    using E = codec::Ed25519KeyError;
    using K = codec::Ed25519KeyErrorKind;
    if (bytes.empty()) return std::unexpected(core::InnerErrorBox(E(K::InputDataIsEmpty)));
    // The length alone decides. A key already in the 44-byte DER form produced below therefore
    // gives an empty optional, not an error.
    if (bytes.size() != 32) {
        platform::log(platform::LogLevel::trace, kEcPointLogTarget, "Key data does not represent an unencoded Ed25519 Key.");
        return std::optional<Bytes>{};
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes.data(), bytes.size()));
    if (!key) {
        return std::unexpected(core::InnerErrorBox(E(K::PKeyInitialization, core::payload(take_openssl_errors()))));
    }
    platform::log(platform::LogLevel::trace, kEcPointLogTarget, "Initiated PKey object for public key point");
    // Asks for the length first, then writes through a pointer copy, as point_to_der does.
    const int len = i2d_PUBKEY(key.get(), nullptr);
    if (len <= 0) {
        return std::unexpected(core::InnerErrorBox(
            codec::PkeyEncodeError(codec::PkeyEncodeErrorKind::Encoding, core::payload(take_openssl_errors()))));
    }
    Bytes der(static_cast<std::size_t>(len));
    unsigned char* out = der.data();
    if (i2d_PUBKEY(key.get(), &out) != len) {
        return std::unexpected(core::InnerErrorBox(
            codec::PkeyEncodeError(codec::PkeyEncodeErrorKind::Encoding, core::payload(take_openssl_errors()))));
    }
    return std::optional<Bytes>(std::move(der));
}

}  // namespace velmora::codec
