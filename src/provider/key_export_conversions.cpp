/*
 * Sorts an HSM connection error into a device error, logged with the request name, or an internal
 * provider error that carries the original. The switch fills only an optional, and the lines after
 * it act on whether it is set.
 */
#include "provider/key_export_conversions.hpp"

#include <optional>
#include <utility>

#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"

namespace velmora::provider {

KeyExportError key_export_error_from_hsm_connection_error(core::HsmConnectionError error,
                                                          std::string_view request_name) {
    using Kind = core::HsmConnectionErrorKind;
    std::optional<core::DeviceErrorKind> device;
    switch (error.kind()) {
        case Kind::ConnectingInProgress:
        case Kind::Disconnected:
        case Kind::Login: device = core::DeviceErrorKind::Disconnected; break;
        case Kind::ServerResponseError: {
            // The pointer may be null. A null one, or a firmware kind other than Throttled, leaves
            // the optional empty and ends as an internal error.
            const core::FirmwareError* firmware = error.firmware_error();
            if (firmware != nullptr && firmware->kind() == core::FirmwareErrorKind::Throttled) {
                device = core::DeviceErrorKind::Throttled;
            }
            break;
        }
        default: break;
    }
    // The move stays on this returning path, so the log call below still reads an intact error.
    if (!device) return core::to_operation_error<KeyExportError>(core::ProviderError::internal(std::move(error)));
    platform::log(platform::LogLevel::err, kKeyExportLogTarget, "Failed to send {} request to HSM. {}", request_name,
                  error.display());
    return core::to_operation_error<KeyExportError>(core::DeviceError(*device));
}

}  // namespace velmora::provider
