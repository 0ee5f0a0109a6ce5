#pragma once
// EC points and public keys in the forms callers meet them: the HSM's EcPoint attribute
// (a DER OCTET STRING around the uncompressed point), bare uncompressed or compressed
// octets, affine coordinates, and OpenSSL points and keys. Every decoded point is a
// point of its curve; a point that is not is refused.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "core/inner_error.hpp"
#include "encoding/ec_curve.hpp"

namespace velmora::encoding {

// A point with the group it belongs to and its curve.
struct CurvePoint {
    CurveId curve{};
    EcGroupPtr group;
    EcPointPtr point;

    [[nodiscard]] std::uint16_t prime_length() const noexcept { return encoding::prime_length(curve); }
};

// Lengths of a point of the curve: uncompressed (0x04, x, y), its DER OCTET STRING,
// compressed (0x02 or 0x03, x), and its DER. For Ed25519 the raw key and its DER
// SubjectPublicKeyInfo.
struct PointLengths {
    std::size_t uncompressed;
    std::size_t der_uncompressed;
    std::size_t compressed;
    std::size_t der_compressed;
};
[[nodiscard]] PointLengths point_lengths(CurveId curve) noexcept;

// The contents of a DER OCTET STRING holding a point of the curve: its length must be
// one of the curve's DER lengths and the string must use all of it.
[[nodiscard]] std::expected<Bytes, EcPointOctetStringError> ec_point_from_der(CurveId curve,
                                                                             std::span<const std::uint8_t> der);
[[nodiscard]] std::expected<CurvePoint, EcPointFromUncompressedError> ec_point_from_uncompressed_bytes(
    CurveId curve, std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<CurvePoint, EcPointFromCompressedError> ec_point_from_compressed_bytes(
    CurveId curve, std::span<const std::uint8_t> bytes);
// The EcPoint attribute form: DER around an uncompressed point.
[[nodiscard]] std::expected<CurvePoint, EcPointFromDerError> ec_public_key_from_der_point(
    CurveId curve, std::span<const std::uint8_t> der);

[[nodiscard]] std::expected<Bytes, EcPointEncodeError> ec_point_to_uncompressed_bytes(const CurvePoint& point);
[[nodiscard]] std::expected<Bytes, EcPointToDerError> ec_point_to_der(const CurvePoint& point);
// Whether the point and its group make a valid public key (OpenSSL's full check).
[[nodiscard]] std::expected<void, EcPublicKeyVerifyError> ec_public_key_check(const CurvePoint& point);

// From big-endian affine coordinates; coordinates outside the field or off the curve
// are refused.
[[nodiscard]] std::expected<CurvePoint, EcPublicKeyFromPointError> ec_point_from_xy(CurveId curve,
                                                                                    std::span<const std::uint8_t> x,
                                                                                    std::span<const std::uint8_t> y);
// x and y, each exactly the prime length.
[[nodiscard]] std::expected<std::pair<Bytes, Bytes>, EcAffineCoordinatesError> ec_point_affine_coordinates(
    const CurvePoint& point);

// A point as DER or bare octets (Encoded), or as coordinates.
struct EcCoordinates {
    Bytes x;
    Bytes y;
};
using EcPublicKeyInput = std::variant<Bytes, EcCoordinates>;
// Encoded: DER when it reads as the curve's DER point, else bare octets (uncompressed
// or compressed).
[[nodiscard]] std::expected<CurvePoint, core::InnerErrorBox> ec_point_from_affine_coordinates(
    CurveId curve, const EcPublicKeyInput& input);

// The point as an OpenSSL public key of its named curve, and back.
[[nodiscard]] std::expected<PkeyPtr, EcPublicKeyVerifyError> ec_public_key_to_pkey(const CurvePoint& point);
[[nodiscard]] std::expected<CurvePoint, EcPointDecodeError> ec_point_from_pkey(const EVP_PKEY* key);

// A raw uncompressed point (0x04, X, Y) of a Weierstrass curve as a DER OCTET STRING.
[[nodiscard]] std::expected<Bytes, core::InnerErrorBox> uncompressed_point_to_der(CurveId curve,
                                                                                   std::span<const std::uint8_t> point);

// Whether `bytes` are a DER OCTET STRING around an uncompressed point of the curve:
// true, false when they are not DER at all (or hold no point of the curve), or the
// OpenSSL failure.
[[nodiscard]] std::expected<bool, core::InnerErrorBox> is_der_encoded_point(CurveId curve,
                                                                            std::span<const std::uint8_t> bytes);

// A raw 32-byte Ed25519 public key as its DER SubjectPublicKeyInfo. Nothing when the
// bytes are not a raw key (any length but 32 and 0); empty bytes, a key that is no
// point of the curve and OpenSSL failures are errors.
[[nodiscard]] std::expected<std::optional<Bytes>, core::InnerErrorBox> ed25519_raw_key_to_der(
    std::span<const std::uint8_t> bytes);

}  // namespace velmora::encoding
