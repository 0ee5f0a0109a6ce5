/*
 * Turns the answers of RSA commands with secret results into secret memory. Each function checks
 * the header status before touching the payload, so a failing answer yields only its firmware
 * error. The two padded forms then share one helper that strips the length prefix, while the raw
 * form passes the payload through whole.
 */
#include "codec/rsa_secret_answers.hpp"

#include <utility>

#include "codec/command_support.hpp"

namespace velmora::codec {

namespace {

// The bytes a big-endian u16 length prefix names, copied into secret memory.
std::expected<secret_alloc::SecretVec, marshaling::MarshalingError> secret_inner_payload(
    std::span<const std::uint8_t> payload) {
    auto n = marshaling::inner_payload_length(payload);
    if (!n) return std::unexpected(std::move(n.error()));
    // Unsigned subtraction: it relies on the length read above failing for payloads under two
    // bytes, or it would wrap.
    const std::size_t rest = payload.size() - 2;
    // Surplus bytes are tolerated and dropped: 00 03 AA BB CC DD gives rest 4, length 3 and the
    // result AA BB CC. With prefix 00 05 the same four bytes are refused.
    if (rest < *n) {
        return std::unexpected(
            marshaling::MarshalingError::with_values(marshaling::MarshalingErrorKind::PayloadLengthInvalid, rest, *n));
    }
    return secret_alloc::SecretVec::copy_of(payload.subspan(2, *n));
}

}  // namespace

std::expected<secret_alloc::SecretVec, RsaPkcsResponseError> process_rsa_pkcs_secret_response(
    marshaling::SecretHsmResponse response) {
    using E = RsaPkcsResponseError;
    if (auto status = core::map_firmware_error(response.header.status); !status)
        return std::unexpected(support::holding<E>(E::Kind::FirmwareError, status.error()));
    auto out = secret_inner_payload(response.payload.as_slice());
    if (!out) return std::unexpected(support::caused_by<E>(E::Kind::PayloadProcessing, std::move(out.error())));
    return std::move(*out);
}

std::expected<secret_alloc::SecretVec, RsaOaepResponseError> process_rsa_oaep_decrypt_response(
    marshaling::SecretHsmResponse response) {
    using E = RsaOaepResponseError;
    if (auto status = core::map_firmware_error(response.header.status); !status)
        return std::unexpected(support::holding<E>(E::Kind::Firmware, status.error()));
    // Only the payload's size, prefix included, is logged, not its bytes.
    platform::log(platform::LogLevel::trace, kRsaLogTarget,
                  "Successfully verified decrypt response packet. Payload length: {}", response.payload.size());
    auto out = secret_inner_payload(response.payload.as_slice());
    if (!out) return std::unexpected(support::caused_by<E>(E::Kind::InternalError, std::move(out.error())));
    return std::move(*out);
}

std::expected<secret_alloc::SecretVec, core::FirmwareError> process_rsa_no_padding_secret_response(
    marshaling::SecretHsmResponse response) {
    if (auto status = core::map_firmware_error(response.header.status); !status)
        return std::unexpected(std::move(status.error()));
    // Moved out of the by-value answer, with no length check, so an empty payload is returned as
    // success.
    return std::move(response.payload);
}

}  // namespace velmora::codec
