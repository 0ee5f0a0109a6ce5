/*
 * Builds the HSM requests for AES and triple-DES encryption and decryption and unpacks the
 * answers. Creating a request means checking that lengths fit its fields, preparing a zeroed
 * output buffer and letting a marshaling builder fill the request, with failures reported in the
 * error type of that command. Processing an answer maps the firmware status first and gives out
 * the payload only on success; decrypted data stays in secret memory. The probes ask for zero
 * bytes of output and take the firmware's length complaint as the sign that the key may be used.
 * Error texts come from constant tables.
 */
#include "codec/cipher_commands.hpp"

#include <fmt/format.h>

#include "codec/error_texts.hpp"
#include "codec/sym_support.hpp"
#include "core/error_payload.hpp"
#include "marshaling/requests/cipher_requests.hpp"

namespace velmora::codec {

using marshaling::AssembledRequest;
using marshaling::HsmRequest;
using marshaling::HsmResponse;
using platform::LogLevel;
using namespace sym;

namespace {

using detail::kTypeConversion;
using detail::kUnhandledRc;

namespace aes_cbc_decrypt {
using Kind = CreateDecryptAesCbcRequestErrorKind;
// Texts of one error type, reached through its table() function further down. Each command has its
// own namespace, so that every table can be called kRows and every kind enumeration Kind without a
// clash.
constexpr core::Row kRows[] = {
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
    VELMORA_ROW(TypeConversion, kTypeConversion, No, No),
    VELMORA_ROW(Internal, "Failed to create AES-CBC decrypt request. Error: {}", Payload, Payload),
};
// Stops the build unless core::rows_complete accepts the table. As in the tables below, the
// argument is the kind of the last row, so a kind added at the end changes the rows and this
// argument together.
static_assert(core::rows_complete<Kind::Internal>(kRows));
}  // namespace aes_cbc_decrypt

namespace aes_cbc_encrypt {
using Kind = CreateEncryptAesCbcRequestErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
    VELMORA_ROW(Padding, "Padding error: {}.", Payload, Payload),
    VELMORA_ROW(TypeConversion, kTypeConversion, No, No),
    VELMORA_ROW(Internal, "Failed to create encrypt Aes-Cbc request. Error: {}", Payload, Payload),
};
static_assert(core::rows_complete<Kind::Internal>(kRows));
}  // namespace aes_cbc_encrypt

namespace aes_ecb_decrypt {
using Kind = CreateDecryptAesEcbRequestErrorKind;
// Two of these texts are written out here instead of using kUnhandledRc and kTypeConversion, so a
// change to the shared texts does not reach AES-ECB decryption.
constexpr core::Row kRows[] = {
    VELMORA_ROW(FfiUnhandledRc,
                "Unhandled code received from ARK1 provider when generating AES-ECB decryption request. Error: "
                "{:08X?}.",
                Yes, No),
    VELMORA_ROW(TypeConversion, "Failed to convert ciphertext length into u16", No, No),
    VELMORA_ROW(Internal, "Failed to create AES-ECB decrypt request. Error: {}", Payload, Payload),
};
static_assert(core::rows_complete<Kind::Internal>(kRows));
}  // namespace aes_ecb_decrypt

namespace aes_ecb_encrypt {
using Kind = CreateEncryptAesEcbRequestErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
    VELMORA_ROW(TypeConversion, kTypeConversion, No, No),
    VELMORA_ROW(Internal, "Failed to create encrypt Aes-Ecb request. Error: {}", Payload, Payload),
};
static_assert(core::rows_complete<Kind::Internal>(kRows));
}  // namespace aes_ecb_encrypt

namespace aes_ctr_encrypt {
using Kind = CreateEncryptAesCtrRequestErrorKind;
// The TypeConversion row is a bare placeholder because the create function formats the whole
// sentence, including the length that did not fit. The AES-CBC tables use a fixed text for the
// same kind and carry no number.
constexpr core::Row kRows[] = {
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
    VELMORA_ROW(TypeConversion, "{}", No, No),
    VELMORA_ROW(Internal, "Failed to create EncryptAesCtr request. Error: {}", Payload, Payload),
    VELMORA_ROW(HsmError, "HSM returned error. Error: {}", Payload, Payload),
};
static_assert(core::rows_complete<Kind::HsmError>(kRows));
}  // namespace aes_ctr_encrypt

namespace des3_cbc_decrypt {
using Kind = CreateDecryptDes3CbcRequestErrorKind;
// LengthTypeConversion shows the sentence formatted by the create function, as TypeConversion does
// for AES-CTR.
constexpr core::Row kRows[] = {
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
    VELMORA_ROW(LengthTypeConversion, "{}", No, No),
    VELMORA_ROW(Internal, "Failed to create decrypt Des3-Cbc request. Error: {}", Payload, Payload),
};
static_assert(core::rows_complete<Kind::Internal>(kRows));
}  // namespace des3_cbc_decrypt

