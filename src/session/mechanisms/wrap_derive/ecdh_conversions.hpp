#pragma once
// How the ECDH operations read the failures below them: the point multiplication's
// answer, the ECDH-with-KDF request and answer, and the point multiplication's errors
// once a derivation on the host carries them.

#include <string_view>

#include "codec/derive_commands.hpp"
#include "codec/ec_point_mult_commands.hpp"
#include "core/firmware_error.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kEcPointMultiplicationLogTarget =
    "velmora_provider::ark1::session::key_management::derive::ec_point_multiplication";
inline constexpr std::string_view kEcdhKdfLogTarget = "velmora_provider::ark1::session::key_management::derive::ecdh";

// A refused or malformed point multiplication answer: the key, login and device answers
// (logged with their text first) keep their meaning; any other is Provider(InternalError).
[[nodiscard]] EcdhDeriveError map_point_multiplication_error(codec::EcPointMultResponseError error);

// The codec's refusal of the ECDH-with-KDF request, logged first: template attributes
// the command cannot carry are Attribute(InvalidAttribute) or
// Attribute(InvalidSubTemplate); everything else Provider(InternalError).
[[nodiscard]] EcdhKeyDerivationError map_ecdh_kdf_request_error(codec::KeyDerivationRequestError error);

// The HSM's refusal of the ECDH-with-KDF command, as for every derivation command.
[[nodiscard]] EcdhKeyDerivationError map_ecdh_kdf_firmware_error(core::FirmwareError error);

// The point multiplication's error in the derivation's kind of the same name.
[[nodiscard]] EcdhKeyDerivationError ecdh_key_derivation_error_from(const EcdhDeriveError& error);

}  // namespace velmora::session
