#include "session/mechanisms/wrap_derive/wrap_conversions.hpp"

#include <optional>
#include <utility>

#include "core/device_errors.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

namespace {

using FwKind = core::FirmwareErrorKind;
using UsageKind = core::KeyUsageErrorKind;

std::optional<WrapKeyError> named_wrap_refusal(FwKind kind) {
    const auto usage = [](UsageKind k) { return core::to_operation_error<WrapKeyError>(core::KeyUsageError(k)); };
    switch (kind) {
        case FwKind::FunctionFailed:
            return core::to_operation_error<WrapKeyError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case FwKind::KeyNotPermitted: return usage(UsageKind::KeyFunctionNotPermitted);
        case FwKind::DeviceFailure:
            return core::to_operation_error<WrapKeyError>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case FwKind::UserNotLoggedIn:
            return core::to_operation_error<WrapKeyError>(
                core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        case FwKind::InvalidObject:
        case FwKind::InvalidKey:
        case FwKind::KeyNotFound: return usage(UsageKind::KeyHandleInvalid);
        case FwKind::InvalidKeyLength:
        case FwKind::KeySize: return usage(UsageKind::KeySizeRange);
        case FwKind::KeyTypeInconsistent:
        case FwKind::WrappingKeyInconsistent: return usage(UsageKind::KeyTypeInconsistent);
        case FwKind::UnextractableKey: return WrapKeyError(WrapKeyErrorKind::KeyUnextractable);
        case FwKind::Policy: return WrapKeyError(WrapKeyErrorKind::MismatchWrapTemplate);
        case FwKind::WrappingKeyInvalid: return WrapKeyError(WrapKeyErrorKind::WrappingKeyInvalid);
        default: break;
    }
    return std::nullopt;
}

}  // namespace

WrapKeyError wrap_error_from_firmware_error(core::FirmwareError error) {
    if (auto named = named_wrap_refusal(error.kind())) {
        platform::log(platform::LogLevel::err, kWrapKeyLogTarget, "{}", error.display());
        return std::move(*named);
    }
    return core::to_operation_error<WrapKeyError>(std::move(error));
}

WrapKeyError wrap_request_creation_error(codec::WrapKeyRequestError error) {
    platform::log(platform::LogLevel::err, kWrapKeyLogTarget, "Error creating a request packet for wrap_key: {}",
                  error.display());
    return core::to_operation_error<WrapKeyError>(core::ProviderError::internal(std::move(error)));
}

}  // namespace velmora::session
