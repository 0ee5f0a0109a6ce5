/*
 * Converts elliptic-curve points between octets, DER, affine coordinates and OpenSSL keys.
 * Incoming octets end in decode_octets, which builds the group, parses the bytes and rejects
 * points off the curve; the decoders in front of it differ in the leading byte or DER wrapping
 * they accept and in the error type they report. Coordinates take their own path through
 * ec_point_from_xy. On the way out, ec_point_to_uncompressed_bytes feeds both the DER writer and
 * the EVP_PKEY builder. Calls share no state but OpenSSL's error queue, which failure paths turn
 * into an error payload or clear.
 */
#include "encoding/ec_point.hpp"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include "core/error_payload.hpp"
#include "encoding/private_key_info.hpp"
#include "platform/log.hpp"

namespace velmora::encoding {

namespace {

constexpr std::string_view kEcPointLogTarget = "velmora_encoding::ec_point";

void trace(std::string_view text) { platform::log(platform::LogLevel::trace, kEcPointLogTarget, "{}", text); }

// The same failure under another of the point decoders' error types, whose first
// three members share their names and texts.
template <class E>
E recast(const EcPointDecodeError& e) {
    using K = typename E::Kind;
    // The fields are carried over unchanged, so callers still get the detail gathered in
    // decode_octets. EcPointCreation leaves the switch and shares the final return.
    switch (e.kind()) {
        case EcPointDecodeErrorKind::BigNumContextCreation: return E(K::BigNumContextCreation, e.fields());
        case EcPointDecodeErrorKind::EcCurveToEcGroup: return E(K::EcCurveToEcGroup, e.fields());
        case EcPointDecodeErrorKind::EcPointCreation: break;
    }
    return E(K::EcPointCreation, e.fields());
}

// Any encoding OpenSSL reads of a point of the curve; a point that is not on the curve
// (or is the point at infinity) is refused.
std::expected<CurvePoint, EcPointDecodeError> decode_octets(CurveId curve, std::span<const std::uint8_t> bytes) {
    using E = EcPointDecodeError;
    using K = EcPointDecodeErrorKind;
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx) return std::unexpected(E(K::BigNumContextCreation, core::payload(take_openssl_errors())));
    // Ed25519 stops here, because it has no group.
    auto group = ec_group_from_curve(curve);
    if (!group) return std::unexpected(E(K::EcCurveToEcGroup, core::payload(std::move(group.error()))));
    trace("Successfully converted EC Key Curve to EcGroup.");
    EcPointPtr point(EC_POINT_new(group->get()));
    // oct2point reads compressed, uncompressed and hybrid forms and checks the length against the
    // field size, so a caller that accepts a single form must test the leading byte itself.
    // Infinity needs its own test: it has an encoding, the single octet 0x00, and OpenSSL's
    // on-curve check counts it as on the curve.
    if (!point || EC_POINT_oct2point(group->get(), point.get(), bytes.data(), bytes.size(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group->get(), point.get()) == 1 ||
        EC_POINT_is_on_curve(group->get(), point.get(), ctx.get()) != 1) {
        return std::unexpected(E(K::EcPointCreation, core::payload(take_openssl_errors())));
    }
    trace("Successfully created ec point from buffer.");
    return CurvePoint{curve, std::move(*group), std::move(point)};
}

// OBJ_nid2sn returns a string from OpenSSL's own object table, so the view does not dangle.
std::string_view group_name(CurveId curve) { return OBJ_nid2sn(static_cast<int>(curve_number(curve))); }

}  // namespace

// The sizes follow from the prime length b. For P-256, b = 32 gives 65 bytes uncompressed and 67
// as DER, 33 compressed and 35 as DER. For P-521, b = 66 gives 133, whose DER length takes the two
// bytes 0x81 0x85, hence 136.
PointLengths point_lengths(CurveId curve) noexcept {
    // Ed25519 must leave before the formula, which would turn its length of 32 into 65.
    if (curve == CurveId::Ed25519) return {32, 44, 33, 33};
    const std::size_t b = prime_length(curve);
    const std::size_t uncompressed = 2 * b + 1;
    // A DER length of 128 or more takes one more byte.
    return {uncompressed, uncompressed + (uncompressed < 128 ? 2 : 3), b + 1, b + 3};
}

// Unwraps the string without judging what it holds: the returned bytes may still be no point, so
// callers pass them to a decoder. The error kind matters to ec_point_from_affine_coordinates,
// which takes InputNotDerEncoded as the sign to try bare octets.
std::expected<Bytes, EcPointOctetStringError> ec_point_from_der(CurveId curve, std::span<const std::uint8_t> der) {
    using E = EcPointOctetStringError;
    using K = EcPointOctetStringErrorKind;
    if (der.empty()) return std::unexpected(E(K::InputDataIsEmpty));
    const auto lengths = point_lengths(curve);
    // 0x04 is both the OCTET STRING tag and the uncompressed-point marker, so the length has to
    // tell the two apart. A bare P-256 point has 65 bytes, neither 67 nor 35, and is turned away
    // here.
    if (der[0] != 0x04 || (der.size() != lengths.der_uncompressed && der.size() != lengths.der_compressed)) {
        trace("Ec public key point is not DER Encoded.");
        return std::unexpected(E(K::InputNotDerEncoded));
    }
    const unsigned char* p = der.data();
    OctetStringPtr s(d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(der.size())));
    // d2i moves p past what it consumed. If 67 bytes start with 04 40, the string ends after 66
    // and the leftover byte makes the input fail.
    if (!s || p != der.data() + der.size()) {
        // Bytes after the string are no part of a point.
        return std::unexpected(E(K::Asn1OctetStringCreation,
                                 core::payload(Asn1OctetStringFromBytesError(Asn1OctetStringFromBytesErrorKind::DerToObject,
                                                                             core::payload(take_openssl_errors())))));
    }
    trace("Successfully converted DER Encoded Ec Point to Octet String.");
    const unsigned char* data = ASN1_STRING_get0_data(s.get());
    return Bytes(data, data + ASN1_STRING_length(s.get()));
}

