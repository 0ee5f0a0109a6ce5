#include "session/mechanisms/wrap_derive/rsa_unwrap_conversions.hpp"

#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/wrap_derive/aes_unwrap_conversions.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

namespace {

namespace wrap_key_context {
using core::Row;
using Kind = WrapKeyContextErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Provider),
    VELMORA_ROW(InvalidAesKeySize, "Invalid AES key size: expected {} bits, given {} bits", No, No),
    VELMORA_ROW(UnsupportedMaskGenerationFunctionForDigest,
                "Cannot specify {} Mask Generation Function for {} Digest algorithm", No, No),
};
static_assert(core::rows_complete<Kind::UnsupportedMaskGenerationFunctionForDigest>(kRows));
}  // namespace wrap_key_context

}  // namespace

std::span<const core::Row> WrapKeyContextError::table() noexcept { return wrap_key_context::kRows; }

UnwrapError rsa_pkcs_unwrap_error_from_firmware_error(const core::FirmwareError&) {
    platform::log(platform::LogLevel::err, kRsaPkcsUnwrapLogTarget, "{}", kRsaPkcsUnwrapRefused);
    return core::to_operation_error<UnwrapError>(core::DataError(core::DataErrorKind::DataInvalid));
}

UnwrapError rsa_oaep_unwrap_error_from_firmware_error(core::FirmwareError error) {
    using F = core::FirmwareErrorKind;
    switch (error.kind()) {
        case F::FunctionFailed:
        case F::KeyNotPermitted:
        case F::DeviceFailure:
        case F::UserNotLoggedIn:
        case F::InvalidObject:
        case F::InvalidKey:
        case F::KeyNotFound:
        case F::UnwrappingKeyInvalid:
        case F::AttributeValueInvalid:
        case F::AttributeTypeInvalid:
        case F::AttributeReadOnly:
        case F::TemplateInconsistent:
        case F::TokenNotPresent:
        case F::InvalidInputData: return aes_unwrap_error_from_firmware_error(std::move(error));
        case F::KeyTypeInconsistent:
        case F::UnwrappingKeyInconsistent:
            return core::to_operation_error<UnwrapError>(core::KeyUsageError(core::KeyUsageErrorKind::KeyTypeInconsistent));
        default: break;
    }
    return core::to_operation_error<UnwrapError>(std::move(error));
}

}  // namespace velmora::session
