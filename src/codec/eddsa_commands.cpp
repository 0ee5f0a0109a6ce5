/*
 * Builds the EdDSA sign, verify and probe requests for the HSM and turns its answers into
 * signatures, statuses or typed errors. The request makers check buffer sizes first, then hand the
 * arguments to a builder run through invoke_request_builder, and translate its return code into an
 * error kind. In the other direction, an answer's status is mapped before its payload is read, and
 * new_eddsa_signature is the one place where signature bytes become an Ark1EddsaSignature. The
 * functions share no mutable state, so what ties a request to its answer is left to the caller.
 */
#include "codec/eddsa_commands.hpp"

#include <fmt/format.h>

#include "codec/asym_support.hpp"
#include "codec/ec_probe_answers.hpp"
#include "core/return_codes.hpp"
#include "marshaling/requests/asym_fields.hpp"
#include "marshaling/requests/eddsa_requests.hpp"

namespace velmora::codec {

using asym::LogLevel;
using marshaling::AssembledRequest;
using marshaling::Bytes;
using marshaling::HsmRequest;
using marshaling::HsmResponse;
using platform::log;
namespace ma = marshaling::asym;

namespace {

namespace verify_request {
using Kind = EddsaVerifyRequestErrorKind;
// Rows follow the order in which the header lists the kinds, and the static_assert below stops the
// build if that order is lost. A new kind therefore needs its row at the same position. The {} in
// a text is filled from the value the error carries, here the length given by
// create_eddsa_verify_request.
constexpr core::Row kRows[] = {
    VELMORA_ROW(DataBufferTooLarge, "Data buffer {} is too large for EdDSA Verify", No, No),
    VELMORA_ROW(DataBufferLengthInvalid, "Length of data buffer is not a valid Hash length for EdDSA Verify", No, No),
    VELMORA_ROW(SignatureLengthTooLarge, "Signature length {} is too large for EdDSA Verify", No, No),
    VELMORA_ROW(Internal, "EdDSA Verify request creation failed with {}", Payload, Payload),
};
static_assert(core::rows_in_order(kRows));
}  // namespace verify_request

namespace ark1_eddsa_signature {
using Kind = Ark1EddsaSignatureErrorKind;
// HalfTooShort takes two numbers, the half found and the prime length wanted, in that order.
// OddLength has no placeholder, so it is built without a value.
constexpr core::Row kRows[] = {
    VELMORA_ROW(HalfTooShort, "Length of signature {} is smaller than expected {}", Yes, No),
    VELMORA_ROW(OddLength, "Failed to divide the length of HSM response signatures without prime length by 2", Yes,
                No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace ark1_eddsa_signature

namespace eddsa_sign_init {
using Kind = EddsaSignInitErrorKind;
// The first two rows have no words of their own: their text is that of the error they carry.
constexpr core::Row kRows[] = {
    VELMORA_ROW(PayloadProcessing, "{}", Payload, Payload),
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
    VELMORA_ROW(UnexpectedSignSuccess, "Unexpected success received for EdDSA sign init", Yes, No),
    VELMORA_ROW(OddDoublePrimeLength, "HSM returned double prime length {} that cannot be divisible by 2", Yes, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace eddsa_sign_init

// An empty slice is a missing argument to the vendor builder.
using support::present;

// Gives every malformed signature payload the same kind, UnexpectedFailure, so callers can tell
// the causes apart only by the text.
EddsaSignResponseError eddsa_sign_failure(std::string text) {
    return asym::texted<EddsaSignResponseError>(EddsaSignResponseError::Kind::UnexpectedFailure, std::move(text));
}

core::FirmwareError key_not_permitted() { return core::FirmwareError(core::FirmwareErrorKind::KeyNotPermitted); }

}  // namespace

// These three definitions tie each error type to its own rows. The tables can all be called kRows
// because each sits in a separate namespace.
std::span<const core::Row> EddsaVerifyRequestError::table() noexcept { return verify_request::kRows; }
std::span<const core::Row> Ark1EddsaSignatureError::table() noexcept { return ark1_eddsa_signature::kRows; }
std::span<const core::Row> EddsaSignInitError::table() noexcept { return eddsa_sign_init::kRows; }

std::string Ark1EddsaSignature::debug() const {
    // Doubled braces are how fmt writes a literal brace; only the last pair is a placeholder.
    return fmt::format("Ark1EddsaSignature {{ prime_length: {} }}", prime_length_);
}

// Halves the area by its real size, not by the prime length, so any padding stays at the end of
// each half. With prime length 32, 64 bytes give two halves of 32 and 80 bytes give two of 40,
// while 62 bytes give HalfTooShort with 31 and 32.
std::expected<Ark1EddsaSignature, Ark1EddsaSignatureError> new_eddsa_signature(std::uint16_t prime_length,
                                                                               Bytes signature_area) {
    using E = Ark1EddsaSignatureError;
    // Must come before the division, which would round 63 down to 31 and hide the stray byte.
    if (signature_area.size() % 2 != 0) return std::unexpected(asym::unit<E>(E::Kind::OddLength));
    const std::size_t half = signature_area.size() / 2;
    if (half < prime_length) return std::unexpected(asym::numbered<E>(E::Kind::HalfTooShort, half, prime_length));
    Bytes r(signature_area.begin(), signature_area.begin() + static_cast<std::ptrdiff_t>(half));
    Bytes s(signature_area.begin() + static_cast<std::ptrdiff_t>(half), signature_area.end());
    return Ark1EddsaSignature(std::move(r), std::move(s), prime_length);
}

// Taking the first P bytes of each half stays in range because new_eddsa_signature, the only maker
// of this type, refuses shorter halves. Halves of 40 bytes with prime length 32 lose their last 8
// bytes here, giving 64 in all.
Bytes eddsa_signature_into_raw(Ark1EddsaSignature signature) {
    const auto p = static_cast<std::ptrdiff_t>(signature.prime_length());
    Bytes out(signature.r().begin(), signature.r().begin() + p);
    out.insert(out.end(), signature.s().begin(), signature.s().begin() + p);
    return out;
}

// ---------------------------------------------------------------- makers

// The builder return codes that stand for a sign request error of its own.
constexpr support::ReturnCodeRow<EddsaSignRequestError::Kind> kEddsaSignCodes[] = {
    {ma::kRcInvalidHashLength, EddsaSignRequestError::Kind::DataBufferLengthInvalid},
};

std::expected<HsmRequest, EddsaSignRequestError> create_eddsa_sign_request(std::uint32_t session_handle,
                                                                           std::uint64_t key_handle, Bytes data,
                                                                           std::uint16_t prime_length,
                                                                           std::uint32_t variant) {
    using E = EddsaSignRequestError;
    // Has to precede the cast of data.size() to 16 bits below, which would otherwise silently cut
    // the length.
    if (data.size() >= asym::kU16Limit) return std::unexpected(asym::unit<E>(E::Kind::DataBufferTooLarge));
    // Output space for the builder, each half rounded up to a multiple of 8, so 32 stays 32. Both
    // buffers are local and end with this function; the signature itself is read later from the
    // response payload.
    Bytes first(ma::pad8(prime_length));
    Bytes second(ma::pad8(prime_length));
    auto r = marshaling::invoke_request_builder([&](AssembledRequest& a) {
        return marshaling::build_eddsa_sign_request({.session_handle = session_handle,
                                                     .half_length = prime_length,
                                                     .key_handle = key_handle,
                                                     .variant = variant,
                                                     .data = ma::ByteView(data),
                                                     .data_length = static_cast<std::uint16_t>(data.size()),
                                                     .first_output = ma::OptOutput(first),
                                                     .second_output = ma::OptOutput(second)},
                                                    a);
    });
    // The builder's result has another error type than this function, so the request is moved out
    // of it and wrapped anew.
    if (r) return std::move(*r);
    // A code listed in the table becomes its own kind and drops the builder's error. Any other
    // code is kept whole inside Internal, and the error is moved only after this lookup has read
    // it.
    if (auto k = support::kind_for_code(r.error(), kEddsaSignCodes)) return std::unexpected(asym::unit<E>(*k));
    return std::unexpected(asym::caused_by<E>(E::Kind::Internal, std::move(r.error())));
}

constexpr support::ReturnCodeRow<EddsaVerifyRequestError::Kind> kEddsaVerifyCodes[] = {
    {ma::kRcInvalidHashLength, EddsaVerifyRequestError::Kind::DataBufferLengthInvalid},
};

std::expected<HsmRequest, EddsaVerifyRequestError> create_eddsa_verify_request(
    std::uint32_t session_handle, std::uint64_t key_handle, Bytes data, Bytes first_half, Bytes second_half,
    std::uint16_t prime_length, std::uint32_t variant) {
    using E = EddsaVerifyRequestError;
    if (data.size() >= asym::kU16Limit)
        return std::unexpected(asym::numbered<E>(E::Kind::DataBufferTooLarge, data.size()));
    // Walks pointers so that neither half is copied. The first half is tested first, so its length
    // is the one reported when both are too long.
    for (const Bytes* half : {&first_half, &second_half}) {
        if (half->size() >= asym::kU32Limit)
            return std::unexpected(asym::numbered<E>(E::Kind::SignatureLengthTooLarge, half->size()));
    }
    // An empty second half reaches the builder as a missing argument with length 0. For prime
    // length 32 that is the form where the first half holds all 64 bytes.
    auto r = marshaling::invoke_request_builder([&](AssembledRequest& a) {
        return marshaling::build_eddsa_verify_request({.session_handle = session_handle,
                                                       .half_length = prime_length,
                                                       .key_handle = key_handle,
                                                       .variant = variant,
                                                       .data = present(data),
                                                       .data_length = static_cast<std::uint16_t>(data.size()),
                                                       .first_part = present(first_half),
                                                       .first_length = static_cast<std::uint32_t>(first_half.size()),
                                                       .second_part = present(second_half),
                                                       .second_length = static_cast<std::uint32_t>(second_half.size())},
                                                      a);
    });
    if (r) return std::move(*r);
    if (auto k = support::kind_for_code(r.error(), kEddsaVerifyCodes)) return std::unexpected(asym::unit<E>(*k));
    return std::unexpected(asym::caused_by<E>(E::Kind::Internal, std::move(r.error())));
}

std::expected<HsmRequest, marshaling::FfiApiCallError> create_eddsa_sign_init_request(std::uint32_t session_handle,
                                                                                      std::uint64_t key_handle,
                                                                                      std::uint32_t variant) {
    return marshaling::invoke_request_builder([&](AssembledRequest& a) {
        // Data and output fields are not named, so they keep the defaults of the request struct.
        // That, with half length 0, makes this a probe of the key and not a signing request.
        return marshaling::build_eddsa_sign_request(
            {.session_handle = session_handle, .half_length = 0, .key_handle = key_handle, .variant = variant}, a);
    });
}

std::expected<HsmRequest, marshaling::FfiApiCallError> create_eddsa_verify_init_request(std::uint32_t session_handle,
                                                                                        std::uint64_t key_handle,
                                                                                        std::uint32_t variant) {
    return marshaling::invoke_request_builder([&](AssembledRequest& a) {
        return marshaling::build_eddsa_verify_request(
            {.session_handle = session_handle, .key_handle = key_handle, .variant = variant}, a);
    });
}

// ---------------------------------------------------------------- answers

std::expected<Ark1EddsaSignature, EddsaSignResponseError> process_eddsa_sign_response(HsmResponse response) {
    using E = EddsaSignResponseError;
    // A failed status ends here, before any payload byte is interpreted as a signature.
    if (auto status = core::map_firmware_error(response.header.status); !status)
        return std::unexpected(asym::holding<E>(E::Kind::FirmwareError, status.error()));
    Bytes payload = std::move(response.payload);
    // The payload opens with a length standing for both halves together, so 64 means a prime
    // length of 32. It must be read successfully before the code below steps over its two bytes.
    const auto double_prime = marshaling::inner_payload_length(payload);
    if (!double_prime)
        return std::unexpected(asym::texted<E>(E::Kind::PayloadProcessing, double_prime.error().display()));
    if (*double_prime % 2 != 0)
        return std::unexpected(eddsa_sign_failure(
            fmt::format("HSM returned double prime length {} which is not divisible by 2", *double_prime)));
    const auto p = static_cast<std::uint16_t>(*double_prime / 2);
    // Without this test an empty signature area would pass new_eddsa_signature, since a half of 0
    // is not smaller than a prime length of 0.
    if (p == 0) return std::unexpected(eddsa_sign_failure("HSM returned an empty signature"));
    // The area is everything after the two length bytes, whatever its size; new_eddsa_signature
    // then checks that it is even and long enough for the announced length.
    auto signature = new_eddsa_signature(p, Bytes(payload.begin() + 2, payload.end()));
    if (!signature) return std::unexpected(eddsa_sign_failure(signature.error().display()));
    return std::move(*signature);
}

std::expected<void, core::FirmwareError> process_signature_verify_response(HsmResponse response) {
    return core::map_firmware_error(response.header.status);
}

// Here a refusal is the good outcome: the probe asks for a signature with no room for one, so a
// plain success is reported as UnexpectedSignSuccess. The last argument is the error this
// algorithm gives for InvalidInputData.
std::expected<std::uint16_t, EddsaSignInitError> process_eddsa_sign_init_response(HsmResponse response) {
    return asym::ec_sign_probe_answer<EddsaSignInitError>(response, kEddsaLogTarget, key_not_permitted());
}

std::expected<void, EddsaVerifyInitError> process_eddsa_verify_init_response(HsmResponse response) {
    return asym::ec_verify_probe_answer<EddsaVerifyInitError>(response, kEddsaLogTarget, key_not_permitted());
}

}  // namespace velmora::codec
