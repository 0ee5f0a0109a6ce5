#pragma once
// Keys the import commands carry in raw forms: an RSA key as its modulus (with the
// private exponent, for a key without its CRT components) and the public exponent of the
// template; an EC public key as its point on the template's curve, an Ed25519 one as its
// 32 raw bytes. Null when the parts make no key.

#include <cstdint>
#include <memory>
#include <span>

#include <openssl/evp.h>

namespace velmora::sim {

[[nodiscard]] std::shared_ptr<EVP_PKEY> rsa_key_from_parts(std::span<const std::uint8_t> n, std::uint64_t e,
                                                           std::span<const std::uint8_t> d);
[[nodiscard]] std::shared_ptr<EVP_PKEY> ec_public_key_from_point(int nid, std::span<const std::uint8_t> point);

}  // namespace velmora::sim
