/*
 * Turns failures met while reaching an HSM or a key into the operation errors of RSA and
 * Triple-DES, and works out how much plaintext OAEP leaves room for. The functions keep no state
 * and can be called in any order. Where a call fails, a core error block (key usage, device or
 * provider) is chosen first and core::to_operation_error then converts it to the caller's error
 * type.
 */
#include "provider/cluster_routines.hpp"

#include <utility>

#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"

namespace velmora::provider {

using platform::LogLevel;

RsaSignError get_hsm_connection_error_into_rsa_error(const GetHsmConnectionError& error) {
    platform::log(LogLevel::err, kClusterRoutinesLogTarget, "{}", error.display());
    // Any other kind falls through to Disconnected, so a kind added later is reported as a lost
    // device unless it gets its own branch.
    if (error.kind() == GetHsmConnectionErrorKind::NoMatchingHsmFound) {
        return core::to_operation_error<RsaSignError>(core::KeyUsageError(core::KeyUsageErrorKind::KeyHandleInvalid));
    }
    return core::to_operation_error<RsaSignError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

std::expected<std::uint64_t, RsaOaepError> oaep_max_message_length(std::uint64_t modulus_bytes, OaepHash hash) {
    std::uint64_t overhead = 0;
    switch (hash) {
        case OaepHash::Sha1: overhead = 42; break;
        case OaepHash::Sha224: overhead = 58; break;
        // Two 32-byte digests plus 2 give 66, so a 256-byte modulus leaves 190 bytes of message.
        case OaepHash::Sha256: overhead = 66; break;
        case OaepHash::Sha384: overhead = 98; break;
        case OaepHash::Sha512: overhead = 130; break;
    }
    // Compared before subtracting because the unsigned difference would wrap: 128 bytes under
    // Sha512 (130) is an error, while a modulus equal to the overhead yields 0.
    if (modulus_bytes >= overhead) return modulus_bytes - overhead;
    platform::log(LogLevel::err, kClusterRoutinesLogTarget,
                  "UX000: Could not subtract space for hash from rsa modulus byte size.");
    return std::unexpected(
        core::to_operation_error<RsaOaepError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
}

Des3CbcError des3_cbc_error_from_key_access_error(OperationTrackerError error) {
    switch (error.kind()) {
        case OperationTrackerErrorKind::KeyUnavailable:
            platform::log(LogLevel::err, kClusterRoutinesLogTarget, "{}", error.display());
            return core::to_operation_error<Des3CbcError>(
                core::KeyUsageError(core::KeyUsageErrorKind::KeyHandleInvalid));
        // The tracker error is moved into the internal provider error, so its detail travels on to
        // the caller.
        case OperationTrackerErrorKind::MitigationInProgress:
            return core::to_operation_error<Des3CbcError>(core::ProviderError::internal(std::move(error)));
        case OperationTrackerErrorKind::GetProviderConnection: break;
    }
    platform::log(LogLevel::err, kClusterRoutinesLogTarget, "{}", error.display());
    return core::to_operation_error<Des3CbcError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

}  // namespace velmora::provider