namespace des3_cbc_encrypt {
using Kind = CreateEncryptDes3CbcRequestErrorKind;
// LengthTypeConversion covers two different failures in encryption, the input length and the
// output length; only the formatted sentence tells them apart.
constexpr core::Row kRows[] = {
    VELMORA_ROW(FfiUnhandledRc, kUnhandledRc, Yes, No),
    VELMORA_ROW(Padding, "Padding error: {}.", Payload, Payload),
    VELMORA_ROW(LengthTypeConversion, "{}", No, No),
    VELMORA_ROW(Internal, "Failed to create encrypt Des3-Cbc request. Error: {}", Payload, Payload),
};
static_assert(core::rows_complete<Kind::Internal>(kRows));
}  // namespace des3_cbc_encrypt

namespace decrypt_init_request {
using Kind = DecryptInitRequestErrorKind;
// The probe builders report their failures as Internal, with the underlying error as the cause
// shown in the placeholder.
constexpr core::Row kRows[] = {
    VELMORA_ROW(Internal, "Failed to create decrypt init request. Error: {}", Payload, Payload),
    VELMORA_ROW(LengthConversion, "Failed to convert the length to the expected: {}", No, No),
};
static_assert(core::rows_complete<Kind::LengthConversion>(kRows));
}  // namespace decrypt_init_request

namespace encrypt_init_request {
using Kind = EncryptInitRequestErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(Internal, "Failed to create encrypt init request. Error: {}", Payload, Payload),
};
static_assert(core::rows_complete<Kind::Internal>(kRows));
}  // namespace encrypt_init_request

namespace decrypt_init {
using Kind = DecryptInitErrorKind;
// The Firmware row adds no words of its own and shows the firmware error that probe_response
// stored. UnexpectedSuccess exists because a success status is a failure for a probe.
constexpr core::Row kRows[] = {
    VELMORA_ROW(Firmware, "{}", Payload, Payload),
    VELMORA_ROW(UnexpectedSuccess, "Unexpected success code received for decryption.", Yes, No),
};
static_assert(core::rows_complete<Kind::UnexpectedSuccess>(kRows));
}  // namespace decrypt_init

namespace encrypt_init {
using Kind = EncryptInitErrorKind;
// Has the same two kinds as the decryption table, because probe_response names both of them for
// whichever error type it is given.
constexpr core::Row kRows[] = {
    VELMORA_ROW(Firmware, "{}", Payload, Payload),
    VELMORA_ROW(UnexpectedSuccess, "Unexpected success code received for encryption.", Yes, No),
};
static_assert(core::rows_complete<Kind::UnexpectedSuccess>(kRows));
}  // namespace encrypt_init

// One AES block of 16 bytes and one DES block of 8 bytes: the shortest inputs that are whole
// blocks, so the data length itself gives no cause for complaint.
constexpr std::size_t kProbeAesData = 16;
constexpr std::size_t kProbeDes3Data = 8;

// The parentheses matter: they ask for n bytes of value 0, where braces would make a list of two
// elements. Zero gives an empty buffer, which the AES probes rely on.
Bytes zero_buffer(std::size_t n) { return Bytes(n, 0); }

// Lays the number out with its lowest byte first, independent of the byte order of the host. An iv
// of 0x0102030405060708 becomes the bytes 08 07 06 05 04 03 02 01: i = 0 takes the lowest 8 bits,
// i = 7 the highest.
std::array<std::uint8_t, 8> des3_iv_bytes(std::uint64_t iv) {
    std::array<std::uint8_t, 8> b{};
    for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(iv >> (8 * i));
    return b;
}

// With `key_header` the key handle is attached; its failure becomes the error's Internal.
template <class E>
std::expected<HsmRequest, E> with_key_header(std::expected<HsmRequest, E> req, std::uint64_t key, bool key_header,
                                             typename E::Kind internal) {
    // A failed build passes through with its own error, so callers can hand over the result of
    // run_builder without testing it first.
    if (!req || !key_header) return req;
    // Changes the finished request in place, which is why it can only follow a successful build.
    // If it fails, the request is given up and the caller receives the error alone.
    if (auto r = marshaling::attach_extended_header(*req, key); !r) {
        return std::unexpected(caused_by<E>(internal, std::move(r.error())));
    }
    return req;
}

// The shared path for answers that carry ciphertext. The record text is a format string checked at
// compile time and has to take exactly one number, the payload length.
std::expected<Bytes, core::FirmwareError> block_cipher_response(HsmResponse response, std::string_view target,
                                                                fmt::format_string<std::size_t> record) {
    // The status is judged before the payload is touched; on a firmware error the payload is
    // dropped together with the response.
    if (auto r = core::map_firmware_error(response.header.status); !r) return std::unexpected(r.error());
    platform::log(LogLevel::trace, target, record, response.payload.size());
    // A member of a parameter is not moved implicitly on return, so the explicit move is what
    // avoids a copy of the payload.
    return std::move(response.payload);
}

