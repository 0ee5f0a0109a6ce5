#pragma once
// How the RSA-PSS verification and its key check read the failures of the layers below.
// Each conversion logs at most one ERROR line (at the verification's target) and never
// fails; a failure without a counterpart travels boxed and keeps its own text.

#include "codec/mechanism_errors.hpp"
#include "core/device_errors.hpp"
#include "core/firmware_error.hpp"
#include "provider/session_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;

// Building the verify command: digest and data lengths are Data(DataLenRange), signature
// lengths Signature(SignatureDataLenRange), a salt too long InvalidSaltLength.
[[nodiscard]] RsaPssVerifyError rsa_pss_verify_error_from(codec::CreateRsaPssVerifyRequestError error);

// The HSM's refusal of the verify command. InvalidInputData with internal code 129 is the
// data's fault; with any other code, the signature's.
[[nodiscard]] RsaPssVerifyError rsa_pss_verify_error_from_firmware_error(core::FirmwareError error);

// The verification's session handle or send failed: a lost connection is logged and
// Device(Disconnected); anything else travels boxed in Provider(InternalError), not logged.
[[nodiscard]] RsaPssVerifyError rsa_verify_error_from_connection_error(core::HsmConnectionError error);
// The verification found no HSM: logged; a lost provider or HSM is Device(Disconnected), no
// HSM holding the key KeyUsage(KeyHandleInvalid), as for every other operation.
[[nodiscard]] RsaPssVerifyError rsa_pss_verify_error_from_get_hsm_connection_error(const GetHsmConnectionError& error);

// The key check found no HSM: a lost connection is Device(Disconnected), no HSM holding
// the key KeyUsage(KeyHandleInvalid), as for every other operation; logged.
[[nodiscard]] RsaVerifyValidationError rsa_verify_validation_error_from(const GetHsmConnectionError& error);
// The key check's session handle or send failed: a lost connection is Device(Disconnected),
// logged; anything else UnexpectedFailure with the connection error's text, not logged.
[[nodiscard]] RsaVerifyValidationError rsa_verify_validation_error_from(const core::HsmConnectionError& error);

}  // namespace velmora::session
