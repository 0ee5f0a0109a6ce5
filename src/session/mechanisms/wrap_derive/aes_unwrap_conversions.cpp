/*
 * Translates failures below an AES unwrap into UnwrapError, from two sources: the firmware's
 * answer to the command and the key creation flow. Firmware errors share one table, and the
 * logging entry points wrap it, so a caller picks its entry point by who writes the log line and
 * by whether a GCM tag mismatch can occur.
 */
#include "session/mechanisms/wrap_derive/aes_unwrap_conversions.hpp"

#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/records/aes_stream_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

// The text is logged first because the error is moved away by the next call.
UnwrapError aes_unwrap_error_from_firmware_error(core::FirmwareError error) {
    platform::log(platform::LogLevel::err, kAesUnwrapLogTarget, "{}", error.display());
    return unwrap_error_by_firmware_table(std::move(error));
}

// Several firmware answers fold into one meaning for the caller, so the exact answer can't be
// recovered from the result, only from a log line written beforehand.
UnwrapError unwrap_error_by_firmware_table(core::FirmwareError error) {
    using F = core::FirmwareErrorKind;
    using U = core::KeyUsageErrorKind;
    using A = core::AttributeTemplateErrorKind;
    const auto usage = [](U k) { return core::to_operation_error<UnwrapError>(core::KeyUsageError(k)); };
    // The firmware doesn't say which attribute it refused, so the error carries nullopt in its
    // place.
    const auto attribute = [](A k) {
        return core::to_operation_error<UnwrapError>(core::AttributeTemplateError::about(k, std::nullopt));
    };
    switch (error.kind()) {
        case F::FunctionFailed:
            return core::to_operation_error<UnwrapError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case F::KeyNotPermitted: return usage(U::KeyFunctionNotPermitted);
        case F::DeviceFailure:
            return core::to_operation_error<UnwrapError>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case F::UserNotLoggedIn:
            return core::to_operation_error<UnwrapError>(
                core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        // A bad object, a bad key, a missing key and an invalid unwrapping key all mean the same
        // to the caller: the handle can't be used.
        case F::InvalidObject:
        case F::InvalidKey:
        case F::KeyNotFound:
        case F::UnwrappingKeyInvalid: return usage(U::KeyHandleInvalid);
        case F::KeyTypeInconsistent:
        case F::UnwrappingKeyInconsistent: return usage(U::KeyTypeInconsistent);
        case F::AttributeValueInvalid: return attribute(A::InvalidAttributeValue);
        case F::AttributeTypeInvalid: return attribute(A::InvalidAttribute);
        case F::AttributeReadOnly: return attribute(A::AttributeReadOnly);
        case F::TemplateInconsistent: return attribute(A::InvalidTemplate);
        case F::TokenNotPresent:
            return core::to_operation_error<UnwrapError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
        case F::InvalidInputData:
            return core::to_operation_error<UnwrapError>(core::DataError(core::DataErrorKind::DataInvalid));
        // Kinds without a case, Throttled among them, go to the general conversion below with the
        // whole error.
        default: break;
    }
    return core::to_operation_error<UnwrapError>(std::move(error));
}

// Only the tag mismatch is treated here. Other errors are handed to the plain AES function, which
// does its own logging, so each error gets one line.
UnwrapError aes_gcm_unwrap_error_from_firmware_error(core::FirmwareError error) {
    if (!is_gcm_tag_mismatch(error)) return aes_unwrap_error_from_firmware_error(std::move(error));
    platform::log(platform::LogLevel::err, kAesUnwrapLogTarget, "{}", error.display());
    return core::to_operation_error<UnwrapError>(core::DataError(core::DataErrorKind::DataInvalid));
}

UnwrapError unwrap_error_from_key_creation(const KeyCreationError& error) {
    // Handled ahead of the general carry-over because this kind has no entry in the list of names
    // below and needs a new meaning.
    if (error.kind() == KeyCreationErrorKind::ReadOnlyConnection) {
        return core::to_operation_error<UnwrapError>(core::SessionError(core::SessionErrorKind::SessionReadOnly));
    }
    return core::carry_over<UnwrapError>(
        error, {"Attribute", "Authentication", "Device", "Provider", "Session", "KeyCreation", "Internal"});
}

}  // namespace velmora::session