// Narrows decode_octets to one form: the marker test keeps out compressed and hybrid points. The
// length is left to OpenSSL, so 0x04 with too few or too many coordinate bytes comes back as
// EcPointCreation.
std::expected<CurvePoint, EcPointFromUncompressedError> ec_point_from_uncompressed_bytes(
    CurveId curve, std::span<const std::uint8_t> bytes) {
    using E = EcPointFromUncompressedError;
    using K = EcPointFromUncompressedErrorKind;
    if (bytes.empty()) return std::unexpected(E(K::EmptyEcPointValue));
    if (bytes[0] != 0x04) {
        trace("Ec point is not in uncompressed format.");
        return std::unexpected(E(K::InputNotUncompressedEcPoint));
    }
    trace("Creating Ec point from uncompressed ec point bytes.");
    auto point = decode_octets(curve, bytes);
    if (!point) return std::unexpected(recast<E>(point.error()));
    return std::move(*point);
}

// The marker 0x02 or 0x03 gives the parity of y, and OpenSSL solves the curve equation for y. An x
// that has no matching y fails as EcPointCreation.
std::expected<CurvePoint, EcPointFromCompressedError> ec_point_from_compressed_bytes(CurveId curve,
                                                                                     std::span<const std::uint8_t> bytes) {
    using E = EcPointFromCompressedError;
    using K = EcPointFromCompressedErrorKind;
    if (bytes.empty()) return std::unexpected(E(K::EmptyEcPointValue));
    if (bytes[0] != 0x02 && bytes[0] != 0x03) {
        trace("Ec point is not in compressed format.");
        return std::unexpected(E(K::InputNotCompressed));
    }
    trace("Creating Ec point from compressed ec point bytes.");
    auto point = decode_octets(curve, bytes);
    if (!point) return std::unexpected(recast<E>(point.error()));
    return std::move(*point);
}

