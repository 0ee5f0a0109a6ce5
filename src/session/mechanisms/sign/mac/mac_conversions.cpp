/*
 * Translates the firmware errors of an HMAC command into the errors of the signing and
 * verification streams, and builds the error for a MAC of the wrong length. Both public converters
 * call one template and differ only in the error type and a verification flag. A firmware error
 * with a direct counterpart is logged and mapped; the others are wrapped whole in an internal
 * provider error.
 */
#include "session/mechanisms/sign/mac/mac_conversions.hpp"

#include <utility>

#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/sign/mac/mac_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

namespace {

namespace mac_length {
using Kind = MacLengthErrorKind;
// The placeholders are filled in the order received, expected: 20 and 32 read as a MAC of 20 bytes
// where 32 were expected.
constexpr core::Row kRows[] = {
    VELMORA_ROW(UnexpectedMacLength, "HSM returned a MAC of {} bytes where {} bytes were expected", Yes, No),
};
// Checks the table at compile time. The argument names the last kind, so a kind added after it
// needs a row and a change here.
static_assert(core::rows_complete<Kind::UnexpectedMacLength>(kRows));
}  // namespace mac_length

template <class Op>
Op hmac_error_from(core::FirmwareError error, bool verification) {
    using core::FirmwareErrorKind;
    using core::KeyUsageErrorKind;
    using core::to_operation_error;
    // An empty result means that no direct counterpart exists, which sends the error to the boxing
    // at the end.
    auto mapped = [&]() -> std::optional<Op> {
        switch (error.kind()) {
            case FirmwareErrorKind::FunctionFailed:
                return to_operation_error<Op>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
            case FirmwareErrorKind::DeviceFailure:
                return to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::DeviceError));
            case FirmwareErrorKind::InvalidLength:
                return to_operation_error<Op>(core::DataError(core::DataErrorKind::DataLenRange));
            case FirmwareErrorKind::UserNotLoggedIn:
                return to_operation_error<Op>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
            // Three different firmware findings about the key end as one KeyHandleInvalid, so only
            // the log line below still tells them apart.
            case FirmwareErrorKind::InvalidObject:
            case FirmwareErrorKind::InvalidKey:
            case FirmwareErrorKind::KeyNotFound:
                return to_operation_error<Op>(core::KeyUsageError(KeyUsageErrorKind::KeyHandleInvalid));
            case FirmwareErrorKind::InvalidKeyLength:
            case FirmwareErrorKind::KeySize:
                return to_operation_error<Op>(core::KeyUsageError(KeyUsageErrorKind::KeySizeRange));
            case FirmwareErrorKind::KeyTypeInconsistent:
                return to_operation_error<Op>(core::KeyUsageError(KeyUsageErrorKind::KeyTypeInconsistent));
            case FirmwareErrorKind::InvalidInputData:
                // The only case that depends on the direction; signing falls through to the boxed
                // error instead.
                if (verification) return to_operation_error<Op>(core::DataError(core::DataErrorKind::DataInvalid));
                return std::nullopt;
            // Passes the error as an lvalue, since its text is still needed for the log line after
            // the mapping.
            case FirmwareErrorKind::Throttled: return to_operation_error<Op>(error);
            default: return std::nullopt;
        }
    }();
    if (mapped) {
        platform::log(platform::LogLevel::err, kHmacErrorLogTarget, "{}", error.display());
        return std::move(*mapped);
    }
    // The error is moved only here, after the last use of its text.
    return to_operation_error<Op>(core::ProviderError::internal(std::move(error)));
}

}  // namespace

std::span<const core::Row> MacLengthError::table() noexcept { return mac_length::kRows; }

// Keep the argument order: both values are plain sizes, so swapping them would compile and give a
// misleading message.
MacLengthError mac_length_error(std::size_t received, std::size_t expected) {
    return MacLengthError(MacLengthErrorKind::UnexpectedMacLength, core::payload(received, expected));
}

MacStreamError hmac_sign_error_from(core::FirmwareError error) {
    return hmac_error_from<MacStreamError>(std::move(error), false);
}

MacVerifyError hmac_verify_error_from(core::FirmwareError error) {
    return hmac_error_from<MacVerifyError>(std::move(error), true);
}

}  // namespace velmora::session