// The same for an answer whose payload is a plaintext, kept in secret memory.
std::expected<secret_alloc::SecretVec, core::FirmwareError> block_cipher_secret_response(
    marshaling::SecretHsmResponse response, std::string_view target, fmt::format_string<std::size_t> record) {
    // Follows the same order as block_cipher_response. It is a separate function because the
    // payload type differs: a SecretVec is moved on as it is and never passes through an ordinary
    // Bytes buffer here. The log line holds the length only, not the contents.
    if (auto r = core::map_firmware_error(response.header.status); !r) return std::unexpected(r.error());
    platform::log(LogLevel::trace, target, record, response.payload.size());
    return std::move(response.payload);
}

// The probes: the result-size answer means the key may be used.
template <class E>
std::expected<void, E> probe_response(const HsmResponse& response, std::string_view target, std::string_view what) {
    // Turns the usual reading of a status around. The probe request offers no room for output, so
    // a length error is the good answer, a success status is an error, and other firmware errors
    // are passed on as the reason why the key cannot be used.
    auto r = core::map_firmware_error(response.header.status);
    if (r) return std::unexpected(unit<E>(E::Kind::UnexpectedSuccess));
    // Only this one kind counts as a pass. Accepting further kinds would report keys as usable
    // that the firmware has refused for another reason.
    if (r.error().kind() == core::FirmwareErrorKind::InvalidLength) {
        platform::log(LogLevel::trace, target, "Received invalid length error from firmware. Key can be used for {}.",
                      what);
        return {};
    }
    return std::unexpected(holding<E>(E::Kind::Firmware, r.error()));
}

}  // namespace

// Links the error types to the tables above. The arrays have static storage, so the spans returned
// here stay valid for the whole run of the program.
std::span<const core::Row> CreateDecryptAesCbcRequestError::table() noexcept { return aes_cbc_decrypt::kRows; }
std::span<const core::Row> CreateEncryptAesCbcRequestError::table() noexcept { return aes_cbc_encrypt::kRows; }
std::span<const core::Row> CreateDecryptAesEcbRequestError::table() noexcept { return aes_ecb_decrypt::kRows; }
std::span<const core::Row> CreateEncryptAesEcbRequestError::table() noexcept { return aes_ecb_encrypt::kRows; }
std::span<const core::Row> CreateEncryptAesCtrRequestError::table() noexcept { return aes_ctr_encrypt::kRows; }
std::span<const core::Row> CreateDecryptDes3CbcRequestError::table() noexcept { return des3_cbc_decrypt::kRows; }
std::span<const core::Row> CreateEncryptDes3CbcRequestError::table() noexcept { return des3_cbc_encrypt::kRows; }
std::span<const core::Row> DecryptInitRequestError::table() noexcept { return decrypt_init_request::kRows; }
std::span<const core::Row> EncryptInitRequestError::table() noexcept { return encrypt_init_request::kRows; }
std::span<const core::Row> DecryptInitError::table() noexcept { return decrypt_init::kRows; }
std::span<const core::Row> EncryptInitError::table() noexcept { return encrypt_init::kRows; }

// ---------------------------------------------------------------- AES-CBC

std::expected<HsmRequest, CreateEncryptAesCbcRequestError> create_aes_cbc_encrypt_request(
    std::uint64_t key, std::uint32_t session, const AesIv& iv, Bytes plaintext, std::size_t expected_output_length) {
    using E = CreateEncryptAesCbcRequestError;
    using K = E::Kind;
    // The request stores the input length in 16 bits, so 65535 bytes is the longest input and
    // 65536 fails. The test has to come before the cast further down, which would otherwise cut
    // 65536 to 0.
    if (!fits_u16(plaintext.size())) {
        platform::log(LogLevel::err, kAesLogTarget, "Failed to convert plaintext length {} into u16", plaintext.size());
        return std::unexpected(unit<E>(K::TypeConversion));
    }
    platform::log(LogLevel::trace, kAesLogTarget, "Plaintext length {}", plaintext.size());
    // The output length has a 32-bit field, hence the wider limit. This failure returns the same
    // kind as the one above but writes no log record, so the log tells the two apart.
    if (!fits_u32(expected_output_length)) return std::unexpected(unit<E>(K::TypeConversion));
    // The caller chooses the output size, since the length after encryption depends on padding
    // that this function does not work out. A size of 0 is allowed and is what the probes use.
    Bytes output = zero_buffer(expected_output_length);
    const auto out_len = static_cast<std::uint32_t>(expected_output_length);
    const marshaling::CipherData data{static_cast<std::uint16_t>(plaintext.size()), plaintext};
    // The lambda borrows the buffers and values of this call by reference, so it is only good for
    // use before the function returns. The two kinds at the end tell the shared run_builder which
    // members of this error type to report with.
    return run_builder<E>(
        [&](AssembledRequest& r) {
            return marshaling::build_aes_cbc_encrypt_request({.session_handle = session,
                                                              .data = data,
                                                              .output = std::span<std::uint8_t>(output),
                                                              .output_length = out_len,
                                                              .iv = iv,
                                                              .key_handle = key},
                                                             r);
        },
        kAesLogTarget, "Encrypt Aes Cbc received HsmRequestFfiError. Error: {}", true, K::FfiUnhandledRc, K::Internal);
}