// Chains ec_point_from_der and ec_point_from_uncompressed_bytes and maps both error types onto its
// own. A compressed point inside DER passes the first step, whose length test allows it, and is
// refused by the second as InputNotUncompressedEcPoint.
std::expected<CurvePoint, EcPointFromDerError> ec_public_key_from_der_point(CurveId curve,
                                                                           std::span<const std::uint8_t> der) {
    using E = EcPointFromDerError;
    using K = EcPointFromDerErrorKind;
    auto contents = ec_point_from_der(curve, der);
    if (!contents) {
        // Empty input keeps its own kind; wrong tag, wrong length and parse failures collapse into
        // one, without the OpenSSL detail.
        if (contents.error().kind() == EcPointOctetStringErrorKind::InputDataIsEmpty)
            return std::unexpected(E(K::EmptyEcPointValue));
        return std::unexpected(E(K::InputNotDerEncodedEcPoint));
    }
    // Tested before decoding, because the next decoder would report empty contents under the same
    // kind as empty input.
    if (contents->empty()) {
        return std::unexpected(E(K::DerEncodedEmptyEcPointValue,
                                 core::payload(Asn1OctetStringDecodeError(
                                     Asn1OctetStringDecodeErrorKind::NoDataPresentInEncodedAsn1OctetString))));
    }
    trace("Successfully retrieved the inner value from DER encoded point.");
    auto point = ec_point_from_uncompressed_bytes(curve, *contents);
    if (point) return std::move(*point);
    using UK = EcPointFromUncompressedErrorKind;
    // Format failures are logged and returned without a payload; the three OpenSSL-side failures
    // keep their fields and are not logged here.
    switch (point.error().kind()) {
        case UK::EmptyEcPointValue:
        case UK::InputNotUncompressedEcPoint: {
            platform::log(platform::LogLevel::err, kEcPointLogTarget, "{}", point.error().display());
            return std::unexpected(point.error().kind() == UK::EmptyEcPointValue ? E(K::EmptyEcPointValue)
                                                                                 : E(K::InputNotUncompressedEcPoint));
        }
        case UK::BigNumContextCreation: return std::unexpected(E(K::BigNumContextCreation, point.error().fields()));
        case UK::EcCurveToEcGroup: return std::unexpected(E(K::EcCurveToEcGroup, point.error().fields()));
        case UK::EcPointCreation: break;
    }
    return std::unexpected(E(K::EcPointCreation, point.error().fields()));
}

// Calls point2oct twice: a null buffer makes it return the size needed, 65 for P-256, and the
// second call writes. A size of 0 means failure.
std::expected<Bytes, EcPointEncodeError> ec_point_to_uncompressed_bytes(const CurvePoint& point) {
    using E = EcPointEncodeError;
    using K = EcPointEncodeErrorKind;
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx) return std::unexpected(E(K::BigNumContextCreation, core::payload(take_openssl_errors())));
    const EC_GROUP* g = point.group.get();
    const std::size_t len = EC_POINT_point2oct(g, point.point.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx.get());
    Bytes out(len);
    if (len == 0 ||
        EC_POINT_point2oct(g, point.point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), len, ctx.get()) != len) {
        return std::unexpected(E(K::Encoding, core::payload(take_openssl_errors())));
    }
    trace("Successfully encoded ec point in uncompressed binary representation.");
    return out;
}

// Wraps the uncompressed octets in an OCTET STRING. For P-256 the result is 67 bytes starting 04
// 41 04: tag, length 65, point marker. ec_public_key_from_der_point reads this form back.
std::expected<Bytes, EcPointToDerError> ec_point_to_der(const CurvePoint& point) {
    using E = EcPointToDerError;
    using K = EcPointToDerErrorKind;
    auto octets = ec_point_to_uncompressed_bytes(point);
    if (!octets) return std::unexpected(E(K::EcPointValueRetrieval, core::payload(std::move(octets.error()))));
    OctetStringPtr s(ASN1_OCTET_STRING_new());
    if (!s || ASN1_OCTET_STRING_set(s.get(), octets->data(), static_cast<int>(octets->size())) != 1) {
        return std::unexpected(E(K::OctetStringCreationFailed, core::payload(take_openssl_errors())));
    }
    const int der_len = i2d_ASN1_OCTET_STRING(s.get(), nullptr);
    if (der_len <= 0) return std::unexpected(E(K::DerEncodingFailed, core::payload(take_openssl_errors())));
    Bytes der(static_cast<std::size_t>(der_len));
    // i2d advances the pointer it is given past the written bytes, so it works on a copy.
    unsigned char* out = der.data();
    if (i2d_ASN1_OCTET_STRING(s.get(), &out) != der_len) {
        return std::unexpected(E(K::DerEncodingFailed, core::payload(take_openssl_errors())));
    }
    return der;
}

