#pragma once
// How the RSA unwraps (PKCS#1 v1.5, OAEP, RSA-AES) read the HSM's refusal of their unwrap
// command, and the errors of the RSA wrap-key context factories.

#include <string_view>

#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kRsaPkcsUnwrapLogTarget = "velmora_provider::ark1::session::rsa_pkcs::wrap_unwrap::error";
inline constexpr std::string_view kRsaOaepUnwrapLogTarget =
    "velmora_provider::ark1::session::rsa_pkcs_oaep::wrap_unwrap::error";
inline constexpr std::string_view kRsaAesUnwrapLogTarget = "velmora_provider::ark1::session::rsa_aes::wrap_unwrap::error";

// The one line of every refused RSA PKCS#1 v1.5 unwrap the wrapped blob may have caused.
inline constexpr std::string_view kRsaPkcsUnwrapRefused = "The HSM could not unwrap the RSA PKCS wrapped key";

// A refusal the wrapped blob may have caused is Data(DataInvalid) with the one ERROR line
// above, whatever the HSM answered: which step of a PKCS#1 v1.5 decryption failed, or
// what the key it held was wrong in, must not show to the caller. Any other refusal (the
// login, the unwrapping key, the template's attributes, the device) logs its text and
// reads as the AES unwrap table reads it, so it counts against the HSM as its own.
[[nodiscard]] UnwrapError rsa_pkcs_unwrap_error_from_firmware_error(const core::FirmwareError& error);

// The AES unwrap table; the two key-type answers and the unnamed ones without a line, a
// throttled one as Device(Throttled).
[[nodiscard]] UnwrapError rsa_oaep_unwrap_error_from_firmware_error(core::FirmwareError error);

// InvalidAesKeySize: the expected and the given size in bits;
// UnsupportedMaskGenerationFunctionForDigest: the MGF1 hash, then the OAEP hash.
VELMORA_CATALOG_ERROR(WrapKeyContextError, Provider, InvalidAesKeySize, UnsupportedMaskGenerationFunctionForDigest);

}  // namespace velmora::session
