#pragma once
// The EC curves the HSM knows (their OpenSSL NIDs and DER object identifiers) and the
// point conversions that reading and writing key attributes need: raw uncompressed
// points to their DER OCTET STRING, checking that bytes already are one, and raw
// Ed25519 public keys to their DER form.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/inner_error.hpp"

namespace velmora::codec {

using Bytes = std::vector<std::uint8_t>;

// In this order; the first six are Weierstrass curves.
enum class CurveId : std::uint8_t { Prime192v1, Prime256v1, Secp256k1, Secp224r1, Secp384r1, Secp521r1, Ed25519 };

[[nodiscard]] std::string_view name_of(CurveId c) noexcept;
// The OpenSSL NID the HSM uses as the curve's number (409, 415, 714, 713, 715, 716, 1087).
[[nodiscard]] std::uint32_t curve_number(CurveId c) noexcept;
[[nodiscard]] std::optional<CurveId> curve_from_number(std::uint32_t nid) noexcept;
// DER of the curve's object identifier (the EcParams value).
[[nodiscard]] std::span<const std::uint8_t> curve_oid_der(CurveId c) noexcept;
// The curve whose DER object identifier is exactly `ec_params`; otherwise logs
// "Ec parameter attribute conversion to Curve Id failed. Ec parameter: {}" and gives nothing.
[[nodiscard]] std::optional<CurveId> ec_curve_from_ec_params(std::span<const std::uint8_t> ec_params);

// A raw uncompressed point (0x04, X, Y) of a Weierstrass curve as a DER OCTET STRING.
[[nodiscard]] std::expected<Bytes, core::InnerErrorBox> uncompressed_point_to_der(CurveId curve,
                                                                                   std::span<const std::uint8_t> point);

// Whether `bytes` are a DER OCTET STRING around an uncompressed point of the curve:
// true, false when they are not DER at all (or hold no point of the curve), or the
// OpenSSL failure.
[[nodiscard]] std::expected<bool, core::InnerErrorBox> is_der_encoded_point(CurveId curve,
                                                                            std::span<const std::uint8_t> bytes);

// A raw 32-byte Ed25519 public key as its DER SubjectPublicKeyInfo. Nothing when the
// bytes are not a raw key (any length but 32 and 0); empty bytes and OpenSSL failures
// are errors.
[[nodiscard]] std::expected<std::optional<Bytes>, core::InnerErrorBox> ed25519_raw_key_to_der(
    std::span<const std::uint8_t> bytes);

}  // namespace velmora::codec
