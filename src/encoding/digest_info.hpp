#pragma once
// The PKCS#1 v1.5 DigestInfo that wraps a hash before the HSM's RSA PKCS#1 signature
// mechanism signs it: SEQUENCE { AlgorithmIdentifier { digest OID, NULL }, OCTET
// STRING digest }.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "encoding/ec_curve.hpp"
#include "encoding/encoding_errors.hpp"

namespace velmora::encoding {

// The mechanism's digest, in this order.
enum class DigestSelector : std::uint8_t { Sha1, Sha224, Sha256, Sha384, Sha512 };

[[nodiscard]] std::string_view name_of(DigestSelector d) noexcept;
[[nodiscard]] int digest_nid(DigestSelector d) noexcept;
[[nodiscard]] std::size_t digest_length(DigestSelector d) noexcept;

// The DigestInfo of any digest bytes; their length is the caller's to police.
[[nodiscard]] std::expected<Bytes, X509SignatureError> encode_pkcs1_v15_digest_info(std::span<const std::uint8_t> digest,
                                                                                   DigestSelector selector);

// The DigestInfo to sign with a key whose modulus is `modulus_length` bytes: the digest
// must be as long as the named digest's, and the DigestInfo must leave the 11 bytes
// of padding room in the modulus.
[[nodiscard]] std::expected<Bytes, Pkcs1DigestInfoError> pkcs1_v15_digest_info_for_key(std::span<const std::uint8_t> digest,
                                                                                     DigestSelector selector,
                                                                                     std::size_t modulus_length);

}  // namespace velmora::encoding
