#pragma once
// The set-up error of RSA PKCS#1 v1.5 sign-recover and verify-recover, the answers of the
// HSM that the operations refuse, and how the operations read the failures below them.
// Each conversion writes at most one error line, before it maps; a throttled answer is
// Device(Throttled), and whatever else has no member of its own is boxed whole into
// Provider(InternalError(..)), keeping its text and answers.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/rsa_commands.hpp"
#include "core/device_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/firmware_error.hpp"
#include "core/operation_error_blocks.hpp"
#include "provider/session_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/mechanism_errors.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;

inline constexpr std::string_view kRsaPkcsSignRecoverLogTarget =
    "velmora_provider::ark1::session::rsa_pkcs::sign_recover_verify_recover::sign_recover";
inline constexpr std::string_view kRsaPkcsVerifyRecoverLogTarget =
    "velmora_provider::ark1::session::rsa_pkcs::sign_recover_verify_recover::verify_recover";

VELMORA_CATALOG_ERROR(RsaPkcsRecoverSetupError, Authentication, Data, Device, KeyUsage, Provider, Session);

// An answer of the HSM that does not fit the key: a signature longer than the modulus, or
// recovered data longer than the padding leaves room for. Counts against the HSM.
// SignatureTooLong: length, modulus size; RecoveredDataTooLong: length, maximum.
VELMORA_CATALOG_ERROR(RsaPkcsRecoverAnswerError, SignatureTooLong, RecoveredDataTooLong);
[[nodiscard]] RsaPkcsRecoverAnswerError signature_too_long(std::size_t length, std::size_t modulus_size);
[[nodiscard]] RsaPkcsRecoverAnswerError recovered_data_too_long(std::size_t length, std::size_t maximum);

enum class RsaPkcsRecoverMember : std::uint8_t { SignRecover, VerifyRecover };

// Provider(InternalError) "Modulus length too small for the Rsa pkcs operation: {}.".
[[nodiscard]] RsaPkcsRecoverSetupError modulus_too_small(std::uint64_t modulus_size);

// ---------------------------------------------------------------- connection choice
// ERROR "{}" with the choice error's text; a lost provider or HSM is Device(Disconnected),
// no matching HSM KeyUsage(KeyHandleInvalid).
[[nodiscard]] RsaPkcsRecoverSetupError rsa_pkcs_recover_setup_error_from_get_hsm_connection_error(
    const GetHsmConnectionError& error);
[[nodiscard]] RsaPkcsRecoverError rsa_pkcs_sign_recover_error_from_get_hsm_connection_error(
    GetHsmConnectionError error);

// ---------------------------------------------------------------- request builders
// Lengths the command cannot carry are the caller's Data(DataLenRange), logged
// ("Failed to create RSA sign request: {}", "Failed to create RSA PKCS VerifyRecover
// request: {}"); the builder's own failures are boxed without a line.
[[nodiscard]] RsaPkcsRecoverError rsa_pkcs_sign_recover_error_from_request_error(codec::RsaPkcsSignRequestError error);
[[nodiscard]] RsaPkcsRecoverError rsa_pkcs_verify_recover_error_from_request_error(
    codec::RsaPkcsVerifyRequestError error);

// ---------------------------------------------------------------- the HSM's answers
// A firmware status is logged ("Rsa pkcs SignRecover operation received firmware error: {}"
// or "Rsa Pkcs VerifyRecover operation received firmware error: {}") and mapped; an
// unreadable answer is boxed without a line.
[[nodiscard]] RsaPkcsRecoverError rsa_pkcs_error_from_firmware_error(RsaPkcsRecoverMember member,
                                                                     codec::RsaPkcsResponseError error);

// ---------------------------------------------------------------- the verify-recover key probe
// A send that ended in a connection error: the disconnected kinds are logged ("Received hsm
// connection error for Rsa Pkcs operation. Error: {}") and become Device(Disconnected); a
// throttled answer is Device(Throttled); every other kind is boxed without a line.
[[nodiscard]] RsaPkcsSignError rsa_pkcs_error_from_hsm_connection_error(core::HsmConnectionError error);

// A key check's error, member for member; one the set-up lacks (ArgumentsBad,
// InternalError) is boxed whole into Provider(InternalError).
template <class Source>
[[nodiscard]] RsaPkcsRecoverSetupError rsa_pkcs_recover_setup_error_from_key_check(const Source& source) {
    if (const auto kind = core::payload_detail::kind_named<RsaPkcsRecoverSetupError>(source.name())) {
        return RsaPkcsRecoverSetupError(*kind, source.fields());
    }
    return core::to_operation_error<RsaPkcsRecoverSetupError>(core::ProviderError::internal(core::InnerErrorBox(source)));
}

}  // namespace velmora::session