std::expected<HsmRequest, CreateDecryptAesCbcRequestError> create_aes_cbc_decrypt_request(
    std::uint64_t key, std::uint32_t session, const AesIv& iv, Bytes ciphertext, std::size_t expected_output_length) {
    using E = CreateDecryptAesCbcRequestError;
    using K = E::Kind;
    // The limit of 65535 bytes applies to ciphertext as well, and the log record is the only place
    // that names the length, because the error text is fixed.
    if (!fits_u16(ciphertext.size())) {
        platform::log(LogLevel::err, kAesLogTarget, "Failed to convert ciphertext length {} into u16",
                      ciphertext.size());
        return std::unexpected(unit<E>(K::TypeConversion));
    }
    platform::log(LogLevel::trace, kAesLogTarget, "ciphertext length {}", ciphertext.size());
    if (!fits_u32(expected_output_length)) return std::unexpected(unit<E>(K::TypeConversion));
    // Sized by the caller and not by the ciphertext, which lets the decryption probe ask for zero
    // bytes while still sending a full block.
    Bytes output = zero_buffer(expected_output_length);
    const auto out_len = static_cast<std::uint32_t>(expected_output_length);
    const marshaling::CipherData data{static_cast<std::uint16_t>(ciphertext.size()), ciphertext};
    return run_builder<E>(
        [&](AssembledRequest& r) {
            return marshaling::build_aes_cbc_decrypt_request({.session_handle = session,
                                                              .data = data,
                                                              .output = std::span<std::uint8_t>(output),
                                                              .output_length = out_len,
                                                              .iv = iv,
                                                              .key_handle = key},
                                                             r);
        },
        kAesLogTarget, "Decrypt Aes Cbc received HsmRequestFfiError. Error: {}", true, K::FfiUnhandledRc, K::Internal);
}

// Takes the response by value so that the payload can be moved out; the caller's response is used
// up.
std::expected<Bytes, core::FirmwareError> process_aes_cbc_encrypt_response(HsmResponse response) {
    return block_cipher_response(std::move(response), kAesLogTarget,
                                 "Successfully verified encrypt response packet. Payload length: {}");
}
// Expects a SecretHsmResponse, so the plaintext has to be received into secret memory before this
// call and leaves it in the same kind of buffer.
std::expected<secret_alloc::SecretVec, core::FirmwareError> process_aes_cbc_decrypt_response(
    marshaling::SecretHsmResponse response) {
    return block_cipher_secret_response(std::move(response), kAesLogTarget,
                                        "Successfully verified decrypt response packet. Payload length: {}");
}

// ---------------------------------------------------------------- AES-ECB

std::expected<HsmRequest, CreateEncryptAesEcbRequestError> create_aes_ecb_encrypt_request(
    std::uint64_t key, std::uint32_t session, std::span<const std::uint8_t> plaintext) {
    using E = CreateEncryptAesEcbRequestError;
    using K = E::Kind;
    // The same 16-bit limit as for AES-CBC. There is no second test for the output, because its
    // size is taken from the input that has just passed.
    if (!fits_u16(plaintext.size())) {
        platform::log(LogLevel::err, kAesLogTarget, "Failed to convert plaintext length {} into u16", plaintext.size());
        return std::unexpected(unit<E>(K::TypeConversion));
    }
    platform::log(LogLevel::trace, kAesLogTarget, "Plaintext length {}", plaintext.size());
    // ECB without padding gives as many bytes as it takes, so the buffer matches the input. The
    // request has no separate output length here; the span alone carries the size.
    Bytes output = zero_buffer(plaintext.size());
    const marshaling::CipherData data{static_cast<std::uint16_t>(plaintext.size()), plaintext};
    return run_builder<E>(
        [&](AssembledRequest& r) {
            return marshaling::build_aes_ecb_encrypt_request(
                {.session_handle = session, .data = data, .output = std::span<std::uint8_t>(output), .key_handle = key},
                r);
        },
        kAesLogTarget, "Encrypt Aes Ecb received HsmRequestFfiError. Error: {}", true, K::FfiUnhandledRc, K::Internal);
}

