#pragma once
// Connection failures of a private key export.

#include <string_view>

#include "core/device_errors.hpp"
#include "provider/key_management_errors.hpp"

namespace velmora::provider {

inline constexpr std::string_view kKeyExportLogTarget = "velmora_provider::ark1::session::key_export::errors";

// A lost connection and a throttled HSM are the device's (logged with `request_name`);
// anything else is ours, boxed whole and not logged.
[[nodiscard]] KeyExportError key_export_error_from_hsm_connection_error(core::HsmConnectionError error,
                                                                        std::string_view request_name);

}  // namespace velmora::provider