// Describes the key to OpenSSL by group name and octets. The name comes from point.curve and the
// octets from point.group, so the two must agree.
std::expected<PkeyPtr, EcPublicKeyVerifyError> ec_public_key_to_pkey(const CurvePoint& point) {
    using E = EcPublicKeyVerifyError;
    using K = EcPublicKeyVerifyErrorKind;
    auto octets = ec_point_to_uncompressed_bytes(point);
    if (!octets) return std::unexpected(E(K::PublicKeyCreation, core::payload(std::move(octets.error()))));
    // The string supplies the terminating NUL that a string_view does not promise. The builder
    // keeps pointers to name and octets rather than copies, so both must live until
    // OSSL_PARAM_BLD_to_param has run.
    const std::string name(group_name(point.curve));
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, name.c_str(), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, octets->data(), octets->size()) != 1) {
        return std::unexpected(E(K::PublicKeyCreation, core::payload(take_openssl_errors())));
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return std::unexpected(E(K::PublicKeyCreation, core::payload(take_openssl_errors())));
    }
    return PkeyPtr(raw);
}

// Goes by way of an EVP_PKEY because the check works on keys. PublicKeyCreation means that no key
// could be built from the point, PublicKeyVerification that the later check did not succeed.
std::expected<void, EcPublicKeyVerifyError> ec_public_key_check(const CurvePoint& point) {
    using E = EcPublicKeyVerifyError;
    using K = EcPublicKeyVerifyErrorKind;
    auto key = ec_public_key_to_pkey(point);
    if (!key) return std::unexpected(std::move(key.error()));
    trace("Successfully create EC public key object from key components.");
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
    if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) {
        return std::unexpected(E(K::PublicKeyVerification, core::payload(take_openssl_errors())));
    }
    trace("Successfully verified the EC public key object.");
    return {};
}

// Reverses ec_public_key_to_pkey: short name to NID to CurveId, then the public octets are decoded
// against a newly built group. A null key is reported like one whose group name cannot be read.
std::expected<CurvePoint, EcPointDecodeError> ec_point_from_pkey(const EVP_PKEY* key) {
    using E = EcPointDecodeError;
    using K = EcPointDecodeErrorKind;
    std::array<char, 64> name{};
    std::size_t name_len = 0;
    if (key == nullptr || EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name.data(), name.size(),
                                                         &name_len) != 1) {
        return std::unexpected(E(K::EcCurveToEcGroup,
                                 core::payload(EcGroupFromNidError(EcGroupFromNidErrorKind::InvalidNid,
                                                                   core::payload(core::Nid{NID_undef}, take_openssl_errors())))));
    }
    const int nid = OBJ_sn2nid(name.data());
    const auto curve = curve_from_number(static_cast<std::uint32_t>(nid));
    // An unknown name gives NID_undef, and a curve outside the CurveId list has a NID but no
    // CurveId. Ed25519 is listed but has no group to decode with.
    if (nid == NID_undef || !curve || *curve == CurveId::Ed25519) {
        return std::unexpected(E(K::EcCurveToEcGroup,
                                 core::payload(EcGroupFromNidError(EcGroupFromNidErrorKind::InvalidNid,
                                                                   core::payload(core::Nid{nid}, take_openssl_errors())))));
    }
    // The longest uncompressed point among these curves is P-521's, 1 + 2 * 66 = 133 bytes, so it
    // fits; a longer value makes the call fail rather than be cut.
    std::array<std::uint8_t, 160> pub{};
    std::size_t pub_len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &pub_len) != 1) {
        return std::unexpected(E(K::EcPointCreation, core::payload(take_openssl_errors())));
    }
    // A key can hand out its point in compressed form too, so the decoder that takes either form
    // is used.
    return decode_octets(*curve, std::span<const std::uint8_t>(pub.data(), pub_len));
}