// The session comes before the key here, while the other create functions in this file take the
// key first. Both are plain integers, so swapped arguments convert without an error: the key
// handle would be cut to 32 bits and used as the session.
std::expected<HsmRequest, CreateDecryptAesEcbRequestError> create_aes_ecb_decrypt_request(
    std::uint32_t session, std::uint64_t key, std::span<const std::uint8_t> ciphertext) {
    using E = CreateDecryptAesEcbRequestError;
    using K = E::Kind;
    if (!fits_u16(ciphertext.size())) {
        platform::log(LogLevel::err, kAesLogTarget, "Failed to convert ciphertext length {} into u16",
                      ciphertext.size());
        return std::unexpected(unit<E>(K::TypeConversion));
    }
    platform::log(LogLevel::trace, kAesLogTarget, "Ciphertext length {}", ciphertext.size());
    // The plaintext has the length of the ciphertext, so 32 bytes in means room for 32 bytes out.
    Bytes output = zero_buffer(ciphertext.size());
    const marshaling::CipherData data{static_cast<std::uint16_t>(ciphertext.size()), ciphertext};
    return run_builder<E>(
        [&](AssembledRequest& r) {
            return marshaling::build_aes_ecb_decrypt_request(
                {.session_handle = session, .data = data, .output = std::span<std::uint8_t>(output), .key_handle = key},
                r);
        },
        kAesLogTarget, "Error when creating request for AES-ECB decryption. Internal error: {}", true,
        K::FfiUnhandledRc, K::Internal);
}

std::expected<Bytes, core::FirmwareError> process_aes_ecb_encrypt_response(HsmResponse response) {
    return block_cipher_response(std::move(response), kAesLogTarget,
                                 "Successfully verified encrypt response packet. Payload length: {}");
}
// Differs from the AES-CBC version only in the text of its log record.
std::expected<secret_alloc::SecretVec, core::FirmwareError> process_aes_ecb_decrypt_response(
    marshaling::SecretHsmResponse response) {
    return block_cipher_secret_response(std::move(response), kAesLogTarget,
                                        "Successfully verified AES-ECB decryption response packet. Payload length: {}");
}

// ---------------------------------------------------------------- AES-CTR

std::expected<HsmRequest, CreateEncryptAesCtrRequestError> create_aes_ctr_encrypt_request(std::uint64_t key,
                                                                                          std::uint32_t session,
                                                                                          const AesIv& counter_block,
                                                                                          Bytes plaintext) {
    using E = CreateEncryptAesCtrRequestError;
    using K = E::Kind;
    // The error carries the formatted length itself, so this path does not need the separate error
    // log record that AES-CBC and AES-ECB write.
    if (!fits_u16(plaintext.size())) {
        return std::unexpected(
            texted<E>(K::TypeConversion, fmt::format("Failed to convert plaintext length {} into u16", plaintext.size())));
    }
    platform::log(LogLevel::trace, kAesLogTarget, "Plaintext length {}", plaintext.size());
    // Counter mode works as a stream cipher: the output is as long as the input, with no padding
    // and no need for whole blocks. 20 bytes of plaintext give 20 bytes of room.
    Bytes output = zero_buffer(plaintext.size());
    const marshaling::CipherData data{static_cast<std::uint16_t>(plaintext.size()), plaintext};
    return run_builder<E>(
        [&](AssembledRequest& r) {
            // The counter block takes the place of an IV. CTR loses its protection when a counter
            // block is used twice with one key, and nothing here keeps track of that, so it is up
            // to the caller.
            return marshaling::build_aes_ctr_encrypt_request({.session_handle = session,
                                                              .data = data,
                                                              .output = std::span<std::uint8_t>(output),
                                                              .counter_block = counter_block,
                                                              .key_handle = key},
                                                             r);
        },
        kAesLogTarget, "Encrypt Aes Ctr received HsmRequestFfiError. Error: {}", true, K::FfiUnhandledRc, K::Internal);
}

// In counter mode, decryption applies the same key stream as encryption, so the counter block has
// to be the one the data was encrypted with. The request still goes through a builder of its own
// and reports in a separate error type.
std::expected<HsmRequest, CreateDecryptAesCtrRequestError> create_aes_ctr_decrypt_request(std::uint64_t key,
                                                                                          std::uint32_t session,
                                                                                          const AesIv& counter_block,
                                                                                          Bytes ciphertext) {
    using E = CreateDecryptAesCtrRequestError;
    using K = E::Kind;
    if (!fits_u16(ciphertext.size())) {
        return std::unexpected(texted<E>(
            K::TypeConversion, fmt::format("Failed to convert ciphertext length {} into u16", ciphertext.size())));
    }
    platform::log(LogLevel::trace, kAesLogTarget, "Ciphertext length {}", ciphertext.size());
    // As for encryption, the length is carried over unchanged, and an empty input leads to an
    // empty buffer.
    Bytes output = zero_buffer(ciphertext.size());
    const marshaling::CipherData data{static_cast<std::uint16_t>(ciphertext.size()), ciphertext};
    return run_builder<E>(
        [&](AssembledRequest& r) {
            return marshaling::build_aes_ctr_decrypt_request({.session_handle = session,
                                                              .data = data,
                                                              .output = std::span<std::uint8_t>(output),
                                                              .counter_block = counter_block,
                                                              .key_handle = key},
                                                             r);
        },
        kAesLogTarget, "{}", false, K::FfiUnhandledRc, K::Internal);
}

