/*
 * Builds the ECDSA sign and verify commands with their key probes, and turns the HSM's answers
 * into signatures or into a verdict on the key. A sign answer is checked for status, prime length
 * and layout, and leaves as an Ark1EcdsaSignature whose halves are exactly the prime length. The
 * converters then consume that signature to give its raw, split or DER form. Commands are laid out
 * by the marshaling builder; the sign and verify makers translate chosen return codes into errors
 * of their own and wrap the rest as Internal. The probes use the same builders without data, and a
 * refusal for length is their good answer.
 */
#include "codec/ecdsa_commands.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "codec/asym_support.hpp"
#include "codec/ec_probe_answers.hpp"
#include "core/error_payload.hpp"
#include "core/return_codes.hpp"
#include "encoding/ecdsa_signature.hpp"
#include "marshaling/requests/asym_fields.hpp"
#include "marshaling/requests/ecdsa_requests.hpp"

namespace velmora::codec {

using asym::LogLevel;
using marshaling::AssembledRequest;
using marshaling::Bytes;
using marshaling::HsmRequest;
using marshaling::HsmResponse;
using platform::log;
namespace ma = marshaling::asym;

namespace {

namespace ark1_ecdsa_signature {
using Kind = Ark1EcdsaSignatureErrorKind;
// The placeholders take the numbers that create() passes to asym::numbered, in that order: the
// length found, then the length it was compared with.
constexpr core::Row kRows[] = {
    VELMORA_ROW(RTooShort, "Length of first signature (r) {} is smaller than expected {}", Yes, No),
    VELMORA_ROW(STooShort, "Length of second signature (s) {} is smaller than expected {}", Yes, No),
    VELMORA_ROW(RLengthDiffersFromS,
                "Length of first signature (r) {} is different from length of second signature (s) {}", Yes, No),
};
// A table that fails the order check stops the build, so a new error kind and its row have to be
// added together.
static_assert(core::rows_in_order(kRows));
}  // namespace ark1_ecdsa_signature

namespace ecdsa_sign_init {
using Kind = EcdsaSignInitErrorKind;
// ec_sign_probe_answer raises exactly these four kinds by name, so none can be renamed or dropped
// without changing that template. The first two print only the error they carry.
constexpr core::Row kRows[] = {
    VELMORA_ROW(PayloadProcessing, "{}", Payload, Payload),
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
    VELMORA_ROW(UnexpectedSignSuccess, "Unexpected success received for ECDSA sign init", Yes, No),
    VELMORA_ROW(OddDoublePrimeLength, "HSM returned double prime length {} that cannot be divided by 2", Yes, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace ecdsa_sign_init


// Used when the HSM reported success but the content of its answer cannot be taken as a signature.
EcdsaSignResponseError ecdsa_sign_failure(std::string text) {
    return asym::texted<EcdsaSignResponseError>(EcdsaSignResponseError::Kind::UnexpectedFailure, std::move(text));
}

}  // namespace

std::span<const core::Row> Ark1EcdsaSignatureError::table() noexcept { return ark1_ecdsa_signature::kRows; }
std::span<const core::Row> EcdsaSignInitError::table() noexcept { return ecdsa_sign_init::kRows; }

// ---------------------------------------------------------------- the signature

std::expected<Ark1EcdsaSignature, Ark1EcdsaSignatureError> Ark1EcdsaSignature::create(Bytes r, Bytes s,
                                                                                      std::uint16_t prime_length) {
    using E = Ark1EcdsaSignatureError;
    // Equal length is required first; after that each half must reach the prime length. Longer
    // halves are accepted, such as 72 bytes for a prime length of 66. The converters rely on this
    // lower bound when they take the first prime_length bytes.
    if (r.size() != s.size()) return std::unexpected(asym::numbered<E>(E::Kind::RLengthDiffersFromS, r.size(), s.size()));
    if (r.size() < prime_length)
        return std::unexpected(asym::numbered<E>(E::Kind::RTooShort, r.size(), prime_length));
    if (s.size() < prime_length)
        return std::unexpected(asym::numbered<E>(E::Kind::STooShort, s.size(), prime_length));
    return Ark1EcdsaSignature(std::move(r), std::move(s), prime_length);
}

// Shows the prime length only, which keeps r and s out of logs.
std::string Ark1EcdsaSignature::debug() const {
    return fmt::format("Ark1EcdsaSignature {{ prime_length: {} }}", prime_length_);
}

Bytes ecdsa_signature_into_raw(Ark1EcdsaSignature signature) {
    const auto p = static_cast<std::ptrdiff_t>(signature.prime_length());
    // r's buffer becomes the raw form; a parsed answer's r has room for s behind it.
    Bytes out = std::move(signature.r_);
    // Drops what lies behind the first p bytes of r, then appends the first p bytes of s. With
    // halves of 72 and p of 66 the result is 132 bytes. Without the cut, padding would sit between
    // r and s.
    out.resize(static_cast<std::size_t>(p));
    out.insert(out.end(), signature.s_.begin(), signature.s_.begin() + p);
    return out;
}

std::pair<Bytes, Bytes> ecdsa_signature_into_parts(Ark1EcdsaSignature signature) {
    // Both ranges stay inside their buffers because create() refuses halves shorter than the prime
    // length. Bytes behind p are left out of the copies.
    const auto p = static_cast<std::ptrdiff_t>(signature.prime_length());
    return {Bytes(signature.r().begin(), signature.r().begin() + p),
            Bytes(signature.s().begin(), signature.s().begin() + p)};
}

std::expected<Bytes, EcdsaSignatureDerError> ecdsa_signature_into_der(Ark1EcdsaSignature signature) {
    // Both halves are passed at their full length, without the cut the raw and split forms make.
    // Signatures from process_ecdsa_sign_response already have halves of exactly the prime length.
    return encoding::ecdsa_signature_raw_to_der(signature.r(), signature.s());
}

// ---------------------------------------------------------------- makers

// The builder return codes that stand for a sign request error of its own.
constexpr support::ReturnCodeRow<EcdsaSignRequestError::Kind> kEcdsaSignCodes[] = {
    {ma::kRcInvalidHashLength, EcdsaSignRequestError::Kind::DataBufferLengthInvalid},
};

std::expected<HsmRequest, EcdsaSignRequestError> create_ecdsa_sign_request(std::uint32_t session_handle,
                                                                           std::uint64_t key_handle,
                                                                           std::span<const std::uint8_t> data,
                                                                           std::uint16_t prime_length) {
    using E = EcdsaSignRequestError;
    // The digest length is narrowed to 16 bits further down, so larger data has to be refused
    // before the builder is called.
    if (data.size() >= asym::kU16Limit) return std::unexpected(asym::unit<E>(E::Kind::DataBufferTooLarge));
    // A zero-filled first data buffer and the two answer areas, each of the prime length.
    // The answer areas are never read nor written while building: one area stands for
    // both. A prime length past the area is refused by the builder before any is looked at.
    static constexpr std::array<std::uint8_t, marshaling::kEcdsaMaxHalfLength> kZeros{};
    std::array<std::uint8_t, marshaling::kEcdsaMaxHalfLength> answer_area;
    // The clamp keeps both first(area) calls inside their arrays for any prime length. half_length
    // below still carries the unclamped value, so the builder sees the real number and can refuse
    // it.
    const std::size_t area = std::min<std::size_t>(prime_length, kZeros.size());
    const auto answer = std::span<std::uint8_t>(answer_area).first(area);
    auto r = marshaling::invoke_request_builder([&](AssembledRequest& a) {
        return marshaling::build_ecdsa_sign_request({.session_handle = session_handle,
                                                     .key_handle = key_handle,
                                                     .first_data = ma::ByteView(kZeros).first(area),
                                                     .half_length = prime_length,
                                                     .digest = data,
                                                     .digest_length = static_cast<std::uint16_t>(data.size()),
                                                     .first_output = ma::OptOutput(answer),
                                                     .second_output = ma::OptOutput(answer)},
                                                    a);
    });
    if (r) return std::move(*r);
    // Only a return code listed in kEcdsaSignCodes gets a kind of its own; any other builder error
    // is kept as the cause of Internal.
    if (auto k = support::kind_for_code(r.error(), kEcdsaSignCodes)) return std::unexpected(asym::unit<E>(*k));
    return std::unexpected(asym::caused_by<E>(E::Kind::Internal, std::move(r.error())));
}

// A table separate from the sign one, since the kinds belong to a different error type, though the
// return code is the same.
constexpr support::ReturnCodeRow<EcdsaVerifyRequestError::Kind> kEcdsaVerifyCodes[] = {
    {ma::kRcInvalidHashLength, EcdsaVerifyRequestError::Kind::DataBufferLengthInvalid},
};

std::expected<HsmRequest, EcdsaVerifyRequestError> create_ecdsa_verify_request(std::uint32_t session_handle,
                                                                               std::uint64_t key_handle, Bytes data,
                                                                               Bytes r, Bytes s,
                                                                               std::uint16_t prime_length) {
    using E = EcdsaVerifyRequestError;
    // The same bound as for signing, but here the error also carries the size that was refused.
    if (data.size() >= asym::kU16Limit)
        return std::unexpected(asym::numbered<E>(E::Kind::DataBufferTooLarge, data.size()));
    // The views refer to data, r and s, which are parameters held by value and live until the
    // request has been built. The lengths of r and s are not compared with prime_length here.
    auto req = marshaling::invoke_request_builder([&](AssembledRequest& a) {
        return marshaling::build_ecdsa_verify_request({.session_handle = session_handle,
                                                       .half_length = prime_length,
                                                       .key_handle = key_handle,
                                                       .digest = ma::ByteView(data),
                                                       .digest_length = static_cast<std::uint16_t>(data.size()),
                                                       .r = ma::ByteView(r),
                                                       .s = ma::ByteView(s)},
                                                      a);
    });
    if (req) return std::move(*req);
    if (auto k = support::kind_for_code(req.error(), kEcdsaVerifyCodes)) return std::unexpected(asym::unit<E>(*k));
    return std::unexpected(asym::caused_by<E>(E::Kind::Internal, std::move(req.error())));
}

std::expected<HsmRequest, marshaling::FfiApiCallError> create_ecdsa_sign_init_request(std::uint32_t session_handle,
                                                                                      std::uint64_t key_handle) {
    // The probe has a half length of 0 and neither digest nor output areas. Its answer belongs to
    // process_ecdsa_sign_init_response, which expects a refusal for the input's length. Builder
    // errors are returned as they are.
    return marshaling::invoke_request_builder([&](AssembledRequest& a) {
        return marshaling::build_ecdsa_sign_request(
            {.session_handle = session_handle, .key_handle = key_handle, .half_length = 0}, a);
    });
}

std::expected<HsmRequest, marshaling::FfiApiCallError> create_ecdsa_verify_init_request(std::uint32_t session_handle,
                                                                                        std::uint64_t key_handle) {
    // Here key_check marks the probe; no digest, signature or half length is set. The answer goes
    // to process_ecdsa_verify_init_response.
    return marshaling::invoke_request_builder([&](AssembledRequest& a) {
        return marshaling::build_ecdsa_verify_request(
            {.session_handle = session_handle, .key_handle = key_handle, .key_check = true}, a);
    });
}

// ---------------------------------------------------------------- answers

std::expected<Ark1EcdsaSignature, EcdsaSignResponseError> process_ecdsa_sign_response(HsmResponse response,
                                                                                      std::uint16_t prime_length) {
    using E = EcdsaSignResponseError;
    // The payload is only read as a signature once the status says success; otherwise the firmware
    // error is returned at once.
    if (auto status = core::map_firmware_error(response.header.status); !status)
        return std::unexpected(asym::holding<E>(E::Kind::FirmwareError, status.error()));
    Bytes payload = std::move(response.payload);
    const auto double_prime = marshaling::inner_payload_length(payload);
    if (!double_prime) return std::unexpected(asym::texted<E>(E::Kind::PayloadProcessing, double_prime.error().display()));
    // The HSM sends twice the prime length, so 132 stands for 66. An odd number cannot be halved
    // without losing a byte and is refused.
    if (*double_prime % 2 != 0)
        return std::unexpected(
            ecdsa_sign_failure(fmt::format("HSM returned double prime length {} which is not divided by 2", *double_prime)));
    const auto p = static_cast<std::uint16_t>(*double_prime / 2);
    log(LogLevel::trace, kEcdsaLogTarget, "Prime length is {}", p);
    // An answer without a signature, or one for another curve, is no signature of this key.
    if (p == 0) return std::unexpected(ecdsa_sign_failure("HSM returned an empty signature"));
    // Compares the HSM's figure with the one the caller knows for the key, so that every later cut
    // is made with the right length.
    if (p != prime_length)
        return std::unexpected(ecdsa_sign_failure(
            fmt::format("HSM returned prime length {} for a key whose prime length is {}", p, prime_length)));

    // Steps over the two bytes of the prime length in front, leaving r and s back to back.
    const std::span<const std::uint8_t> sig = std::span<const std::uint8_t>(payload).subspan(2);
    log(LogLevel::trace, kEcdsaLogTarget, "Signature length is {}", sig.size());
    if (sig.size() % 2 != 0)
        return std::unexpected(ecdsa_sign_failure(fmt::format(
            "Expected length of HSM response signatures without prime length {} to be even", sig.size())));
    // The halves come from the bytes present, not from p, because each may be padded. With p of 66
    // and 144 signature bytes, half is 72.
    const std::size_t half = sig.size() / 2;
    // s has to be copied before the payload is moved and shortened, since sig still looks into
    // that buffer.
    Bytes s(sig.begin() + static_cast<std::ptrdiff_t>(half), sig.end());
    // r stays in the answer's own buffer, whose room for s behind it spares the raw form a
    // buffer of its own.
    Bytes r = std::move(payload);
    // Removing the two length bytes shifts r to the front. The resize then cuts s off but does not
    // shrink the capacity, which is the room ecdsa_signature_into_raw later appends into.
    r.erase(r.begin(), r.begin() + 2);
    r.resize(half);
    // Refuses halves shorter than the prime length, for example 40 bytes for p of 48. Together
    // with the next check, half lies between p and p rounded up to 8.
    auto signature = Ark1EcdsaSignature::create(std::move(r), std::move(s), p);
    if (!signature) return std::unexpected(ecdsa_sign_failure(signature.error().display()));
    // Each half travels in a slot of P rounded up to 8; anything longer is not this layout.
    if (half > ma::pad8(p))
        return std::unexpected(ecdsa_sign_failure(
            fmt::format("Length of signature halves {} does not match prime length {}", half, p)));
    // Halves of exactly the prime length are already the parts.
    if (half == p) return std::move(*signature);
    // Reached only when the halves carry padding, as with 72 bytes for p of 66; the last 6 bytes
    // of each are dropped.
    auto parts = ecdsa_signature_into_parts(std::move(*signature));
    // The result is dereferenced without a check because create() cannot fail here: both parts are
    // exactly p bytes long.
    return *Ark1EcdsaSignature::create(std::move(parts.first), std::move(parts.second), p);
}

std::expected<std::uint16_t, EcdsaSignInitError> process_ecdsa_sign_init_response(HsmResponse response) {
    // Gives the prime length of a usable key, which the caller can later hand to
    // create_ecdsa_sign_request. KeySize is what the caller sees when the HSM answers
    // InvalidInputData; a success status is itself an error.
    return asym::ec_sign_probe_answer<EcdsaSignInitError>(response, kEcdsaLogTarget,
                                                          core::FirmwareError(core::FirmwareErrorKind::KeySize));
}

std::expected<void, EcdsaVerifyInitError> process_ecdsa_verify_init_response(HsmResponse response) {
    // The verify probe yields no length, only usable or not. Either the sanity-ok code or a length
    // refusal counts as usable, and InvalidInputData is again reported as KeySize.
    return asym::ec_verify_probe_answer<EcdsaVerifyInitError>(response, kEcdsaLogTarget,
                                                              core::FirmwareError(core::FirmwareErrorKind::KeySize));
}

}  // namespace velmora::codec
