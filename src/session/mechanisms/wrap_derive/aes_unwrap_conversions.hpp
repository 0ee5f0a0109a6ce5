#pragma once
// How an AES key unwrap reads the HSM's refusal of its unwrap command, and the key
// creation flow's failures as the unwrap reports them.

#include <string_view>

#include "core/firmware_error.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kAesUnwrapLogTarget = "velmora_provider::ark1::session::aes_wrap_unwrap::error";

// Each firmware error is logged at ERROR with its text, then mapped; a throttled one is
// Device(Throttled), any other unnamed one is ours, boxed.
[[nodiscard]] UnwrapError aes_unwrap_error_from_firmware_error(core::FirmwareError error);
// The same mapping without the line, for an unwrap that logs under its own target.
[[nodiscard]] UnwrapError unwrap_error_by_firmware_table(core::FirmwareError error);
// The same for an AES-GCM unwrap, where a tag that does not check out is the caller's
// data: Data(DataInvalid).
[[nodiscard]] UnwrapError aes_gcm_unwrap_error_from_firmware_error(core::FirmwareError error);

// The shared variants move across; a read-only connection is Session(SessionReadOnly).
[[nodiscard]] UnwrapError unwrap_error_from_key_creation(const KeyCreationError& error);

}  // namespace velmora::session
