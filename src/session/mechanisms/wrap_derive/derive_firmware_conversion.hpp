/*
 * Maps a firmware error to the error type of whichever derivation asks, with the log target as a
 * parameter so each keeps its own. The result is built from the error's kind alone for the listed
 * answers, and from the whole error, boxed, for the rest.
 */
#pragma once
// The HSM's refusal of a key derivation command (SP 800-108, ECDH with a KDF), read the
// same way for both: each listed answer is logged with its text first and becomes the
// caller's or the key's error; any other is Provider(InternalError) without a line.

#include <string_view>
#include <utility>

#include "core/firmware_error.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"

namespace velmora::session {

// Op must be an error type that core::to_operation_error can build from the key usage, attribute,
// device, authentication and provider errors used below.
template <class Op>
[[nodiscard]] Op derive_error_from_firmware_error(core::FirmwareError error, std::string_view log_target) {
    using Fw = core::FirmwareErrorKind;
    using KU = core::KeyUsageErrorKind;
    using Tmpl = core::AttributeTemplateErrorKind;
    // Captures the error by reference, so it must run before the error is moved into the box at
    // the end. Each listed case calls it first.
    const auto logged = [&] { platform::log(platform::LogLevel::err, log_target, "{}", error.display()); };
    const auto key_usage = [](KU kind) { return core::to_operation_error<Op>(core::KeyUsageError(kind)); };
    const auto attribute = [](Tmpl kind) {
        // A template conflict concerns no single attribute and is reported without one. The other
        // kinds name an attribute, and since the firmware gives none, Unknown stands in:
        // AttributeReadOnly becomes an error about Unknown.
        if (kind == Tmpl::InvalidTemplate) return core::to_operation_error<Op>(core::AttributeTemplateError(kind));
        return core::to_operation_error<Op>(core::AttributeTemplateError::about(kind, core::AttributeKind::Unknown));
    };
    switch (error.kind()) {
        case Fw::FunctionFailed:
            logged();
            return core::to_operation_error<Op>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case Fw::KeyNotPermitted: logged(); return key_usage(KU::KeyFunctionNotPermitted);
        case Fw::DeviceFailure:
            logged();
            return core::to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        // Has a case of its own so that a busy device stays recognizable to the caller instead of
        // ending as an internal error.
        case Fw::Throttled:
            logged();
            return core::to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::Throttled));
        case Fw::UserNotLoggedIn:
            logged();
            return core::to_operation_error<Op>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        // The three answers share one result, since for the caller each means that the key handle
        // is of no use.
        case Fw::InvalidObject:
        case Fw::InvalidKey:
        case Fw::KeyNotFound: logged(); return key_usage(KU::KeyHandleInvalid);
        case Fw::KeyTypeInconsistent: logged(); return key_usage(KU::KeyTypeInconsistent);
        case Fw::AttributeValueInvalid: logged(); return attribute(Tmpl::InvalidAttributeValue);
        case Fw::AttributeTypeInvalid: logged(); return attribute(Tmpl::InvalidAttribute);
        case Fw::AttributeReadOnly: logged(); return attribute(Tmpl::AttributeReadOnly);
        case Fw::TemplateInconsistent: logged(); return attribute(Tmpl::InvalidTemplate);
        // Reached without a log line; the boxed error below keeps the firmware's details.
        default: break;
    }
    return core::to_operation_error<Op>(core::ProviderError::internal(core::InnerErrorBox(std::move(error))));
}

}  // namespace velmora::session
