#pragma once
// How the ECDSA operations read the failures below them. Each conversion writes at most
// one error line, before it maps; whatever has no member of its own is boxed whole into
// Provider(InternalError(..)), keeping its text and its metric answer.

#include <string_view>

#include "codec/command_errors.hpp"
#include "codec/mechanism_errors.hpp"
#include "core/firmware_error.hpp"
#include "encoding/encoding_errors.hpp"
#include "provider/session_errors.hpp"
#include "session/core/digest_errors.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/sign_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/key_validation_errors.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;

inline constexpr std::string_view kEcdsaErrorLogTarget = "velmora_provider::ark1::session::ecdsa::error";

// ---------------------------------------------------------------- connection choice
// A lost provider or HSM is Device(Disconnected); no matching HSM is KeyUsage(KeyHandleInvalid).
[[nodiscard]] EcdsaSignSetupError sign_setup_error_from_get_connections_error(const GetHsmConnectionError& e);
[[nodiscard]] EcdsaVerifySetupError verify_setup_error_from_get_connections_error(const GetHsmConnectionError& e);
[[nodiscard]] EcdsaSignError ecdsa_sign_error_from_get_connection_error(GetHsmConnectionError e);
[[nodiscard]] EcdsaVerifyError ecdsa_verify_error_from_get_connection_error(GetHsmConnectionError e);

// ---------------------------------------------------------------- request builders
// Data that does not fit the request is the caller's (logged); the builder's own failure is boxed.
[[nodiscard]] EcdsaSignError ecdsa_sign_error_from_request_error(codec::CreateEcdsaSignRequestError e);
[[nodiscard]] EcdsaVerifyError ecdsa_verify_error_from_request_error(codec::CreateEcdsaVerifyRequestError e);

// ---------------------------------------------------------------- the HSM's answers
// Only a firmware status is logged; an unreadable answer is boxed without a line.
[[nodiscard]] EcdsaSignError ecdsa_sign_error_from_response_error(codec::EcdsaSignResponseError e);
[[nodiscard]] EcdsaVerifyError ecdsa_verify_error_from_firmware_error(core::FirmwareError e);

// A signature in a form we cannot read: a wrong length, or values out of range or not DER.
[[nodiscard]] EcdsaVerifyError ecdsa_verify_error_from_decoded_signature_error(encoding::DecodedSignatureError e);

// ---------------------------------------------------------------- digests, key checks, curve
// No line: the callers log.
[[nodiscard]] EcdsaSignError ecdsa_sign_error_from_digest_error(DigestStreamError e);
[[nodiscard]] EcdsaVerifyError ec_error_from_digest_error(DigestStreamError e);
[[nodiscard]] EcdsaSignError ec_sign_error_from_operation_error(EcSignValidationError e);
[[nodiscard]] EcdsaVerifyError ecdsa_verify_error_from_curve_id_error(encoding::EcParamsAttributeError e);

// ---------------------------------------------------------------- between the set-up and the operation
[[nodiscard]] EcdsaSignSetupError sign_setup_error_from_digest_error(DigestError e);
[[nodiscard]] EcdsaVerifySetupError verify_setup_error_from_digest_error(DigestError e);
// The prime-length check awaited at set-up; Data cannot come from it and would be boxed.
[[nodiscard]] EcdsaSignSetupError sign_setup_error_from_sign_error(EcdsaSignError e);
[[nodiscard]] EcdsaVerifySetupError verify_setup_error_from_validation_error(KeyValidationError e);
// An attribute read that failed at set-up, reported by the verification itself.
[[nodiscard]] EcdsaVerifyError verify_error_from_setup_error(EcdsaVerifySetupError e);

}  // namespace velmora::session
