/*
 * Checks lengths for RSA-PSS verification: two functions enforce an upper limit through
 * over_limit, and two demand an exact length. Each returns an empty success, or logs one error
 * with both lengths and returns a data or signature length error.
 */
#include "session/mechanisms/sign/rsa/rsa_pss_length_checks.hpp"

#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"

namespace velmora::session {

using platform::LogLevel;

namespace rsa_pss_length_checks {

// Returning std::unexpected lets a check return the result directly as its own failure.
std::unexpected<RsaPssVerifyError> data_len_range() {
    return std::unexpected(core::to_operation_error<RsaPssVerifyError>(core::DataError(core::DataErrorKind::DataLenRange)));
}

std::unexpected<RsaPssVerifyError> signature_len_range() {
    return std::unexpected(
        core::to_operation_error<RsaPssVerifyError>(core::SignatureError(core::SignatureErrorKind::SignatureDataLenRange)));
}

// Digest sizes in bytes, the unit of the buffer lengths compared with them.
std::uint64_t digest_length(core::HashAlgorithm digest) {
    switch (digest) {
        case core::HashAlgorithm::Sha1: return 20;
        case core::HashAlgorithm::Sha224: return 28;
        case core::HashAlgorithm::Sha256: return 32;
        case core::HashAlgorithm::Sha384: return 48;
        case core::HashAlgorithm::Sha512: return 64;
    }
    // Reached for a value not listed above; any non-empty buffer then fails
    // check_buffer_length_matches.
    return 0;
}

// The limit itself is allowed: with a maximum of 256, 256 passes and 257 is logged and refused.
bool over_limit(std::uint64_t length, std::uint64_t maximum) {
    if (length <= maximum) return false;
    platform::log(LogLevel::err, kRsaPssVerifyChecksLogTarget, "Buffer length {} specified is larger than expected {}.",
                  length, maximum);
    return true;
}

}  // namespace rsa_pss_length_checks

std::expected<void, RsaPssVerifyError> check_request_data_length(std::uint64_t length, std::uint64_t maximum) {
    if (rsa_pss_length_checks::over_limit(length, maximum)) return rsa_pss_length_checks::data_len_range();
    return {};
}

// The test is the same as for request data, but an excess is reported as a signature length error.
std::expected<void, RsaPssVerifyError> check_request_payload_length(std::uint64_t length, std::uint64_t maximum) {
    if (rsa_pss_length_checks::over_limit(length, maximum)) return rsa_pss_length_checks::signature_len_range();
    return {};
}

std::expected<void, RsaPssVerifyError> check_pss_signature_length(std::uint64_t signature_length,
                                                                  std::uint64_t modulus_size) {
    // A short signature is refused too: for a 256-byte modulus, 255 fails as 257 does, so leading
    // zero bytes must be kept.
    if (signature_length == modulus_size) return {};
    platform::log(LogLevel::err, kRsaPssVerifyChecksLogTarget, "Signature length {} does not match modulus size {}",
                  signature_length, modulus_size);
    return rsa_pss_length_checks::signature_len_range();
}

// The buffer must be exactly one digest long: for SHA-256, 32 passes while 31 and 33 give the data
// length error.
std::expected<void, RsaPssVerifyError> check_buffer_length_matches(std::uint64_t length, core::HashAlgorithm digest) {
    const std::uint64_t expected = rsa_pss_length_checks::digest_length(digest);
    if (length == expected) return {};
    platform::log(LogLevel::err, kRsaPssVerifyChecksLogTarget, "Buffer length {} does not match expected input length {}",
                  length, expected);
    return rsa_pss_length_checks::data_len_range();
}

}  // namespace velmora::session
