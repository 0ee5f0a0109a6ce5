#pragma once
// The RSA-PSS verify key check's error, and how the check reads the failures below it. A
// failure without a member of its own is UnexpectedFailure carrying its text.

#include <string_view>

#include "codec/rsa_commands.hpp"
#include "core/device_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"
#include "provider/crypto_operation_errors.hpp"
#include "provider/session_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;
using provider::RsaSignError;

inline constexpr std::string_view kRsaPssVerifyCommonLogTarget =
    "velmora_provider::ark1::session::rsa_pkcs_pss::verify::common";

// UnexpectedFailure: the reason's text.
VELMORA_CATALOG_ERROR(RsaPkcsPssVerifyInitError, ArgumentsBad, Authentication, Device, KeyUsage, UnexpectedFailure);

[[nodiscard]] RsaPkcsPssVerifyInitError rsa_pss_verify_init_unexpected(std::string reason);

// The answer when it is not a length: an unexpected success or an unreadable length is
// UnexpectedFailure with its text, not logged; a firmware status is logged ("Rsa pkcs pss
// verify init failed with: {}") and mapped.
[[nodiscard]] RsaPkcsPssVerifyInitError rsa_pss_verify_init_error_from_response_error(
    codec::RsaPkcsVerifyInitError error);

// A lost connection (connecting, disconnected, login) is logged and Device(Disconnected); any
// other connection failure is UnexpectedFailure with its text, not logged.
[[nodiscard]] RsaPkcsPssVerifyInitError rsa_pss_verify_init_error_from_connection_error(core::HsmConnectionError error);

// Logged; a lost provider or HSM is Device(Disconnected), no matching HSM
// KeyUsage(KeyHandleInvalid), as for every other operation.
[[nodiscard]] RsaPkcsPssVerifyInitError rsa_pss_verify_init_error_from_get_hsm_connection_error(
    const GetHsmConnectionError& error);

// The set-up's reading of a failed check: same-named members carry over; UnexpectedFailure
// travels boxed inside Provider(InternalError).
[[nodiscard]] RsaSignError rsa_sign_error_from_verify_init_error(RsaPkcsPssVerifyInitError error);
// The verification's reading of a failed check, by the same rule.
[[nodiscard]] RsaPssVerifyError rsa_pss_verify_error_from_init_error(RsaPkcsPssVerifyInitError error);

}  // namespace velmora::session
