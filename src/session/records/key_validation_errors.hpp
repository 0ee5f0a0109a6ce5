#pragma once
// The error of the key-usage probes (CMAC, ECDSA, EdDSA and ML-DSA verify; encrypt and
// decrypt) and how a probe's failed answer becomes it, or the sign probes' errors. Every
// mapped firmware error is logged once at error level before it is converted; what stays
// an internal or unexpected failure travels as text and is not logged here. A throttled
// answer, still throttled once the driver's retries are spent, is Device(Throttled) in
// every one of them.

#include <string_view>
#include <variant>

#include "codec/mldsa_commands.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "core/inner_error.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/mechanism_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kSignVerifyValidationLogTarget =
    "velmora_provider::ark1::session::validate_key_for_sign_verify";
inline constexpr std::string_view kEncryptDecryptValidationLogTarget =
    "velmora_provider::ark1::session::validate_key_for_encrypt_decrypt";

VELMORA_CATALOG_ERROR(KeyValidationError, Authentication, Device, KeyUsage, Provider);

// A probe answered with plain success: the key was not proved. Holds the codec's outcome,
// whose text is the one reported.
struct UnexpectedSuccess {
    core::InnerErrorBox outcome;
};
// A usability or encrypt/decrypt probe's failed answer.
using ProbeFailure = std::variant<core::FirmwareError, UnexpectedSuccess>;
// A sign probe's failed answer: the firmware error, or any other outcome (plain success,
// unreadable payload, odd length) kept with its text.
using SignProbeFailure = std::variant<core::FirmwareError, core::InnerErrorBox>;

// The firmware error a codec probe error holds, else the error itself as the other outcome.
template <class E>
[[nodiscard]] ProbeFailure probe_failure_of(E error) {
    if (const auto* firmware = error.template payload_as<core::FirmwareError>()) return *firmware;
    return UnexpectedSuccess{core::InnerErrorBox(std::move(error))};
}
template <class E>
[[nodiscard]] SignProbeFailure sign_probe_failure_of(E error) {
    if (const auto* firmware = error.template payload_as<core::FirmwareError>()) return *firmware;
    return core::InnerErrorBox(std::move(error));
}

[[nodiscard]] KeyValidationError cmac_sign_validation_error_from_firmware_error(ProbeFailure failure);
[[nodiscard]] KeyValidationError cmac_verify_validation_error_from_firmware_error(ProbeFailure failure);
// As CMAC, but a policy refusal logs its inner code and reads as not implemented.
[[nodiscard]] KeyValidationError ecdsa_verify_validation_error_from_firmware_error(ProbeFailure failure);
// As ECDSA verify, with the policy text "EdDSA Verify on HSM.".
[[nodiscard]] KeyValidationError eddsa_verify_validation_error_from_firmware_error(ProbeFailure failure);
// AES and Triple-DES probes: InvalidKey is a refused function, LoginPending a missing
// login, FunctionFailed and KeySize internal errors.
[[nodiscard]] KeyValidationError encrypt_decrypt_validation_error_from_firmware_error(ProbeFailure failure);
// RSA probes: the CMAC column.
[[nodiscard]] KeyValidationError encrypt_decrypt_validation_code_to_error(core::FirmwareError error);

// ECDSA and EdDSA sign probes; QuorumFailed is an unexpected failure here.
[[nodiscard]] EcSignValidationError ec_sign_validation_error_from_response_error(SignProbeFailure failure);
// ML-DSA sign probe; QuorumFailed asks for a quorum approval.
[[nodiscard]] MldsaSignValidationError mldsa_sign_validation_error_from_response_error(SignProbeFailure failure);
// The builder's inner error's text when it holds one, else its own; nothing is logged.
[[nodiscard]] MldsaSignValidationError mldsa_sign_validation_error_from_builder_error(
    const codec::MldsaSignInitRequestError& error);

// RSA PKCS#1 v1.5 sign probe: a plain success or an unreadable payload is an internal error
// holding the outcome; a firmware error is logged ("Rsa pkcs operation received firmware
// error: {}") and mapped as the RSA signing operations map it.
[[nodiscard]] RsaPkcsSignError rsa_pkcs_error_from_request_error(SignProbeFailure failure);

}  // namespace velmora::session
