#pragma once
// The EdDSA (Ed25519) commands: sign and verify with a key held on the HSM, their
// key-usability probes, and the signature as the HSM returns it. The variant is 0 for
// pure Ed25519 (message up to 16000 bytes) and 1 for Ed25519ph (a 64-byte SHA-512
// digest); the prime length is 32.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "codec/command_errors.hpp"
#include "codec/mechanism_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/marshaling_error.hpp"
#include "marshaling/packet.hpp"

namespace velmora::codec {

inline constexpr std::string_view kEddsaLogTarget = "velmora_codec::eddsa";
inline constexpr std::uint32_t kEddsaVariantPure = 0;
inline constexpr std::uint32_t kEddsaVariantPrehash = 1;

using EddsaSignRequestError = codec::CreateEddsaSignRequestError;
VELMORA_CATALOG_ERROR(EddsaVerifyRequestError, DataBufferTooLarge /* length */, DataBufferLengthInvalid,
                      SignatureLengthTooLarge /* length */, Internal /* inner */);
using CreateEddsaVerifyRequestError = EddsaVerifyRequestError;
using EddsaVerifyInitError = codec::EddsaVerifyInitResponseError;
VELMORA_CATALOG_ERROR(Ark1EddsaSignatureError, HalfTooShort /* half length, expected */, OddLength);
VELMORA_CATALOG_ERROR(EddsaSignInitError, PayloadProcessing /* inner */, FirmwareError /* firmware */,
                      UnexpectedSignSuccess, OddDoublePrimeLength /* double prime length */);

// An EdDSA signature as the HSM returned it; the halves are kept whole. Its debug form
// never shows r or s.
class Ark1EddsaSignature {
public:
    [[nodiscard]] std::uint16_t prime_length() const noexcept { return prime_length_; }
    [[nodiscard]] const marshaling::Bytes& r() const noexcept { return r_; }
    [[nodiscard]] const marshaling::Bytes& s() const noexcept { return s_; }
    // "Ark1EddsaSignature { prime_length: 32 }"
    [[nodiscard]] std::string debug() const;

private:
    friend std::expected<Ark1EddsaSignature, Ark1EddsaSignatureError> new_eddsa_signature(std::uint16_t,
                                                                                         marshaling::Bytes);
    Ark1EddsaSignature(marshaling::Bytes r, marshaling::Bytes s, std::uint16_t p)
        : r_(std::move(r)), s_(std::move(s)), prime_length_(p) {}
    marshaling::Bytes r_;
    marshaling::Bytes s_;
    std::uint16_t prime_length_ = 0;
};

// Splits the signature area into two equal halves of at least the prime length.
[[nodiscard]] std::expected<Ark1EddsaSignature, Ark1EddsaSignatureError> new_eddsa_signature(
    std::uint16_t prime_length, marshaling::Bytes signature_area);
// r and s, each cut to the prime length, one after the other.
[[nodiscard]] marshaling::Bytes eddsa_signature_into_raw(Ark1EddsaSignature signature);

[[nodiscard]] std::expected<marshaling::HsmRequest, EddsaSignRequestError> create_eddsa_sign_request(
    std::uint32_t session_handle, std::uint64_t key_handle, marshaling::Bytes data, std::uint16_t prime_length,
    std::uint32_t variant);
// The halves must each be the prime length rounded up to 8 (or, with an empty second
// half, the first twice that); the vendor builder refuses others.
[[nodiscard]] std::expected<marshaling::HsmRequest, EddsaVerifyRequestError> create_eddsa_verify_request(
    std::uint32_t session_handle, std::uint64_t key_handle, marshaling::Bytes data, marshaling::Bytes first_half,
    marshaling::Bytes second_half, std::uint16_t prime_length, std::uint32_t variant);
[[nodiscard]] std::expected<marshaling::HsmRequest, marshaling::FfiApiCallError> create_eddsa_sign_init_request(
    std::uint32_t session_handle, std::uint64_t key_handle, std::uint32_t variant);
[[nodiscard]] std::expected<marshaling::HsmRequest, marshaling::FfiApiCallError> create_eddsa_verify_init_request(
    std::uint32_t session_handle, std::uint64_t key_handle, std::uint32_t variant);

// The signature of a sign answer; an answer without a signature (prime length 0) is
// refused as UnexpectedFailure.
[[nodiscard]] std::expected<Ark1EddsaSignature, EddsaSignResponseError> process_eddsa_sign_response(
    marshaling::HsmResponse response);
// EdDSA and ML-DSA verify: the mapped status; the payload is dropped.
[[nodiscard]] std::expected<void, core::FirmwareError> process_signature_verify_response(
    marshaling::HsmResponse response);
// The probes as for ECDSA, but InvalidInputData becomes KeyNotPermitted.
[[nodiscard]] std::expected<std::uint16_t, EddsaSignInitError> process_eddsa_sign_init_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<void, EddsaVerifyInitError> process_eddsa_verify_init_response(
    marshaling::HsmResponse response);

}  // namespace velmora::codec
