/*
 * Sorts the failures met during key export into device errors, the refusal of an unextractable
 * key, and internal errors. Each function is a plain mapping without shared state: it takes the
 * error by value, picks a result from its kind, and moves the whole error into an internal box
 * when no kind matches. Log lines are written only for the failures that get a meaning of their
 * own.
 */
#include "session/mechanisms/wrap_derive/key_export_conversions.hpp"

#include <optional>
#include <utility>

#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"

namespace velmora::session {

KeyExportError key_export_error_from_hsm_connection_error(core::HsmConnectionError error,
                                                          std::string_view request_name) {
    using Kind = core::HsmConnectionErrorKind;
    // Stays empty for a failure that is not the device's; the test after the switch then boxes it
    // as internal.
    std::optional<core::DeviceErrorKind> device;
    switch (error.kind()) {
        case Kind::ConnectingInProgress:
        case Kind::Disconnected:
        case Kind::Login: device = core::DeviceErrorKind::Disconnected; break;
        case Kind::ServerResponseError: {
            // The pointer may be null, and then the error counts as internal, like any firmware
            // answer but Throttled.
            const core::FirmwareError* firmware = error.firmware_error();
            if (firmware != nullptr && firmware->kind() == core::FirmwareErrorKind::Throttled) {
                device = core::DeviceErrorKind::Throttled;
            }
            break;
        }
        default: break;
    }
    // This moves the error away, so the log call that reads error.display() has to stay on the
    // other path.
    if (!device) return core::to_operation_error<KeyExportError>(core::ProviderError::internal(std::move(error)));
    platform::log(platform::LogLevel::err, kKeyExportLogTarget, "Failed to send {} request to HSM. {}", request_name,
                  error.display());
    return core::to_operation_error<KeyExportError>(core::DeviceError(*device));
}

KeyExportError key_export_error_from_firmware_error(core::FirmwareError error) {
    if (error.kind() == core::FirmwareErrorKind::UnextractableKey) {
        platform::log(platform::LogLevel::info, kKeyExportLogTarget,
                      "Key does not have the extractable attribute set to true");
        return KeyExportError(KeyExportErrorKind::KeyUnextractable);
    }
    return core::to_operation_error<KeyExportError>(core::ProviderError::internal(std::move(error)));
}

KeyFormatError key_export_unwrap_error_from_hsm_connection_error(core::HsmConnectionError error) {
    using Kind = core::HsmConnectionErrorKind;
    // A ServerResponseError is not looked into here, so a throttled HSM ends up boxed as internal,
    // unlike in key_export_error_from_hsm_connection_error.
    switch (error.kind()) {
        case Kind::ConnectingInProgress:
        case Kind::Disconnected:
        case Kind::Login:
            platform::log(platform::LogLevel::err, kKeyExportLogTarget,
                          "Failed to send unwrap request to HSM for key format. {}", error.display());
            return core::to_operation_error<KeyFormatError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
        default: break;
    }
    return core::to_operation_error<KeyFormatError>(core::ProviderError::internal(std::move(error)));
}

}  // namespace velmora::session
