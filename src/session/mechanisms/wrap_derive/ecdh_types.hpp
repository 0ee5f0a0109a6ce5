#pragma once
// What an ECDH operation is given and what the point multiplication gives back.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/value_types.hpp"
#include "encoding/ec_point.hpp"
#include "secret_alloc/secret_vec.hpp"

namespace velmora::session {

// The peer's public key: SEC1 octets (compressed or uncompressed, optionally inside a DER
// OCTET STRING), or affine x and y.
using PeerPoint = encoding::EcPublicKeyInput;

// The derivation function: the HSM's X9.63 KDF, a digest of the secret on the host, or
// none (the x-coordinate itself).
struct X963Kdf {
    core::DigestMechanism digest;
};
struct DigestKdf {
    core::DigestMechanism digest;
};
struct NoKdf {};
using EcdhKdf = std::variant<X963Kdf, DigestKdf, NoKdf>;

struct EcdhDeriveParams {
    PeerPoint peer_point;
    // X9.63's SharedInfo, or the bytes appended to the secret on the host; absent and
    // empty are the same.
    std::optional<std::vector<std::uint8_t>> shared_data;
    EcdhKdf kdf;
};

// The product point's affine coordinates, each as long as the curve's coordinate.
struct PointProduct {
    secret_alloc::SecretVec x;
    secret_alloc::SecretVec y;
};

}  // namespace velmora::session
