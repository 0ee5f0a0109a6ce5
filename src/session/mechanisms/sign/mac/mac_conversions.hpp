#pragma once
// How the HMAC and CMAC streams read an HSM answer: the firmware errors of the HMAC
// command, and a MAC whose length is not the one the stream announced.

#include <cstddef>
#include <string_view>

#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "session/mechanisms/sign/mac/mac_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/mechanism_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kHmacErrorLogTarget = "velmora_provider::ark1::session::hmac::hmac_error";

// The HSM answered a MAC of another length than the mechanism makes (received, expected).
// Counts against the connection that answered.
VELMORA_CATALOG_ERROR(MacLengthError, UnexpectedMacLength);

[[nodiscard]] MacLengthError mac_length_error(std::size_t received, std::size_t expected);

// Each mapped firmware error is logged with its own text first; a throttled answer is
// Device(Throttled) and the rest is boxed.
// Signing boxes InvalidInputData; verification reads it as Data(DataInvalid).
[[nodiscard]] MacStreamError hmac_sign_error_from(core::FirmwareError error);
[[nodiscard]] MacVerifyError hmac_verify_error_from(core::FirmwareError error);

}  // namespace velmora::session
