#pragma once
// The named EC curves the HSM knows: their EC parameters (the DER object identifier of
// the curve), OpenSSL NIDs and prime lengths, and what OpenSSL needs of a curve (its
// group and its prime).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "encoding/encoding_errors.hpp"
#include "encoding/openssl_handles.hpp"

namespace velmora::encoding {

using Bytes = std::vector<std::uint8_t>;

// In this order, which every per-curve table follows; the first six are Weierstrass
// curves.
enum class CurveId : std::uint8_t { Prime192v1, Prime256v1, Secp256k1, Secp224r1, Secp384r1, Secp521r1, Ed25519 };
inline constexpr std::size_t kCurveCount = 7;

[[nodiscard]] std::string_view name_of(CurveId c) noexcept;
// The OpenSSL NID the HSM uses as the curve's number (409, 415, 714, 713, 715, 716, 1087).
[[nodiscard]] std::uint32_t curve_number(CurveId c) noexcept;
[[nodiscard]] std::optional<CurveId> curve_from_number(std::uint32_t nid) noexcept;
// DER of the curve's object identifier (the EcParams value).
[[nodiscard]] std::span<const std::uint8_t> curve_oid_der(CurveId c) noexcept;
// Bytes of one field element: an affine coordinate, an ECDSA half (for Ed25519 the key
// and signature-half length, 32).
[[nodiscard]] std::uint16_t prime_length(CurveId c) noexcept;

// The curve whose DER object identifier is exactly `ec_params`: nothing more, nothing
// less, no other encoding of it.
[[nodiscard]] std::expected<CurveId, CurveConversionError> ec_curve_from_oid_der(std::span<const std::uint8_t> ec_params);
// As above, but an unknown curve is logged at error level and gives nothing.
[[nodiscard]] std::optional<CurveId> ec_curve_from_ec_params(std::span<const std::uint8_t> ec_params);

// The curve's group; Ed25519 has none (InvalidNid).
[[nodiscard]] std::expected<EcGroupPtr, EcGroupFromNidError> ec_group_from_curve(CurveId curve);
// The curve prime p, big-endian without leading zero bytes (66 bytes for P-521).
[[nodiscard]] std::expected<Bytes, EcPrimeError> ec_curve_prime(CurveId curve);

}  // namespace velmora::encoding
