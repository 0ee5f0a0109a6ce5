#pragma once
// What the user and quorum flows need of RSA keys held by people: the modulus and public
// exponent of a PEM public key, and the fixed-size hash and signature of a signed token
// (SHA-256 and RSA-2048 sizes).

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "encoding/ec_curve.hpp"
#include "encoding/encoding_errors.hpp"

namespace velmora::encoding {

// Both big-endian without leading zero bytes.
struct RsaPublicKeyComponents {
    Bytes modulus;
    Bytes public_exponent;
};

// From a "PUBLIC KEY" PEM block (SubjectPublicKeyInfo) holding an RSA key; the PKCS#1
// "RSA PUBLIC KEY" form is not read.
[[nodiscard]] std::expected<RsaPublicKeyComponents, RsaPublicKeyComponentsError> rsa_public_key_components(
    std::string_view pem);

inline constexpr std::size_t kTokenHashLength = 32;
inline constexpr std::size_t kTokenSignatureLength = 256;
using TokenHash = std::array<std::uint8_t, kTokenHashLength>;
using TokenSignature = std::array<std::uint8_t, kTokenSignatureLength>;

[[nodiscard]] std::expected<TokenHash, InvalidHashLength> token_hash_from_bytes(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<TokenSignature, InvalidSignatureLength> token_signature_from_bytes(
    std::span<const std::uint8_t> bytes);

}  // namespace velmora::encoding
