#pragma once
// Verifying an ECDSA signature inside the provider with OpenSSL, against the public key
// made from the key's curve and EC point attribute: where the HSMs do not verify.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "encoding/ec_curve.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kEcdsaLocalVerifyLogTarget =
    "velmora_provider::ark1::session::ecdsa::verify::common";

// What a verification needs of the key: its EC point attribute (a DER OCTET STRING) and curve.
struct VerifyAttributes {
    std::vector<std::uint8_t> ec_point;
    encoding::CurveId curve;
};

// The digest as given, never hashed again; `r` and `s` big-endian. Completes at once.
[[nodiscard]] std::expected<void, session::EcdsaVerifyError> ecdsa_verify_with_openssl(
    std::span<const std::uint8_t> digest, std::span<const std::uint8_t> r, std::span<const std::uint8_t> s,
    std::span<const std::uint8_t> ec_point_der, encoding::CurveId curve);

}  // namespace velmora::session