std::expected<Bytes, core::FirmwareError> process_aes_ctr_encrypt_response(HsmResponse response) {
    return block_cipher_response(std::move(response), kAesLogTarget,
                                 "Successfully verified encrypt response packet. Payload length: {}");
}
std::expected<secret_alloc::SecretVec, core::FirmwareError> process_aes_ctr_decrypt_response(
    marshaling::SecretHsmResponse response) {
    // The steps of block_cipher_secret_response written out, with the status tested before the
    // payload is logged or moved. A change to the shared function does not reach this one and has
    // to be repeated here.
    if (auto r = core::map_firmware_error(response.header.status); !r) return std::unexpected(r.error());
    platform::log(LogLevel::trace, kAesLogTarget, "Successfully verified decrypt response packet. Payload length: {}",
                  response.payload.size());
    return std::move(response.payload);
}

// ---------------------------------------------------------------- Triple-DES

std::expected<HsmRequest, CreateEncryptDes3CbcRequestError> create_des3_cbc_encrypt_request(
    std::uint64_t key, std::uint32_t session, std::uint64_t iv, Bytes plaintext, std::size_t expected_output_length,
    bool key_header) {
    using E = CreateEncryptDes3CbcRequestError;
    using K = E::Kind;
    // Triple-DES requests store the input length in 16 bits too, and the sentence built here
    // becomes the whole text of the error.
    if (!fits_u16(plaintext.size())) {
        return std::unexpected(texted<E>(K::LengthTypeConversion,
                                         fmt::format("Failed to convert plaintext length {} into u16", plaintext.size())));
    }
    platform::log(LogLevel::trace, kDes3LogTarget, "Plaintext length {}", plaintext.size());
    // Has the same kind as the failure above but a sentence of its own, so the two can be told
    // apart without the log.
    if (!fits_u32(expected_output_length)) {
        return std::unexpected(texted<E>(
            K::LengthTypeConversion, fmt::format("Failed to convert output length {} into u32", expected_output_length)));
    }
    Bytes output = zero_buffer(expected_output_length);
    const auto out_len = static_cast<std::uint32_t>(expected_output_length);
    // The IV arrives as a number and is sent as eight bytes, lowest byte first. The array has to
    // be a named local because the lambda below refers to it.
    const auto iv_bytes = des3_iv_bytes(iv);
    const marshaling::CipherData data{static_cast<std::uint16_t>(plaintext.size()), plaintext};
    auto req = run_builder<E>(
        [&](AssembledRequest& r) {
            return marshaling::build_des3_cbc_encrypt_request({.session_handle = session,
                                                               .data = data,
                                                               .output = std::span<std::uint8_t>(output),
                                                               .output_length = out_len,
                                                               .iv = iv_bytes,
                                                               .key_handle = key},
                                                              r);
        },
        kDes3LogTarget, "Encrypt Des3 Cbc received HsmRequestFfiError. Error: {}", true, K::FfiUnhandledRc,
        K::Internal);
    // The header can only be attached to a finished request, so this is the last step. When
    // key_header is false the request goes back as it was built.
    return with_key_header(std::move(req), key, key_header, K::Internal);
}

std::expected<HsmRequest, CreateDecryptDes3CbcRequestError> create_des3_cbc_decrypt_request(
    std::uint64_t key, std::uint32_t session, std::uint64_t iv, std::span<const std::uint8_t> ciphertext,
    bool key_header) {
    using E = CreateDecryptDes3CbcRequestError;
    using K = E::Kind;
    if (!fits_u16(ciphertext.size())) {
        return std::unexpected(texted<E>(
            K::LengthTypeConversion, fmt::format("Failed to convert ciphertext length {} into u16", ciphertext.size())));
    }
    platform::log(LogLevel::trace, kDes3LogTarget, "Ciphertext length {}", ciphertext.size());
    // CBC plaintext is never longer than its ciphertext, so the input length is always enough room
    // and the caller does not pass a size. This also means that this function cannot ask for zero
    // bytes of output unless the input is empty.
    Bytes output = zero_buffer(ciphertext.size());
    // Needs no test of its own: a length that fits 16 bits also fits 32.
    const auto out_len = static_cast<std::uint32_t>(ciphertext.size());
    const auto iv_bytes = des3_iv_bytes(iv);
    const marshaling::CipherData data{static_cast<std::uint16_t>(ciphertext.size()), ciphertext};
    auto req = run_builder<E>(
        [&](AssembledRequest& r) {
            return marshaling::build_des3_cbc_decrypt_request({.session_handle = session,
                                                               .data = data,
                                                               .output = std::span<std::uint8_t>(output),
                                                               .output_length = out_len,
                                                               .iv = iv_bytes,
                                                               .key_handle = key},
                                                              r);
        },
        kDes3LogTarget, "{}", false, K::FfiUnhandledRc, K::Internal);
    // A failed attachment is reported as Internal, the same kind that run_builder is given for its
    // own use, so only the cause tells the two apart.
    return with_key_header(std::move(req), key, key_header, K::Internal);
}