// Coordinates count by value, not length: 05 and 00 05 are the same x. Infinity needs no test here
// as it does in decode_octets, because it has no affine coordinates.
std::expected<CurvePoint, EcPublicKeyFromPointError> ec_point_from_xy(CurveId curve, std::span<const std::uint8_t> x,
                                                                      std::span<const std::uint8_t> y) {
    using E = EcPublicKeyFromPointError;
    using K = EcPublicKeyFromPointErrorKind;
    auto group = ec_group_from_curve(curve);
    if (!group) return std::unexpected(E(K::EcCurveToEcGroup, core::payload(std::move(group.error()))));
    BnPtr bx(BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr));
    BnPtr by(BN_bin2bn(y.data(), static_cast<int>(y.size()), nullptr));
    // Receives the field prime, the bound for both coordinates below.
    BnPtr p(BN_new());
    if (!bx || !by || !p) return std::unexpected(E(K::BigNumCreation, core::payload(take_openssl_errors())));
    BnCtxPtr ctx(BN_CTX_new());
    EcPointPtr point(EC_POINT_new(group->get()));
    if (!ctx || !point || EC_GROUP_get_curve(group->get(), p.get(), nullptr, nullptr, ctx.get()) != 1) {
        return std::unexpected(E(K::EcPointCreation, core::payload(take_openssl_errors())));
    }
    // A coordinate outside the field would be reduced by OpenSSL into another point.
    if (BN_cmp(bx.get(), p.get()) >= 0 || BN_cmp(by.get(), p.get()) >= 0 ||
        EC_POINT_set_affine_coordinates(group->get(), point.get(), bx.get(), by.get(), ctx.get()) != 1 ||
        EC_POINT_is_on_curve(group->get(), point.get(), ctx.get()) != 1) {
        return std::unexpected(E(K::EcPublicKeyCreation, core::payload(take_openssl_errors())));
    }
    trace("Successfully created EcPoint.");
    return CurvePoint{curve, std::move(*group), std::move(point)};
}

std::expected<std::pair<Bytes, Bytes>, EcAffineCoordinatesError> ec_point_affine_coordinates(const CurvePoint& point) {
    using E = EcAffineCoordinatesError;
    using K = EcAffineCoordinatesErrorKind;
    BnPtr x(BN_new());
    BnPtr y(BN_new());
    if (!x || !y) return std::unexpected(E(K::BigNumCreation, core::payload(take_openssl_errors())));
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx) return std::unexpected(E(K::BigNumContextCreation, core::payload(take_openssl_errors())));
    if (EC_POINT_get_affine_coordinates(point.group.get(), point.point.get(), x.get(), y.get(), ctx.get()) != 1) {
        return std::unexpected(E(K::AffineCoordinatesRetrieval, core::payload(take_openssl_errors())));
    }
    // Padding to the prime length restores the leading zeros a BIGNUM drops: on P-256 an x with 31
    // significant bytes still comes out as 32, starting with 00.
    const std::size_t n = point.prime_length();
    Bytes bx(n);
    Bytes by(n);
    if (BN_bn2binpad(x.get(), bx.data(), static_cast<int>(n)) < 0 ||
        BN_bn2binpad(y.get(), by.data(), static_cast<int>(n)) < 0) {
        return std::unexpected(E(K::AffineCoordinatesRetrieval, core::payload(take_openssl_errors())));
    }
    trace("Successfully retrieved the ec point coordinates.");
    return std::pair{std::move(bx), std::move(by)};
}

