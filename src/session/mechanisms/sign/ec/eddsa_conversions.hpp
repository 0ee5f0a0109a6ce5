#pragma once
// How the Ed25519 sign and verify streams read the failures below them. Each conversion
// writes at most one error line, before it maps; a throttled answer is Device(Throttled),
// and whatever else has no member of its own is boxed whole into Provider(InternalError(..)).

#include <string_view>

#include "codec/command_errors.hpp"
#include "codec/eddsa_commands.hpp"
#include "codec/mechanism_errors.hpp"
#include "core/firmware_error.hpp"
#include "provider/session_errors.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;

inline constexpr std::string_view kEddsaErrorLogTarget = "velmora_provider::ark1::session::eddsa::error";
inline constexpr std::string_view kEddsaSignErrorLogTarget = "velmora_provider::ark1::session::eddsa::sign::error";
inline constexpr std::string_view kEddsaVerifyErrorLogTarget = "velmora_provider::ark1::session::eddsa::verify::error";

// The key's availability or the provider connection at set-up: logs "Failed to get HSM
// connections during EdDSA with internal error: {}"; a lost provider or HSM is
// Device(Disconnected), anything else KeyUsage(KeyHandleInvalid).
[[nodiscard]] EcdsaSignSetupError eddsa_sign_setup_error_from_get_connections_error(const GetHsmConnectionError& e);
[[nodiscard]] EcdsaVerifySetupError eddsa_verify_setup_error_from_get_connections_error(const GetHsmConnectionError& e);

// Data the command cannot carry is logged and Data(DataLenRange); the builder's own
// failure is boxed.
[[nodiscard]] EcdsaSignError eddsa_sign_error_from_request_error(codec::CreateEddsaSignRequestError e);
[[nodiscard]] EcdsaVerifyError eddsa_verify_error_from_request_error(codec::EddsaVerifyRequestError e);

// A firmware status is logged and read by kind; an unreadable answer is boxed.
[[nodiscard]] EcdsaSignError eddsa_sign_error_from_response_error(codec::EddsaSignResponseError e);
[[nodiscard]] EcdsaVerifyError eddsa_verify_error_from_firmware_error(core::FirmwareError e);

}  // namespace velmora::session