std::expected<HsmRequest, CreateEncryptDes3EcbRequestError> create_des3_ecb_encrypt_request(std::uint64_t key,
                                                                                            std::uint32_t session,
                                                                                            Bytes plaintext,
                                                                                            bool key_header) {
    using E = CreateEncryptDes3EcbRequestError;
    using K = E::Kind;
    // The error keeps the length as a number, not as a finished sentence as in the CBC functions.
    if (!fits_u16(plaintext.size())) return std::unexpected(numbered<E>(K::TypeConversion, plaintext.size()));
    platform::log(LogLevel::trace, kDes3LogTarget, "Plaintext length {}", plaintext.size());
    // Rounds up to whole 8-byte blocks: 10 gives (10 + 7) / 8 * 8 = 16, 16 stays 16 and 0 stays 0.
    // The sum cannot overflow after the test above. The longest input, 65535, needs 65536 bytes,
    // one more than 16 bits can hold, so this size must not be squeezed into a field like the
    // input length.
    Bytes output = zero_buffer((plaintext.size() + 7) / 8 * 8);
    const marshaling::CipherData data{static_cast<std::uint16_t>(plaintext.size()), plaintext};
    auto req = run_builder<E>(
        [&](AssembledRequest& r) {
            return marshaling::build_des3_ecb_encrypt_request(
                {.session_handle = session, .data = data, .output = std::span<std::uint8_t>(output), .key_handle = key},
                r);
        },
        kDes3LogTarget, "Encrypt Des3 Ecb received HsmRequestFfiError. Error: {}", true, K::FfiUnhandledRc,
        K::Internal);
    // Attaches the header after the build, in the same way as the CBC functions.
    return with_key_header(std::move(req), key, key_header, K::Internal);
}

std::expected<HsmRequest, CreateDecryptDes3EcbRequestError> create_des3_ecb_decrypt_request(
    std::uint64_t key, std::uint32_t session, std::span<const std::uint8_t> ciphertext, bool key_header) {
    using E = CreateDecryptDes3EcbRequestError;
    using K = E::Kind;
    // Tested before the rounding and before the cast, both of which depend on the length being at
    // most 65535.
    if (!fits_u16(ciphertext.size())) return std::unexpected(numbered<E>(K::TypeConversion, ciphertext.size()));
    platform::log(LogLevel::trace, kDes3LogTarget, "Ciphertext length {}", ciphertext.size());
    // Uses the same rounding as encryption. For ciphertext made of whole blocks it changes
    // nothing: 24 gives 31 / 8 * 8 = 24.
    Bytes output = zero_buffer((ciphertext.size() + 7) / 8 * 8);
    const marshaling::CipherData data{static_cast<std::uint16_t>(ciphertext.size()), ciphertext};
    auto req = run_builder<E>(
        [&](AssembledRequest& r) {
            return marshaling::build_des3_ecb_decrypt_request(
                {.session_handle = session, .data = data, .output = std::span<std::uint8_t>(output), .key_handle = key},
                r);
        },
        kDes3LogTarget, "Decrypt Des3 Ecb received HsmRequestFfiError. Error: {}", true, K::FfiUnhandledRc,
        K::Internal);
    // With key_header false, or after a failed build, this returns its input untouched.
    return with_key_header(std::move(req), key, key_header, K::Internal);
}

// Generates the two encryption handlers, which differ in name only, and is undefined right after
// use so that it cannot leak into later code. The decryption handlers are written out because they
// use the secret response and payload types.
#define VELMORA_DES3_RESPONSE(name)                                                                  \
    std::expected<Bytes, core::FirmwareError> name(HsmResponse response) {                           \
        return block_cipher_response(std::move(response), kDes3LogTarget,                            \
                                     "Successfully verified response packet. Payload length: {}"); \
    }
VELMORA_DES3_RESPONSE(process_des3_cbc_encrypt_response)
VELMORA_DES3_RESPONSE(process_des3_ecb_encrypt_response)
#undef VELMORA_DES3_RESPONSE

std::expected<secret_alloc::SecretVec, core::FirmwareError> process_des3_cbc_decrypt_response(
    marshaling::SecretHsmResponse response) {
    // The log text is the same for both triple-DES modes and both directions, so a log record
    // alone does not show which command was answered.
    return block_cipher_secret_response(std::move(response), kDes3LogTarget,
                                        "Successfully verified response packet. Payload length: {}");
}
std::expected<secret_alloc::SecretVec, core::FirmwareError> process_des3_ecb_decrypt_response(
    marshaling::SecretHsmResponse response) {
    return block_cipher_secret_response(std::move(response), kDes3LogTarget,
                                        "Successfully verified response packet. Payload length: {}");
}

