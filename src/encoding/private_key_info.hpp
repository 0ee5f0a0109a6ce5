#pragma once
// Private keys as DER PKCS#8 PrivateKeyInfo for key import (RSA and EC from their
// components, Ed25519 from its seed), and Ed25519 keys between their raw 32 bytes, DER
// and OpenSSL keys. Malformed Ed25519 keys, and public keys that are no point of the
// curve, are refused.

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "encoding/ec_curve.hpp"
#include "encoding/encoding_errors.hpp"
#include "encoding/openssl_handles.hpp"
#include "secret_alloc/secret_vec.hpp"

namespace velmora::encoding {

// Which DER form an Ed25519 key takes: PrivateKeyInfo or SubjectPublicKeyInfo.
enum class Ed25519KeyKind : std::uint8_t { Private, Public };

// The key's PrivateKeyInfo (RSA of two primes, EC on a named curve, Ed25519), as OpenSSL
// writes it, written into secret storage.
[[nodiscard]] std::expected<secret_alloc::SecretVec, PkeyDerEncodeError> pkey_private_key_to_der(const EVP_PKEY* key);

// Big-endian components of an RSA private key.
struct RsaPrivateComponents {
    std::span<const std::uint8_t> n, e, d, p, q, dmp1, dmq1, iqmp;
};
// Refuses components that make no key (OpenSSL's pairwise check): InconsistentComponents.
[[nodiscard]] std::expected<secret_alloc::SecretVec, RsaPrivateKeyDerError> rsa_private_key_to_pkcs8(
    const RsaPrivateComponents& key);
// Whether d is a private exponent of (n, e) when the primes are not known: a round trip
// of small messages; InconsistentComponents when it fails or the numbers are out of shape.
[[nodiscard]] std::expected<void, RsaPrivateKeyDerError> rsa_private_exponent_check(std::span<const std::uint8_t> n,
                                                                                  std::span<const std::uint8_t> e,
                                                                                  std::span<const std::uint8_t> d);

// An EC key pair of the named curve from its private value d (public point d x G),
// checked by OpenSSL.
[[nodiscard]] std::expected<PkeyPtr, EcPrivateKeyImportError> ec_private_key_from_components(
    CurveId curve, std::span<const std::uint8_t> d);
// Its PrivateKeyInfo, naming the curve by its object identifier.
[[nodiscard]] std::expected<secret_alloc::SecretVec, EcPrivateKeyDerError> ec_private_key_to_pkcs8(PkeyPtr key);

[[nodiscard]] std::expected<PkeyPtr, Ed25519KeyError> ed25519_pkey_from_raw(Ed25519KeyKind kind,
                                                                           std::span<const std::uint8_t> bytes);
// Public: a 44-byte SubjectPublicKeyInfo. Private: a 48-byte PrivateKeyInfo, or a
// OneAsymmetricKey with the public key attached, which must be the key's own.
[[nodiscard]] std::expected<PkeyPtr, Ed25519KeyError> ed25519_pkey_from_der(Ed25519KeyKind kind,
                                                                           std::span<const std::uint8_t> bytes);
// Secret storage for both forms: the private one is the key.
[[nodiscard]] std::expected<secret_alloc::SecretVec, PkeyEncodeError> ed25519_pkey_to_der(Ed25519KeyKind kind, PkeyPtr key);
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, Ed25519PointExtractionError> ed25519_raw_public_key(
    Ed25519KeyKind kind, PkeyPtr key);

}  // namespace velmora::encoding
