/*
 * Builds RSA requests for an HSM and reads the answers, for PKCS#1 v1.5, OAEP, PSS and unpadded
 * operations. A create function checks its lengths, allocates an output area where one is needed
 * and passes a record to a marshaling builder, directly or through run or run_probe. The init
 * requests are probes that carry no data or 50 zero bytes, and probe_answer takes the
 * InvalidLength refusal they provoke as the good outcome. The process functions map the header
 * status before they use the payload.
 */
#include "codec/rsa_commands.hpp"

#include <array>

#include "codec/asym_support.hpp"
#include "marshaling/requests/rsa_requests.hpp"

namespace velmora::codec {

using asym::LogLevel;
using marshaling::AssembledRequest;
using marshaling::Bytes;
using marshaling::FfiApiCallError;
using marshaling::HsmRequest;
using marshaling::HsmResponse;
using platform::log;
namespace ma = marshaling::asym;

namespace {

// The block mode is chosen by purpose, not by builder: the encrypt probe goes through the sign
// builder with kBlockModeCrypt, so the builder's name alone does not tell which mode a packet
// carries.
constexpr std::uint32_t kBlockModeSign = 0;
constexpr std::uint32_t kBlockModeCrypt = 1;
// Size of the dummy input in the verify and decrypt probes. It sits below kPkcsMinSignature, so
// create_rsa_pkcs_verify_request would refuse a signature of this size; the probe calls the
// marshaling builder directly and does not meet that check.
constexpr std::size_t kProbeDataLength = 50;
// Both bounds are inclusive and counted in bytes. A signature is as long as the modulus, so a
// 1024-bit key gives 128 bytes and is refused, a 2048-bit key gives 256 and passes, and a 4096-bit
// key gives 512, the largest accepted.
constexpr std::uint16_t kPkcsMinSignature = 129;
constexpr std::uint16_t kPkcsMaxSignature = 512;

namespace encrypt_request {
using Kind = RsaPkcsEncryptRequestErrorKind;
// The two size rows describe bad caller input and answer No twice. Internal fixes the first answer
// to Yes and takes just the second from the wrapped error, whereas the Payload, Payload rows of
// the response tables leave both to it.
constexpr core::Row kRows[] = {
    VELMORA_ROW(DataBufferTooLarge, "Data buffer too large for Rsa Pkcs encrypt request.", No, No),
    VELMORA_ROW(ModulusSizeTooLarge, "Modulus provided {} is too larger for Rsa Pkcs encrypt request.", No, No),
    VELMORA_ROW(Internal, "Rsa Pkcs encrypt request creation failed with {}.", Yes, Payload),
    VELMORA_ROW(FfiUnhandledRc, "Unhandled return code received from ark1_api. Code: {:08X?}.", Yes, No),
};
// Evaluated at compile time, so a table whose rows do not pass stops the build. Add a new kind to
// the enumeration and its row here together.
static_assert(core::rows_in_order(kRows));
}  // namespace encrypt_request

namespace decrypt_request {
using Kind = RsaPkcsDecryptRequestErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(DataBufferTooLarge, "Data buffer too large for Rsa Pkcs decrypt request.", No, No),
    VELMORA_ROW(ModulusSizeTooLarge, "Modulus provided {} is too large for Rsa Pkcs decrypt request.", No, No),
    VELMORA_ROW(Internal, "Rsa Pkcs decrypt request creation failed with {}.", Yes, Payload),
    VELMORA_ROW(FfiUnhandledRc, "Unhandled return code received from ark1_api. Code: {:08X?}.", Yes, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace decrypt_request

namespace rsa_pkcs_encrypt_init_request {
using Kind = RsaPkcsEncryptInitRequestErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(Internal, "Rsa Pkcs encrypt init request creation failed with {}.", Yes, Payload),
    VELMORA_ROW(FfiUnhandledRc, "Unhandled return code received from ark1_api. Code: {:08X?}.", Yes, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace rsa_pkcs_encrypt_init_request

namespace raw_encrypt_request {
using Kind = RsaNoPaddingEncryptRequestErrorKind;
// There is no row for an unhandled return code: such a failure ends up under Internal. That is why
// the raw encrypt builder cannot use run, which needs a kind for each case.
constexpr core::Row kRows[] = {
    VELMORA_ROW(DataBufferTooLarge, "Data buffer too large for Rsa NoPadding encrypt request.", No, No),
    VELMORA_ROW(ModulusSizeTooLarge, "Modulus size provided: {} is too large for Rsa No Padding encrypt request.",
                No, No),
    VELMORA_ROW(Internal, "Rsa NoPadding encrypt request creation failed with {}.", Yes, Payload),
};
static_assert(core::rows_in_order(kRows));
}  // namespace raw_encrypt_request

namespace pkcs_response {
using Kind = RsaPkcsResponseErrorKind;
// Both rows print the wrapped error and nothing else, so the kind is what tells a refusal by the
// HSM from an answer that could not be unpacked.
constexpr core::Row kRows[] = {
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
    VELMORA_ROW(PayloadProcessing, "{}", Payload, Payload),
};
static_assert(core::rows_in_order(kRows));
}  // namespace pkcs_response

namespace rsa_pkcs_encrypt_init {
using Kind = RsaPkcsEncryptInitErrorKind;
// The success row comes first because a probe that succeeds is itself an error here. It wraps
// nothing, so its two answers are fixed, while the other rows defer to the error they hold.
constexpr core::Row kRows[] = {
    VELMORA_ROW(UnexpectedEncryptionSuccess, "Unexpected success code received for encryption.", Yes, No),
    VELMORA_ROW(PayloadProcessing, "{}", Payload, Payload),
    VELMORA_ROW(Firmware, "{}", Payload, Payload),
};
static_assert(core::rows_in_order(kRows));
}  // namespace rsa_pkcs_encrypt_init

// Wraps the bytes in the optional type of the record fields. The view borrows from the vector,
// which must stay alive until the builder has returned. An empty vector still gives an engaged
// optional, which differs from leaving the field out as the sign probe does.
std::optional<ma::ByteView> view(const Bytes& b) { return ma::ByteView(b); }

// Runs one builder; on failure logs "HsmRequestFfiError: {}" (when asked) and converts
// the wrapper error: an unhandled return code keeps its code, anything else is boxed.
template <class E, class F>
std::expected<HsmRequest, E> run(F&& call, typename E::Kind unhandled, typename E::Kind internal, bool log_it) {
    // The callable captures the create function's locals by reference, among them the output area
    // and the input bytes. That works because the request is built during this call, while those
    // locals still exist.
    auto r = marshaling::invoke_request_builder(std::forward<F>(call));
    if (r) return std::move(*r);
    // Logging has to come before the conversion below, which moves the error away.
    if (log_it) asym::log_ffi_error(kRsaLogTarget, r.error());
    // The two kinds are parameters, so this template does not depend on how an error type names
    // them. An error type without a separate kind for unhandled codes has to call
    // invoke_request_builder itself.
    return std::unexpected(asym::from_wrapper<E>(std::move(r.error()), unhandled, internal));
}

// The probe makers log only the unhandled return code.
template <class E, class F>
std::expected<HsmRequest, E> run_probe(F&& call) {
    using K = typename E::Kind;
    // Unlike run, this takes the kinds by name, so an error type used with it must have both
    // FfiUnhandledRc and Internal.
    auto r = marshaling::invoke_request_builder(std::forward<F>(call));
    if (r) return std::move(*r);
    // The code is copied out as a number here and the wrapper error is dropped. The other branch
    // moves the whole error into a box and leaves no log record, so its details reach the caller
    // through the returned error alone.
    if (asym::is_unhandled_rc(r.error())) {
        asym::log_ffi_error(kRsaLogTarget, r.error());
        return std::unexpected(asym::numbered<E>(K::FfiUnhandledRc, r.error().code()));
    }
    return std::unexpected(asym::caused_by<E>(K::Internal, std::move(r.error())));
}

// The empty braces set all 50 bytes to zero. The array has static storage, so a view of it cannot
// dangle whatever the lifetime of the request.
const std::array<std::uint8_t, kProbeDataLength> kProbeData{};

// The big-endian u16 at the start of a probe answer refused with InvalidLength.
template <class E>
std::expected<std::uint16_t, E> probe_answer(const HsmResponse& response, std::string_view usable_text,
                                             typename E::Kind unexpected_success, typename E::Kind firmware) {
    // The usual reading of a status is turned round here. Success gives the unexpected_success
    // error, InvalidLength goes on to read the payload, and another failure is returned under the
    // firmware kind with its error kept.
    const auto status = core::map_firmware_error(response.header.status);
    if (status) return std::unexpected(asym::unit<E>(unexpected_success));
    // The refusal must be exactly InvalidLength: it shows that the HSM objected to the size of the
    // probe's input. A different error, such as one about the key, says nothing about usability
    // and must not reach the payload parsing below.
    if (status.error().kind() != core::FirmwareErrorKind::InvalidLength)
        return std::unexpected(asym::holding<E>(firmware, status.error()));
    log(LogLevel::trace, kRsaLogTarget, "{}", usable_text);
    // A payload that starts with the bytes 0x01 0x00 gives 1 * 256 + 0 = 256. The number is
    // returned as it stands; no range is checked here.
    auto length = marshaling::inner_payload_length(response.payload);
    // This kind is named directly, not passed in, so each error type used with the template needs
    // a PayloadProcessing kind. The two other kinds are parameters because their names differ
    // between the error types.
    if (!length) return std::unexpected(asym::caused_by<E>(E::Kind::PayloadProcessing, std::move(length.error())));
    return *length;
}

}  // namespace

std::span<const core::Row> RsaPkcsEncryptRequestError::table() noexcept { return encrypt_request::kRows; }
std::span<const core::Row> RsaPkcsDecryptRequestError::table() noexcept { return decrypt_request::kRows; }
std::span<const core::Row> RsaPkcsEncryptInitRequestError::table() noexcept { return rsa_pkcs_encrypt_init_request::kRows; }
std::span<const core::Row> RsaNoPaddingEncryptRequestError::table() noexcept { return raw_encrypt_request::kRows; }
std::span<const core::Row> RsaPkcsResponseError::table() noexcept { return pkcs_response::kRows; }
std::span<const core::Row> RsaPkcsEncryptInitError::table() noexcept { return rsa_pkcs_encrypt_init::kRows; }

// The codes follow neither digest size nor the order of the cases: Sha224 is 6 while Sha256 is 3.
// They cannot be computed from the enumerator, so a new selector needs its own line here and in
// selector_digest_length.
std::optional<std::uint32_t> vendor_hash_code(DigestSelector selector) noexcept {
    switch (selector) {
        case DigestSelector::Sha1: return 2;
        case DigestSelector::Sha224: return 6;
        case DigestSelector::Sha256: return 3;
        case DigestSelector::Sha384: return 4;
        case DigestSelector::Sha512: return 5;
    }
    // Reached when the selector holds a value outside the enumerators, which a cast from an
    // integer can produce. Callers decide what that means: most fall back to 0, which is none of
    // the codes above, and PSS verify refuses it earlier.
    return std::nullopt;
}

// Lengths are in bytes, so SHA-256 gives 256 / 8 = 32. PSS verify compares the digest it receives
// with this value.
std::optional<std::uint16_t> selector_digest_length(DigestSelector selector) noexcept {
    switch (selector) {
        case DigestSelector::Sha1: return 20;
        case DigestSelector::Sha224: return 28;
        case DigestSelector::Sha256: return 32;
        case DigestSelector::Sha384: return 48;
        case DigestSelector::Sha512: return 64;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- PKCS#1 v1.5

std::expected<HsmRequest, RsaPkcsSignRequestError> create_rsa_pkcs_sign_request(std::uint32_t session_handle,
                                                                                 std::uint64_t key_handle,
                                                                                 std::span<const std::uint8_t> data,
                                                                                 std::size_t output_length) {
    using E = RsaPkcsSignRequestError;
    // Both sizes arrive as std::size_t and are cast to 16 bits further down. Without these checks
    // a larger value would be cut silently and the packet would announce a length that differs
    // from its data.
    if (data.size() >= asym::kU16Limit) return std::unexpected(asym::unit<E>(E::Kind::DataBufferTooLarge));
    if (output_length >= asym::kU16Limit)
        return std::unexpected(asym::numbered<E>(E::Kind::ModulusSizeTooLarge, output_length));
    // The area and the length cell must describe the same size. For a 2048-bit key the caller
    // passes 256, which gives 256 zeroed bytes and a cell of 256.
    Bytes out(output_length);
    const auto cell = static_cast<std::uint16_t>(output_length);
    return run<E>(
        [&](AssembledRequest& r) {
            return marshaling::rsa_pkcs_sign_request({.session_handle = session_handle,
                                                      .key_handle = key_handle,
                                                      .block_mode = kBlockModeSign,
                                                      .data_length = static_cast<std::uint16_t>(data.size()),
                                                      .data = ma::ByteView(data),
                                                      .output = ma::OptOutput(out),
                                                      .length_cell = cell},
                                                     r);
        },
        E::Kind::FfiUnhandledRc, E::Kind::Internal, true);
}

// Takes the signature but no digest or message, and asks for an output area of the signature's
// size. The comparison with the expected data is therefore not part of this request.
std::expected<HsmRequest, RsaPkcsVerifyRequestError> create_rsa_pkcs_verify_request(std::uint32_t session_handle,
                                                                                     std::uint64_t key_handle,
                                                                                     Bytes signature) {
    using E = RsaPkcsVerifyRequestError;
    // The range check also makes the cast below lossless, as 512 fits in 16 bits. An empty
    // signature is refused here too, and the error carries the size that was received.
    if (signature.size() < kPkcsMinSignature || signature.size() > kPkcsMaxSignature)
        return std::unexpected(asym::numbered<E>(E::Kind::InvalidDataLength, signature.size()));
    const auto len = static_cast<std::uint16_t>(signature.size());
    Bytes out(len);
    return run<E>(
        [&](AssembledRequest& r) {
            // Verification uses the sign block mode, the same as signing; the crypt mode belongs
            // to the encrypt and decrypt requests.
            return marshaling::rsa_pkcs_verify_request({.session_handle = session_handle,
                                                        .key_handle = key_handle,
                                                        .block_mode = kBlockModeSign,
                                                        .signature_length = len,
                                                        .signature = view(signature),
                                                        .output = ma::OptOutput(out),
                                                        .length_cell = len},
                                                       r);
        },
        E::Kind::FfiUnhandledRc, E::Kind::Internal, true);
}

std::expected<HsmRequest, RsaPkcsEncryptRequestError> create_rsa_pkcs_encrypt_request(std::uint32_t session_handle,
                                                                                       std::uint64_t key_handle,
                                                                                       Bytes data,
                                                                                       std::size_t output_length) {
    using E = RsaPkcsEncryptRequestError;
    // Guards the 16-bit cast only. Whether the data leaves room for the padding, which takes at
    // least 11 bytes of the modulus in PKCS#1 v1.5, is not decided here.
    if (data.size() >= asym::kU16Limit) return std::unexpected(asym::unit<E>(E::Kind::DataBufferTooLarge));
    if (output_length >= asym::kU16Limit)
        return std::unexpected(asym::numbered<E>(E::Kind::ModulusSizeTooLarge, output_length));
    Bytes out(output_length);
    const auto cell = static_cast<std::uint16_t>(output_length);
    return run<E>(
        [&](AssembledRequest& r) {
            // The data parameter is owned by this function and the record views it, so it must not
            // be moved from before run returns.
            return marshaling::rsa_pkcs_encrypt_request({.session_handle = session_handle,
                                                         .key_handle = key_handle,
                                                         .block_mode = kBlockModeCrypt,
                                                         .data_length = static_cast<std::uint16_t>(data.size()),
                                                         .data = view(data),
                                                         .output = ma::OptOutput(out),
                                                         .length_cell = cell},
                                                        r);
        },
        E::Kind::FfiUnhandledRc, E::Kind::Internal, true);
}

// Has the same shape as the encrypt builder, but the input is ciphertext. The output size is the
// caller's choice and is not derived from the ciphertext, in contrast to the OAEP decrypt request.
std::expected<HsmRequest, RsaPkcsDecryptRequestError> create_rsa_pkcs_decrypt_request(std::uint32_t session_handle,
                                                                                       std::uint64_t key_handle,
                                                                                       Bytes data,
                                                                                       std::size_t output_length) {
    using E = RsaPkcsDecryptRequestError;
    if (data.size() >= asym::kU16Limit) return std::unexpected(asym::unit<E>(E::Kind::DataBufferTooLarge));
    if (output_length >= asym::kU16Limit)
        return std::unexpected(asym::numbered<E>(E::Kind::ModulusSizeTooLarge, output_length));
    // The plaintext is shorter than the modulus once the padding is gone, so an area of modulus
    // size is large enough for it.
    Bytes out(output_length);
    const auto cell = static_cast<std::uint16_t>(output_length);
    return run<E>(
        [&](AssembledRequest& r) {
            return marshaling::rsa_pkcs_decrypt_request({.session_handle = session_handle,
                                                         .key_handle = key_handle,
                                                         .block_mode = kBlockModeCrypt,
                                                         .ciphertext_length = static_cast<std::uint16_t>(data.size()),
                                                         .ciphertext = view(data),
                                                         .output = ma::OptOutput(out),
                                                         .length_cell = cell},
                                                        r);
        },
        E::Kind::FfiUnhandledRc, E::Kind::Internal, true);
}

// Asks whether a key can sign without signing anything. Data and output are left out of the record
// and the length cell is 0; the answer goes to process_rsa_pkcs_sign_init_response, which expects
// a refusal.
std::expected<HsmRequest, RsaPkcsSignInitRequestError> create_rsa_pkcs_init_request(std::uint32_t session_handle,
                                                                                     std::uint64_t key_handle) {
    return run_probe<RsaPkcsSignInitRequestError>([&](AssembledRequest& r) {
        return marshaling::rsa_pkcs_sign_request({.session_handle = session_handle,
                                                  .key_handle = key_handle,
                                                  .block_mode = kBlockModeSign,
                                                  .length_cell = 0},
                                                 r);
    });
}

std::expected<HsmRequest, RsaPkcsEncryptInitRequestError> create_rsa_pkcs_encrypt_init_request(
    std::uint32_t session_handle, std::uint64_t key_handle) {
    // The sign command with the encrypt block mode.
    return run_probe<RsaPkcsEncryptInitRequestError>([&](AssembledRequest& r) {
        // Only the block mode separates this record from the one of the sign probe, so changing it
        // would probe for the wrong use. The answer belongs to the crypt init parser with
        // RsaPkcsEncryptInitError.
        return marshaling::rsa_pkcs_sign_request({.session_handle = session_handle,
                                                  .key_handle = key_handle,
                                                  .block_mode = kBlockModeCrypt,
                                                  .length_cell = 0},
                                                 r);
    });
}

std::expected<HsmRequest, RsaPkcsVerifyInitRequestError> create_rsa_pkcs_verify_init_request(
    std::uint32_t session_handle, std::uint64_t key_handle) {
    // This probe carries a dummy signature, unlike the sign and encrypt probes, which carry no
    // input. The length field and the view both come from kProbeDataLength and so cannot drift
    // apart.
    return run_probe<RsaPkcsVerifyInitRequestError>([&](AssembledRequest& r) {
        return marshaling::rsa_pkcs_verify_request({.session_handle = session_handle,
                                                    .key_handle = key_handle,
                                                    .block_mode = kBlockModeSign,
                                                    .signature_length = kProbeDataLength,
                                                    .signature = ma::ByteView(kProbeData),
                                                    .length_cell = 0},
                                                   r);
    });
}

std::expected<HsmRequest, RsaPkcsDecryptInitRequestError> create_rsa_pkcs_decrypt_init_request(
    std::uint32_t session_handle, std::uint64_t key_handle) {
    // The 50 zero bytes stand in for a ciphertext and no output area is given. RSA ciphertext is
    // as long as the modulus, so 50 bytes would match a key of just 400 bits.
    return run_probe<RsaPkcsDecryptInitRequestError>([&](AssembledRequest& r) {
        return marshaling::rsa_pkcs_decrypt_request({.session_handle = session_handle,
                                                     .key_handle = key_handle,
                                                     .block_mode = kBlockModeCrypt,
                                                     .ciphertext_length = kProbeDataLength,
                                                     .ciphertext = ma::ByteView(kProbeData),
                                                     .length_cell = 0},
                                                    r);
    });
}

// ---------------------------------------------------------------- OAEP

std::expected<HsmRequest, RsaOaepEncryptRequestError> create_rsa_oaep_encrypt_request(
    std::uint64_t key_handle, std::uint32_t session_handle, std::span<const std::uint8_t> plaintext,
    DigestSelector selector, std::uint16_t output_length) {
    using E = RsaOaepEncryptRequestError;
    // The length is both logged and stored in the error. The check has to precede the cast in the
    // record, which would otherwise shorten the value.
    if (plaintext.size() >= asym::kU16Limit) {
        log(LogLevel::err, kRsaLogTarget, "Failed to convert plaintext length {} into u16", plaintext.size());
        return std::unexpected(asym::numbered<E>(E::Kind::InvalidPlainTextLength, plaintext.size()));
    }
    // An unknown selector travels as hash code 0, which the builder refuses.
    const std::uint32_t hash = vendor_hash_code(selector).value_or(0);
    // No limit check is needed for the output, because the parameter is already a 16-bit integer.
    Bytes out(output_length);
    auto r = marshaling::invoke_request_builder([&](AssembledRequest& a) {
        return marshaling::rsa_oaep_encrypt_request({.session_handle = session_handle,
                                                     .key_handle = key_handle,
                                                     .padding = marshaling::kRsaPaddingOaep,
                                                     .hash_type = hash,
                                                     .plaintext_length = static_cast<std::uint16_t>(plaintext.size()),
                                                     .plaintext = ma::ByteView(plaintext),
                                                     .output = ma::OptOutput(out),
                                                     .length_cell = output_length},
                                                    a);
    });
    // Wrapper failures share one kind here, unhandled return codes included, and nothing is
    // logged. A caller that needs the code has to look into the boxed error.
    if (!r) return std::unexpected(asym::caused_by<E>(E::Kind::FfiError, std::move(r.error())));
    return std::move(*r);
}

// As in the OAEP encrypt builder, the key handle comes before the session handle; the PKCS, PSS
// and raw builders take them the other way round. Both are plain integers, so swapped arguments
// still compile and the 64-bit key handle would be narrowed.
std::expected<HsmRequest, RsaOaepDecryptRequestError> create_rsa_oaep_decrypt_request(
    std::uint64_t key_handle, std::uint32_t session_handle, std::span<const std::uint8_t> ciphertext,
    DigestSelector selector) {
    using E = RsaOaepDecryptRequestError;
    if (ciphertext.size() >= asym::kU16Limit) {
        // The TypeConversion error holds no number, so this record is the one place where the
        // offending length can be seen.
        log(LogLevel::err, kRsaLogTarget, "Failed to convert ciphertext length {} into u16", ciphertext.size());
        return std::unexpected(asym::unit<E>(E::Kind::TypeConversion));
    }
    const std::uint32_t hash = vendor_hash_code(selector).value_or(0);
    const auto len = static_cast<std::uint16_t>(ciphertext.size());
    // The ciphertext length is an upper bound for the plaintext. With a 2048-bit key and SHA-256
    // throughout, OAEP carries at most 256 - 2 * 32 - 2 = 190 bytes, well within the 256
    // allocated.
    Bytes out(len);
    auto r = marshaling::invoke_request_builder([&](AssembledRequest& a) {
        return marshaling::rsa_oaep_decrypt_request({.session_handle = session_handle,
                                                     .key_handle = key_handle,
                                                     .padding = marshaling::kRsaPaddingOaep,
                                                     .hash_type = hash,
                                                     .ciphertext_length = len,
                                                     .ciphertext = ma::ByteView(ciphertext),
                                                     .output = ma::OptOutput(out),
                                                     .length_cell = len},
                                                    a);
    });
    if (!r) return std::unexpected(asym::caused_by<E>(E::Kind::FfiError, std::move(r.error())));
    return std::move(*r);
}

// ---------------------------------------------------------------- PSS

std::expected<HsmRequest, RsaPssSignRequestError> create_rsa_pss_sign_request(std::uint32_t session_handle,
                                                                              std::uint64_t key_handle,
                                                                              std::span<const std::uint8_t> digest,
                                                                              DigestSelector selector,
                                                                              std::uint64_t salt_length,
                                                                              std::size_t output_length) {
    using E = RsaPssSignRequestError;
    // The checks run in a fixed order, digest, salt, output, and the first failure wins, so a
    // caller with several bad sizes learns of one at a time.
    if (digest.size() >= asym::kU16Limit) return std::unexpected(asym::unit<E>(E::Kind::DataBufferTooLarge));
    // The salt has its own limit because it comes in as 64 bits and goes into a 32-bit field,
    // while the other lengths go into 16-bit ones.
    if (salt_length >= asym::kU32Limit)
        return std::unexpected(asym::numbered<E>(E::Kind::SaltLengthTooLarge, salt_length));
    if (output_length >= asym::kU16Limit)
        return std::unexpected(asym::numbered<E>(E::Kind::ModulusSizeTooLarge, output_length));
    // An unknown selector becomes 0, which cannot be confused with a known digest because the
    // codes of vendor_hash_code run from 2 to 6.
    const std::uint32_t hash = vendor_hash_code(selector).value_or(0);
    Bytes out(output_length);
    const auto cell = static_cast<std::uint16_t>(output_length);
    return run<E>(
        [&](AssembledRequest& r) {
            // The salt flag is set even for a salt length of 0, so an empty salt is stated
            // explicitly in the record. The opcode flag is set here but not in the verify record.
            return marshaling::rsa_pss_sign_request({.session_handle = session_handle,
                                                     .key_handle = key_handle,
                                                     .padding = marshaling::kRsaPaddingPss,
                                                     .hash_type = hash,
                                                     .opcode_flag = true,
                                                     .digest_length = static_cast<std::uint16_t>(digest.size()),
                                                     .digest = ma::ByteView(digest),
                                                     .salt_flag = true,
                                                     .salt_length = static_cast<std::uint32_t>(salt_length),
                                                     .output = ma::OptOutput(out),
                                                     .length_cell = cell},
                                                    r);
        },
        E::Kind::FfiUnhandledRc, E::Kind::Internal, true);
}

std::expected<HsmRequest, RsaPssVerifyRequestError> create_rsa_pss_verify_request(
    std::uint32_t session_handle, std::uint64_t key_handle, std::span<const std::uint8_t> digest,
    std::span<const std::uint8_t> signature, DigestSelector selector, std::uint64_t salt_length) {
    using E = RsaPssVerifyRequestError;
    if (digest.size() >= asym::kU16Limit)
        return std::unexpected(asym::numbered<E>(E::Kind::DataBufferTooLarge, digest.size()));
    // A selector of no known digest is never taken for SHA-1.
    const std::uint16_t expected = selector_digest_length(selector).value_or(0);
    // The test for 0 is not redundant: an unknown selector gives expected 0, and an empty digest
    // would then match it and pass. For Sha256 with a 20-byte digest the error carries 20 and 32,
    // received first and expected second.
    if (expected == 0 || digest.size() != expected)
        return std::unexpected(asym::numbered<E>(E::Kind::InvalidDigestLength, digest.size(), expected));
    if (salt_length >= asym::kU32Limit)
        return std::unexpected(asym::numbered<E>(E::Kind::SaltLengthTooLarge, salt_length));
    if (signature.size() >= asym::kU16Limit)
        return std::unexpected(asym::numbered<E>(E::Kind::SignatureBufferTooLarge, signature.size()));
    // Dereferenced without a test because the check above has already refused selectors without a
    // digest length. This holds as long as both lookup functions list the same selectors; one
    // added to selector_digest_length alone would make this undefined behaviour.
    const std::uint32_t hash = *vendor_hash_code(selector);
    return run<E>(
        [&](AssembledRequest& r) {
            // The signature takes the place of the output area, and no length cell is set. The
            // operation returns no data, and process_rsa_pss_verify_response accordingly reads the
            // verdict from the status.
            return marshaling::rsa_pss_verify_request(
                {.session_handle = session_handle,
                 .key_handle = key_handle,
                 .padding = marshaling::kRsaPaddingPss,
                 .hash_type = hash,
                 .digest_length = static_cast<std::uint16_t>(digest.size()),
                 .digest = ma::ByteView(digest),
                 .salt_flag = true,
                 .salt_length = static_cast<std::uint32_t>(salt_length),
                 .signature = ma::ByteView(signature),
                 .signature_length = static_cast<std::uint16_t>(signature.size())},
                r);
        },
        E::Kind::FfiUnhandledRc, E::Kind::Internal, true);
}

// ---------------------------------------------------------------- raw RSA

std::expected<HsmRequest, RsaNoPaddingEncryptRequestError> create_rsa_no_padding_encrypt_request(
    std::uint32_t session_handle, std::uint64_t key_handle, Bytes data, std::size_t modulus_size) {
    using E = RsaNoPaddingEncryptRequestError;
    // The data is not compared with the modulus size here, although an unpadded operation works on
    // a number below the modulus. The two checks protect the 16-bit casts.
    if (data.size() >= asym::kU16Limit) return std::unexpected(asym::unit<E>(E::Kind::DataBufferTooLarge));
    if (modulus_size >= asym::kU16Limit)
        return std::unexpected(asym::numbered<E>(E::Kind::ModulusSizeTooLarge, modulus_size));
    // The result of an unpadded operation is as long as the modulus, so the caller supplies that
    // size separately and the data may be of another length.
    Bytes out(modulus_size);
    auto r = marshaling::invoke_request_builder([&](AssembledRequest& a) {
        return marshaling::rsa_raw_request({.session_handle = session_handle,
                                            .key_handle = key_handle,
                                            .data_length = static_cast<std::uint16_t>(data.size()),
                                            .data = view(data),
                                            .output_length = static_cast<std::uint16_t>(modulus_size),
                                            .output = ma::OptOutput(out)},
                                           a);
    });
    if (r) return std::move(*r);
    // The message names the operation, which the shared record written by run does not. It must
    // stay ahead of the return, where the error is moved into the box.
    log(LogLevel::err, kRsaLogTarget, "HsmRequestFfiError for Public Key Rsa No Padding Encrypt: {}",
        r.error().debug());
    return std::unexpected(asym::caused_by<E>(E::Kind::Internal, std::move(r.error())));
}

// Takes no modulus size: the input length also serves as the output length. A 256-byte input
// therefore asks for 256 bytes back, and a caller that strips leading zeros would shrink the
// output area as well.
std::expected<HsmRequest, RsaNoPaddingDecryptRequestError> create_rsa_no_padding_decrypt_request(
    std::uint32_t session_handle, std::uint64_t key_handle, Bytes data) {
    using E = RsaNoPaddingDecryptRequestError;
    if (data.size() >= asym::kU16Limit) return std::unexpected(asym::unit<E>(E::Kind::DataBufferTooLarge));
    const auto len = static_cast<std::uint16_t>(data.size());
    Bytes out(len);
    return run<E>(
        [&](AssembledRequest& r) {
            // private_operation is left at the record's default here, whereas the private decrypt
            // and sign requests set it to true. The three otherwise fill the same fields in the
            // same way.
            return marshaling::rsa_raw_request({.session_handle = session_handle,
                                                .key_handle = key_handle,
                                                .data_length = len,
                                                .data = view(data),
                                                .output_length = len,
                                                .output = ma::OptOutput(out)},
                                               r);
        },
        E::Kind::FfiUnhandledRc, E::Kind::Internal, true);
}

// Uses the raw builder with the private operation switched on. The output is again as long as the
// input, since both are numbers of modulus size.
std::expected<HsmRequest, RsaNoPaddingPrivateDecryptRequestError> create_rsa_no_padding_private_decrypt_request(
    std::uint32_t session_handle, std::uint64_t key_handle, Bytes data) {
    using E = RsaNoPaddingPrivateDecryptRequestError;
    if (data.size() >= asym::kU16Limit) return std::unexpected(asym::unit<E>(E::Kind::DataBufferTooLarge));
    const auto len = static_cast<std::uint16_t>(data.size());
    Bytes out(len);
    auto r = marshaling::invoke_request_builder([&](AssembledRequest& a) {
        return marshaling::rsa_raw_request({.session_handle = session_handle,
                                            .key_handle = key_handle,
                                            .private_operation = true,
                                            .data_length = len,
                                            .data = view(data),
                                            .output_length = len,
                                            .output = ma::OptOutput(out)},
                                           a);
    });
    if (r) return std::move(*r);
    log(LogLevel::err, kRsaLogTarget, "HsmRequestFfiError for Private Rsa No Padding Decrypt: {}", r.error().debug());
    // Unhandled return codes are not split off here; they are boxed under Internal like the rest,
    // with the code still inside the wrapped error.
    return std::unexpected(asym::caused_by<E>(E::Kind::Internal, std::move(r.error())));
}

// Fills the same record as the private decrypt request, because an unpadded signature is the
// private key operation applied to the data. The two differ in their error types and in how a
// failure is logged and sorted.
std::expected<HsmRequest, RsaNoPaddingSignRequestError> create_rsa_no_padding_sign_request(std::uint32_t session_handle,
                                                                                           std::uint64_t key_handle,
                                                                                           Bytes data) {
    using E = RsaNoPaddingSignRequestError;
    if (data.size() >= asym::kU16Limit) return std::unexpected(asym::unit<E>(E::Kind::DataBufferTooLarge));
    const auto len = static_cast<std::uint16_t>(data.size());
    Bytes out(len);
    return run<E>(
        [&](AssembledRequest& r) {
            return marshaling::rsa_raw_request({.session_handle = session_handle,
                                                .key_handle = key_handle,
                                                .private_operation = true,
                                                .data_length = len,
                                                .data = view(data),
                                                .output_length = len,
                                                .output = ma::OptOutput(out)},
                                               r);
        },
        E::Kind::FfiUnhandledRc, E::Kind::Internal, true);
}

// ---------------------------------------------------------------- answers

std::expected<Bytes, RsaPkcsResponseError> process_rsa_pkcs_response(HsmResponse response) {
    using E = RsaPkcsResponseError;
    // A refused answer need not contain a well-formed payload, so the status has to be settled
    // before the inner payload is unpacked. Otherwise a refusal could surface as
    // PayloadProcessing.
    if (auto status = core::map_firmware_error(response.header.status); !status)
        return std::unexpected(asym::holding<E>(E::Kind::FirmwareError, status.error()));
    // The payload is handed over by move and must not be read from the response afterwards. The
    // result is the inner part, not the raw packet payload.
    auto out = marshaling::take_inner_payload(std::move(response.payload));
    if (!out) return std::unexpected(asym::caused_by<E>(E::Kind::PayloadProcessing, std::move(out.error())));
    return std::move(*out);
}

std::expected<Bytes, RsaOaepResponseError> process_rsa_oaep_encrypt_response(HsmResponse response) {
    using K = RsaOaepResponseError::Kind;
    if (auto status = core::map_firmware_error(response.header.status); !status)
        return std::unexpected(asym::holding<RsaOaepResponseError>(K::Firmware, status.error()));
    // The size is read before the payload is moved away on the next step; placed after it, the
    // record could show a length of 0.
    log(LogLevel::trace, kRsaLogTarget, "Successfully verified encrypt response packet. Payload length: {}",
        response.payload.size());
    auto out = marshaling::take_inner_payload(std::move(response.payload));
    if (!out) return std::unexpected(asym::caused_by<RsaOaepResponseError>(K::InternalError, std::move(out.error())));
    return std::move(*out);
}

// The status alone decides whether the signature is accepted. The payload is measured for the
// trace record and then dropped, so its content cannot change the result.
std::expected<void, core::FirmwareError> process_rsa_pss_verify_response(HsmResponse response) {
    if (auto status = core::map_firmware_error(response.header.status); !status)
        return std::unexpected(status.error());
    log(LogLevel::trace, kRsaLogTarget, "Verify Payload length: {}", response.payload.size());
    return {};
}

std::expected<Bytes, core::FirmwareError> process_rsa_no_padding_response(HsmResponse response) {
    if (auto status = core::map_firmware_error(response.header.status); !status)
        return std::unexpected(status.error());
    // The payload is returned whole, without the inner unpacking used for PKCS and OAEP answers.
    // An empty payload is passed on as an empty vector, so a caller that needs a fixed size has to
    // check it.
    return std::move(response.payload);
}

// Returns the length reported with the refusal. A value means the key is usable for signing; an
// error covers success, other refusals and unreadable payloads.
std::expected<std::uint16_t, RsaPkcsSignInitError> process_rsa_pkcs_sign_init_response(HsmResponse response) {
    using K = RsaPkcsSignInitError::Kind;
    return probe_answer<RsaPkcsSignInitError>(
        response, "Received invalid length error from firmware. Key can be used for sign.", K::UnexpectedSignSuccess,
        K::FirmwareError);
}

std::expected<std::uint16_t, RsaPkcsVerifyInitError> process_rsa_pkcs_verify_init_response(HsmResponse response) {
    using K = RsaPkcsVerifyInitError::Kind;
    // The kinds and the log text must match the request that was sent, since the answer itself
    // does not show which operation was probed.
    return probe_answer<RsaPkcsVerifyInitError>(
        response, "Received invalid length error from firmware. Key can be used for verify.",
        K::UnexpectedVerifySuccess, K::FirmwareError);
}

// The caller picks the operation by naming the error type as template argument. Overloads could
// not do this, as the two functions take the same parameter and differ only in their return type.
template <>
std::expected<std::uint16_t, RsaPkcsDecryptInitError> process_rsa_pkcs_crypt_init_response<RsaPkcsDecryptInitError>(
    HsmResponse response) {
    using K = RsaPkcsDecryptInitError::Kind;
    return probe_answer<RsaPkcsDecryptInitError>(
        response, "Received invalid length error from firmware. Key can be used for decryption.",
        K::UnexpectedDecryptSuccess, K::Firmware);
}

// Answers the probe built by create_rsa_pkcs_encrypt_init_request. That request travels as a sign
// command, so the encryption wording comes from this choice of error type and not from the packet.
template <>
std::expected<std::uint16_t, RsaPkcsEncryptInitError> process_rsa_pkcs_crypt_init_response<RsaPkcsEncryptInitError>(
    HsmResponse response) {
    using K = RsaPkcsEncryptInitError::Kind;
    return probe_answer<RsaPkcsEncryptInitError>(
        response, "Received invalid length error from firmware. Key can be used for encryption.",
        K::UnexpectedEncryptionSuccess, K::Firmware);
}

}  // namespace velmora::codec