// ---------------------------------------------------------------- key-usability probes

std::expected<HsmRequest, DecryptInitRequestError> create_aes_decrypt_init_request(std::uint64_t key,
                                                                                  std::uint32_t session) {
    // An ordinary CBC decryption of one zero block with a zero IV and an output length of 0. The
    // answer is never meant to hold data: process_aes_decrypt_init_response waits for the firmware
    // to object to the length.
    auto r = create_aes_cbc_decrypt_request(key, session, AesIv{}, zero_buffer(kProbeAesData), 0);
    // Whatever kind the CBC builder reported, the caller sees Internal, with the original error
    // kept as the cause.
    if (!r) return std::unexpected(caused_by<DecryptInitRequestError>(DecryptInitRequestErrorKind::Internal, r.error()));
    return std::move(*r);
}

std::expected<HsmRequest, EncryptInitRequestError> create_aes_encrypt_init_request(std::uint64_t key,
                                                                                  std::uint32_t session) {
    // The same probe in the other direction. It has to be sent as an encryption, because the
    // answer is read as a statement about that use of the key.
    auto r = create_aes_cbc_encrypt_request(key, session, AesIv{}, zero_buffer(kProbeAesData), 0);
    if (!r) return std::unexpected(caused_by<EncryptInitRequestError>(EncryptInitRequestErrorKind::Internal, r.error()));
    return std::move(*r);
}

std::expected<HsmRequest, DecryptInitRequestError> create_des3_decrypt_init_request(std::uint64_t key,
                                                                                   std::uint32_t session,
                                                                                   bool key_header) {
    using E = DecryptInitRequestError;
    // Built by hand, because create_des3_cbc_decrypt_request sets the output length to the length
    // of its input. One 8-byte block would then ask for 8 bytes of output, and the firmware would
    // have no length to object to.
    const Bytes data = zero_buffer(kProbeDes3Data);
    // Eight zero bytes, the size of the IV for a cipher with 8-byte blocks.
    const Bytes iv = zero_buffer(8);
    const std::uint32_t out_len = 0;
    // No output buffer is named, which agrees with the output length of 0. The builder is called
    // without run_builder, so its failures are not split into kinds and all become Internal below.
    auto r = marshaling::invoke_request_builder([&](AssembledRequest& a) {
        return marshaling::build_des3_cbc_decrypt_request({.session_handle = session,
                                                           .data = {static_cast<std::uint16_t>(data.size()), data},
                                                           .output_length = out_len,
                                                           .iv = iv,
                                                           .key_handle = key},
                                                          a);
    });
    if (!r) return std::unexpected(caused_by<E>(E::Kind::Internal, std::move(r.error())));
    // The request is wrapped in an expected with the error type spelled out, because
    // with_key_header takes an expected and deduces its error type from it.
    return with_key_header(std::expected<HsmRequest, E>(std::move(*r)), key, key_header, E::Kind::Internal);
}

std::expected<HsmRequest, EncryptInitRequestError> create_des3_encrypt_init_request(std::uint64_t key,
                                                                                   std::uint32_t session,
                                                                                   bool key_header) {
    // The normal function will do here, since it takes the output length as an argument: the 0
    // after the session is the IV, the one after the data is the output length. It also attaches
    // the key header, so that must not be repeated.
    auto r = create_des3_cbc_encrypt_request(key, session, 0, zero_buffer(kProbeDes3Data), 0, key_header);
    if (!r) return std::unexpected(caused_by<EncryptInitRequestError>(EncryptInitRequestErrorKind::Internal, r.error()));
    return std::move(*r);
}

// Meant only for answers to the matching init request. A normal decryption answer with a success
// status would come out as UnexpectedSuccess, and its payload would be lost.
std::expected<void, DecryptInitError> process_aes_decrypt_init_response(HsmResponse response) {
    return probe_response<DecryptInitError>(response, kAesLogTarget, "decryption");
}
std::expected<void, EncryptInitError> process_aes_encrypt_init_response(HsmResponse response) {
    // The error type is named explicitly because it appears only in the return type and cannot be
    // deduced from the arguments.
    return probe_response<EncryptInitError>(response, kAesLogTarget, "encryption");
}
std::expected<void, DecryptInitError> process_des3_decrypt_init_response(HsmResponse response) {
    // Triple-DES probes are judged by the same rule as AES ones; only the log target differs.
    return probe_response<DecryptInitError>(response, kDes3LogTarget, "decryption");
}
std::expected<void, EncryptInitError> process_des3_encrypt_init_response(HsmResponse response) {
    return probe_response<EncryptInitError>(response, kDes3LogTarget, "encryption");
}

}  // namespace velmora::codec
