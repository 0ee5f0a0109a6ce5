#pragma once
// The ECDSA commands: sign and verify with a key held on the HSM, their key-usability
// probes, and the signature as the HSM returns it with its raw (r || s), parts and DER
// forms. The prime length P is the byte length of the curve's prime (32 for P-256,
// 48 for P-384, 66 for P-521); sign answers carry 2 x P first, then the two halves.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "codec/command_errors.hpp"
#include "codec/host_encoding_errors.hpp"
#include "codec/mechanism_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/marshaling_error.hpp"
#include "marshaling/packet.hpp"

namespace velmora::codec {

inline constexpr std::string_view kEcdsaLogTarget = "velmora_codec::ecdsa";

using EcdsaSignRequestError = codec::CreateEcdsaSignRequestError;
using EcdsaVerifyRequestError = codec::CreateEcdsaVerifyRequestError;
using EcdsaVerifyInitError = codec::EcVerifyInitResponseError;

VELMORA_CATALOG_ERROR(Ark1EcdsaSignatureError, RTooShort /* r length, expected */, STooShort /* s length, expected */,
                      RLengthDiffersFromS /* r length, s length */);
VELMORA_CATALOG_ERROR(EcdsaSignInitError, PayloadProcessing /* inner */, FirmwareError /* firmware */,
                      UnexpectedSignSuccess, OddDoublePrimeLength /* double prime length */);

// An ECDSA signature as the HSM returned it: r and s are meaningful in their first
// `prime_length` bytes. Its debug form never shows r or s.
class Ark1EcdsaSignature {
public:
    // Both halves must be as long, and at least `prime_length` bytes.
    [[nodiscard]] static std::expected<Ark1EcdsaSignature, Ark1EcdsaSignatureError> create(marshaling::Bytes r,
                                                                                          marshaling::Bytes s,
                                                                                          std::uint16_t prime_length);

    [[nodiscard]] std::uint16_t prime_length() const noexcept { return prime_length_; }
    [[nodiscard]] const marshaling::Bytes& r() const noexcept { return r_; }
    [[nodiscard]] const marshaling::Bytes& s() const noexcept { return s_; }
    // "Ark1EcdsaSignature { prime_length: 32 }"
    [[nodiscard]] std::string debug() const;

private:
    friend marshaling::Bytes ecdsa_signature_into_raw(Ark1EcdsaSignature signature);
    Ark1EcdsaSignature(marshaling::Bytes r, marshaling::Bytes s, std::uint16_t p)
        : r_(std::move(r)), s_(std::move(s)), prime_length_(p) {}
    marshaling::Bytes r_;
    marshaling::Bytes s_;
    std::uint16_t prime_length_ = 0;
};

// r and s, each cut to the prime length, one after the other (exactly 2 x P bytes).
[[nodiscard]] marshaling::Bytes ecdsa_signature_into_raw(Ark1EcdsaSignature signature);
// The two halves, each cut to the prime length.
[[nodiscard]] std::pair<marshaling::Bytes, marshaling::Bytes> ecdsa_signature_into_parts(Ark1EcdsaSignature signature);
// The whole halves as unsigned integers in an ECDSA-Sig-Value, DER encoded.
[[nodiscard]] std::expected<marshaling::Bytes, EcdsaSignatureDerError> ecdsa_signature_into_der(
    Ark1EcdsaSignature signature);

// Sign: `data` is the digest (0, 16, 20, 28, 32, 48 or 64 bytes; others give
// DataBufferLengthInvalid), 65536 bytes or more DataBufferTooLarge.
[[nodiscard]] std::expected<marshaling::HsmRequest, EcdsaSignRequestError> create_ecdsa_sign_request(
    std::uint32_t session_handle, std::uint64_t key_handle, std::span<const std::uint8_t> data,
    std::uint16_t prime_length);
// Verify on the HSM; its answer is read with process_status_response.
[[nodiscard]] std::expected<marshaling::HsmRequest, EcdsaVerifyRequestError> create_ecdsa_verify_request(
    std::uint32_t session_handle, std::uint64_t key_handle, marshaling::Bytes data, marshaling::Bytes r,
    marshaling::Bytes s, std::uint16_t prime_length);
// Probes: the command with prime length 0 and nothing else.
[[nodiscard]] std::expected<marshaling::HsmRequest, marshaling::FfiApiCallError> create_ecdsa_sign_init_request(
    std::uint32_t session_handle, std::uint64_t key_handle);
[[nodiscard]] std::expected<marshaling::HsmRequest, marshaling::FfiApiCallError> create_ecdsa_verify_init_request(
    std::uint32_t session_handle, std::uint64_t key_handle);

// The signature of a sign answer. `prime_length` is the key's (the value the request
// was built with): an answer for another curve, with no signature at all, or with
// halves longer than their padded length is refused as UnexpectedFailure rather than
// read as a signature.
[[nodiscard]] std::expected<Ark1EcdsaSignature, EcdsaSignResponseError> process_ecdsa_sign_response(
    marshaling::HsmResponse response, std::uint16_t prime_length);

// The sign probe: InvalidLength means the key can sign, and carries 2 x P; the result
// is P. InvalidInputData becomes KeySize.
[[nodiscard]] std::expected<std::uint16_t, EcdsaSignInitError> process_ecdsa_sign_init_response(
    marshaling::HsmResponse response);
// The verify probe: status 291 (key operation sanity OK) or InvalidLength mean usable.
[[nodiscard]] std::expected<void, EcdsaVerifyInitError> process_ecdsa_verify_init_response(
    marshaling::HsmResponse response);

}  // namespace velmora::codec
