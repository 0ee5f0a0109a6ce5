#pragma once
// How a key wrap reads the HSM's refusal of its wrap command and the codec's refusal to
// build it.

#include <string_view>

#include "codec/wrap_commands.hpp"
#include "core/firmware_error.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kWrapKeyLogTarget = "velmora_provider::ark1::session::wrap_key::wrap_key";

// Each named refusal is logged at ERROR with the firmware error's text; a throttled answer
// is Device(Throttled) and any other answer ours, boxed, both without a line.
[[nodiscard]] WrapKeyError wrap_error_from_firmware_error(core::FirmwareError error);

// ERROR "Error creating a request packet for wrap_key: {}" and Provider(InternalError).
[[nodiscard]] WrapKeyError wrap_request_creation_error(codec::WrapKeyRequestError error);

}  // namespace velmora::session
