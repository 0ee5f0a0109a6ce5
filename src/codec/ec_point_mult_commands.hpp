#pragma once
// EC point multiplication: the HSM multiplies a point by an EC private key it holds and
// answers the resulting point (ECDH without a key derivation function).

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include "codec/command_errors.hpp"
#include "encoding/ec_curve.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"
#include "secret_alloc/secret_vec.hpp"

namespace velmora::codec {

using encoding::CurveId;

inline constexpr std::string_view kEcPointMultLogTarget = "velmora_codec::ec_point_mult";

using EcPointMultRequestError = codec::CreateEcPointMultiplicationRequestError;
// Firmware, or PayloadProcessing with the text of a malformed answer.
using EcPointMultResponseError = codec::EcPointMultiplicationResponseError;

// The curve identifier the command carries: Prime192v1 0, Prime256v1 2, Secp256k1 34,
// Secp224r1 1, Secp384r1 3, Secp521r1 4, Ed25519 258.
[[nodiscard]] std::uint32_t vendor_curve_id(CurveId curve) noexcept;

// `pair` travels as the first two inputs (the second may be empty only for x-only
// curves), `single` after the key handle; each must be one coordinate long, which the
// vendor builder checks.
[[nodiscard]] std::expected<marshaling::HsmRequest, EcPointMultRequestError> create_ec_point_mult_request(
    std::uint32_t session_handle, std::uint64_t key_handle, CurveId curve, marshaling::Bytes single,
    std::pair<marshaling::Bytes, marshaling::Bytes> pair);

// The first and the second half of the payload. An empty or odd-length answer is
// refused: an empty point is no result.
[[nodiscard]] std::expected<std::pair<marshaling::Bytes, marshaling::Bytes>, EcPointMultResponseError>
process_ec_point_mult_response(marshaling::HsmResponse response);
// The same for an answer that stays in secret memory: the product point is a shared
// secret.
[[nodiscard]] std::expected<std::pair<secret_alloc::SecretVec, secret_alloc::SecretVec>, EcPointMultResponseError>
process_ec_point_mult_secret_response(marshaling::SecretHsmResponse response);

}  // namespace velmora::codec