std::expected<CurvePoint, core::InnerErrorBox> ec_point_from_affine_coordinates(CurveId curve,
                                                                               const EcPublicKeyInput& input) {
    if (const auto* c = std::get_if<EcCoordinates>(&input)) {
        auto point = ec_point_from_xy(curve, c->x, c->y);
        if (!point) return std::unexpected(core::InnerErrorBox(std::move(point.error())));
        return std::move(*point);
    }
    const Bytes& encoded = std::get<Bytes>(input);
    // Only InputNotDerEncoded falls back to bare octets. Input with the tag and a DER length of
    // the curve cannot be a bare point, whose lengths differ, so a parse failure there is final,
    // as is empty input.
    auto contents = ec_point_from_der(curve, encoded);
    // This views either the input or contents, so contents must outlive the decoding below.
    std::span<const std::uint8_t> octets = encoded;
    if (contents) {
        octets = *contents;
    } else if (contents.error().kind() != EcPointOctetStringErrorKind::InputNotDerEncoded) {
        return std::unexpected(core::InnerErrorBox(std::move(contents.error())));
    }
    // Takes compressed points as well, bare or from DER, unlike ec_public_key_from_der_point.
    auto point = decode_octets(curve, octets);
    if (!point) return std::unexpected(core::InnerErrorBox(std::move(point.error())));
    return std::move(*point);
}

// Decoding first means that DER is written only for a point of the curve, not for bytes that
// merely start with 0x04.
std::expected<Bytes, core::InnerErrorBox> uncompressed_point_to_der(CurveId curve, std::span<const std::uint8_t> point) {
    auto decoded = ec_point_from_uncompressed_bytes(curve, point);
    if (!decoded) return std::unexpected(core::InnerErrorBox(std::move(decoded.error())));
    auto der = ec_point_to_der(*decoded);
    if (!der) return std::unexpected(core::InnerErrorBox(std::move(der.error())));
    return std::move(*der);
}

std::expected<bool, core::InnerErrorBox> is_der_encoded_point(CurveId curve, std::span<const std::uint8_t> bytes) {
    const unsigned char* p = bytes.data();
    OctetStringPtr s(d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(bytes.size())));
    // Not being DER is an answer rather than a failure, so the queue is cleared to keep a later
    // call from reporting these errors as its own.
    if (!s || p != bytes.data() + bytes.size()) {
        ERR_clear_error();
        return false;
    }
    // A raw point can read as an OCTET STRING by chance (0x04 is that tag); only
    // contents that are a point of the curve count as DER.
    const std::span<const std::uint8_t> inner(ASN1_STRING_get0_data(s.get()),
                                              static_cast<std::size_t>(ASN1_STRING_length(s.get())));
    // For example, a bare 65-byte P-256 point whose x starts with 3F reads as a complete string of
    // 63 bytes. Those 63 bytes cannot be an uncompressed P-256 point, so the answer is false.
    auto decoded = ec_point_from_uncompressed_bytes(curve, inner);
    if (!decoded) {
        // Failures that come from the contents answer false. A missing context or group says
        // nothing about the bytes and is returned as an error.
        switch (decoded.error().kind()) {
            case EcPointFromUncompressedErrorKind::EmptyEcPointValue:
            case EcPointFromUncompressedErrorKind::InputNotUncompressedEcPoint:
            case EcPointFromUncompressedErrorKind::EcPointCreation: ERR_clear_error(); return false;
            default: return std::unexpected(core::InnerErrorBox(std::move(decoded.error())));
        }
    }
    return true;
}

std::expected<std::optional<Bytes>, core::InnerErrorBox> ed25519_raw_key_to_der(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::unexpected(core::InnerErrorBox(Ed25519KeyError(Ed25519KeyErrorKind::InputDataIsEmpty)));
    // An empty optional tells the caller that the input has another form, such as the 44-byte DER,
    // and that nothing was converted.
    if (bytes.size() != 32) {
        trace("Key data does not represent an unencoded Ed25519 Key.");
        return std::optional<Bytes>{};
    }
    auto key = ed25519_pkey_from_raw(Ed25519KeyKind::Public, bytes);
    if (!key) return std::unexpected(core::InnerErrorBox(std::move(key.error())));
    auto der = ed25519_pkey_to_der(Ed25519KeyKind::Public, std::move(*key));
    if (!der) return std::unexpected(core::InnerErrorBox(std::move(der.error())));
    // The slice is a view into der, so the bytes are copied before der goes away.
    const auto spki = der->as_slice();
    return std::optional<Bytes>(Bytes(spki.begin(), spki.end()));
}

}  // namespace velmora::encoding
