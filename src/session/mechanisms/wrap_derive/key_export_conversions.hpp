#pragma once
// Connection and firmware failures of the key export operations.

#include <string_view>

#include "core/device_errors.hpp"
#include "core/firmware_error.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kKeyExportLogTarget = "velmora_provider::ark1::session::key_export::errors";

// A lost connection and a throttled HSM are the device's (logged with `request_name`);
// anything else is ours, boxed whole and not logged.
[[nodiscard]] KeyExportError key_export_error_from_hsm_connection_error(core::HsmConnectionError error,
                                                                        std::string_view request_name);

// The HSM's refusal to let a key out is KeyUnextractable (INFO "Key does not have the
// extractable attribute set to true"); any other answer is ours, boxed without a line.
[[nodiscard]] KeyExportError key_export_error_from_firmware_error(core::FirmwareError error);

// The export format probe's send failures: a lost connection is the device's (logged),
// anything else boxed whole without a line.
[[nodiscard]] KeyFormatError key_export_unwrap_error_from_hsm_connection_error(core::HsmConnectionError error);

}  // namespace velmora::session
