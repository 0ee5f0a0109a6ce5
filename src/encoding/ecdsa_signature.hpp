#pragma once
// ECDSA signatures between the raw form the HSM and the key storage caller use (r || s,
// each half one prime length of the curve, big-endian) and the DER ECDSA-Sig-Value
// OpenSSL and standard callers use; and the normalisation of a caller's signature into
// two checked halves before a verification.

#include <climits>
#include <cstdint>
#include <expected>
#include <span>

#include "encoding/ec_curve.hpp"
#include "encoding/encoding_errors.hpp"

namespace velmora::encoding {

// The form a caller's signature is known to take; Unknown tries DER first.
enum class SignatureForm : std::uint8_t { Unknown, Raw, Der };

struct SignatureHalves {
    Bytes r;
    Bytes s;
};

// Two halves of exactly the prime length, each above zero and below the curve order.
// DER counts only when it is the canonical encoding and fills the whole input; raw
// only when it is exactly twice the prime length.
[[nodiscard]] std::expected<SignatureHalves, DecodedSignatureError> ecdsa_signature_to_padded_raw(
    std::span<const std::uint8_t> signature, CurveId curve, SignatureForm form = SignatureForm::Unknown);

// The DER ECDSA-Sig-Value of two big-endian halves (leading zero bytes do not matter).
[[nodiscard]] std::expected<Bytes, EcdsaSignatureDerError> ecdsa_signature_raw_to_der(std::span<const std::uint8_t> r,
                                                                                    std::span<const std::uint8_t> s);

}  // namespace velmora::encoding
