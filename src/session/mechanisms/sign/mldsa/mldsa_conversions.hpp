#pragma once
// The ML-DSA set-up error and how the ML-DSA sign and verify streams read the failures
// below them. Each conversion writes at most one error line, before it maps; a throttled
// answer is Device(Throttled), and whatever else has no member of its own is boxed whole
// into Provider(InternalError(..)).

#include <cstdint>
#include <string_view>

#include "codec/command_errors.hpp"
#include "codec/mechanism_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "provider/session_errors.hpp"
#include "session/mechanisms/sign/mldsa/mldsa_errors.hpp"
#include "session/quorum/quorum_token_errors.hpp"
#include "session/records/key_validation_errors.hpp"
#include "session/records/mechanism_errors.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;

inline constexpr std::string_view kMldsaErrorLogTarget = "velmora_provider::ark1::session::mldsa::error";
inline constexpr std::string_view kMldsaSignErrorLogTarget = "velmora_provider::ark1::session::mldsa::sign::error";
inline constexpr std::string_view kMldsaVerifyErrorLogTarget = "velmora_provider::ark1::session::mldsa::verify::error";

// QuorumApproval: an ApproveTokenError.
VELMORA_CATALOG_ERROR(MldsaSetupError, Authentication, Device, KeyUsage, Provider, QuorumApproval);
// Unsupported: a signature length that is none of ML-DSA-44's, -65's or -87's (the length);
// Mismatch: a signature from the HSM of another length than announced (got, announced).
VELMORA_CATALOG_ERROR(MldsaSignatureLengthError, Unsupported, Mismatch);

// The key's availability or the provider connection at set-up: logs "Failed to get HSM
// connections during ML-DSA with internal error: {}"; a lost provider or HSM is
// Device(Disconnected), anything else KeyUsage(KeyHandleInvalid).
[[nodiscard]] MldsaSetupError mldsa_setup_error_from_get_connections_error(const GetHsmConnectionError& e);

// The sign probe's failure, at set-up or awaited later: QuorumRequired is the approval's
// Required, an unexpected failure is boxed.
[[nodiscard]] MldsaSetupError mldsa_setup_error_from_sign_validation_error(MldsaSignValidationError e);
[[nodiscard]] MldsaSignError mldsa_sign_error_from_sign_validation_error(MldsaSignValidationError e);
// The verify probe's failure, member for member.
[[nodiscard]] MldsaSetupError mldsa_setup_error_from_validation_error(KeyValidationError e);

// Data or a signature the command cannot carry is logged and Data(DataLenRange) or
// Signature(SignatureDataLenRange); the builder's own failure is boxed.
[[nodiscard]] MldsaSignError mldsa_sign_error_from_request_error(codec::CreateMldsaSignRequestError e);
[[nodiscard]] MldsaVerifyError mldsa_verify_error_from_request_error(codec::CreateMldsaVerifyRequestError e);

// A firmware status is logged and read by kind; an unreadable answer is boxed.
[[nodiscard]] MldsaSignError mldsa_sign_error_from_response_error(codec::MldsaSignResponseError e);
[[nodiscard]] MldsaVerifyError mldsa_verify_error_from_firmware_error(core::FirmwareError e);

}  // namespace velmora::session
