/*
 * Turns the failures of lower layers into the errors that PSS verification and its key check
 * report. Each translation goes by the error's kind and picks a specific result where one fits;
 * the remaining kinds end in a general one, which is internal, disconnected or unexpected
 * depending on the function. Where a specific result drops the original text, that text is mostly
 * logged first. The functions keep no state between calls.
 */
#include "session/mechanisms/sign/rsa/rsa_pss_verify_conversions.hpp"

#include <utility>

#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_length_checks.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;
using provider::GetHsmConnectionErrorKind;

using platform::LogLevel;

namespace rsa_pss_verify_conversions {

// Compared only when the firmware error's kind is `InvalidInputData`; the same code under another
// kind has no effect.
constexpr std::uint32_t kDataInvalidCode = 129;

RsaPssVerifyError data(core::DataErrorKind kind) {
    return core::to_operation_error<RsaPssVerifyError>(core::DataError(kind));
}

RsaPssVerifyError key_usage(core::KeyUsageErrorKind kind) {
    return core::to_operation_error<RsaPssVerifyError>(core::KeyUsageError(kind));
}

void log_text(const std::string& text) { platform::log(LogLevel::err, kRsaPssVerifyChecksLogTarget, "{}", text); }

}  // namespace rsa_pss_verify_conversions

// Length faults get the same errors as the stream's own size checks, so a caller sees one error
// for a bad length wherever it was found. The error comes by value because the last return moves
// it whole into the internal error.
RsaPssVerifyError rsa_pss_verify_error_from(codec::CreateRsaPssVerifyRequestError error) {
    using K = codec::CreateRsaPssVerifyRequestErrorKind;
    namespace c = rsa_pss_verify_conversions;
    switch (error.kind()) {
        case K::InvalidDigestLength:
        case K::DataBufferTooLarge:
            c::log_text(error.display());
            return c::data(core::DataErrorKind::DataLenRange);
        case K::InvalidSignatureLength:
        case K::SignatureBufferTooLarge:
            c::log_text(error.display());
            return core::to_operation_error<RsaPssVerifyError>(
                core::SignatureError(core::SignatureErrorKind::SignatureDataLenRange));
        // The original fields travel with this error, unlike the length cases above, whose details
        // remain only in the log.
        case K::SaltLengthTooLarge: return RsaPssVerifyError(RsaPssVerifyErrorKind::InvalidSaltLength, error.fields());
        case K::Internal:
        case K::FfiUnhandledRc: break;
    }
    return core::to_operation_error<RsaPssVerifyError>(core::ProviderError::internal(std::move(error)));
}

RsaPssVerifyError rsa_pss_verify_error_from_firmware_error(core::FirmwareError error) {
    using F = core::FirmwareErrorKind;
    using K = core::KeyUsageErrorKind;
    namespace c = rsa_pss_verify_conversions;
    // Must come before the switch, since the last return moves the error away and the named cases
    // drop its text. A signature that is simply refused is therefore logged at error level too.
    platform::log(LogLevel::err, kRsaPssVerifyChecksLogTarget, "Rsa Pcs Pss Verify failed with: {}", error.display());
    switch (error.kind()) {
        case F::FunctionFailed:
            return core::to_operation_error<RsaPssVerifyError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case F::KeyNotPermitted: return c::key_usage(K::KeyFunctionNotPermitted);
        case F::DeviceFailure:
            return core::to_operation_error<RsaPssVerifyError>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case F::Throttled:
            return core::to_operation_error<RsaPssVerifyError>(core::DeviceError(core::DeviceErrorKind::Throttled));
        case F::BadArguments: return RsaPssVerifyError(RsaPssVerifyErrorKind::ArgumentsBad);
        case F::InvalidLength: return c::data(core::DataErrorKind::DataLenRange);
        case F::UserNotLoggedIn:
            return core::to_operation_error<RsaPssVerifyError>(
                core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        // These three share the result given when no matching HSM is found, so the caller meets
        // one error for a handle that leads to no usable key.
        case F::InvalidObject:
        case F::InvalidKey:
        case F::KeyNotFound: return c::key_usage(K::KeyHandleInvalid);
        case F::InvalidKeyLength:
        case F::KeySize: return c::key_usage(K::KeySizeRange);
        case F::KeyTypeInconsistent: return c::key_usage(K::KeyTypeInconsistent);
        // One kind covers two faults, told apart by the code: 129 blames the data, while 130, say,
        // gives `SignatureInvalid`, the result for a signature the HSM refuses.
        case F::InvalidInputData:
            if (error.code() == c::kDataInvalidCode) return c::data(core::DataErrorKind::DataInvalid);
            return core::to_operation_error<RsaPssVerifyError>(
                core::SignatureError(core::SignatureErrorKind::SignatureInvalid));
        default: break;
    }
    return core::to_operation_error<RsaPssVerifyError>(core::ProviderError::internal(std::move(error)));
}

// Three kinds, a login failure among them, read as a lost connection, and only these are logged
// here. Other kinds keep their content by being moved into the internal error.
RsaPssVerifyError rsa_verify_error_from_connection_error(core::HsmConnectionError error) {
    using K = core::HsmConnectionErrorKind;
    switch (error.kind()) {
        case K::ConnectingInProgress:
        case K::Disconnected:
        case K::Login:
            rsa_pss_verify_conversions::log_text(error.display());
            return core::to_operation_error<RsaPssVerifyError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
        default: break;
    }
    return core::to_operation_error<RsaPssVerifyError>(core::ProviderError::internal(std::move(error)));
}

// A missing match is blamed on the key handle rather than on the link. Every other kind reads as
// disconnected, so a kind added to the enumeration later would be reported that way too.
RsaPssVerifyError rsa_pss_verify_error_from_get_hsm_connection_error(const GetHsmConnectionError& error) {
    rsa_pss_verify_conversions::log_text(error.display());
    if (error.kind() == GetHsmConnectionErrorKind::NoMatchingHsmFound) {
        return rsa_pss_verify_conversions::key_usage(core::KeyUsageErrorKind::KeyHandleInvalid);
    }
    return core::to_operation_error<RsaPssVerifyError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

// Makes the same split for the key check's error type. The two functions must change together if a
// lookup failure is to read alike in the check and in the request.
RsaVerifyValidationError rsa_verify_validation_error_from(const GetHsmConnectionError& error) {
    rsa_pss_verify_conversions::log_text(error.display());
    if (error.kind() == GetHsmConnectionErrorKind::NoMatchingHsmFound) {
        return core::to_operation_error<RsaVerifyValidationError>(
            core::KeyUsageError(core::KeyUsageErrorKind::KeyHandleInvalid));
    }
    return core::to_operation_error<RsaVerifyValidationError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

// Takes the error by reference, so the remaining kinds carry only its displayed text, as a field
// of `UnexpectedFailure`, and not the error itself. That text is not logged here.
RsaVerifyValidationError rsa_verify_validation_error_from(const core::HsmConnectionError& error) {
    using K = core::HsmConnectionErrorKind;
    switch (error.kind()) {
        case K::ConnectingInProgress:
        case K::Disconnected:
        case K::Login:
            rsa_pss_verify_conversions::log_text(error.display());
            return core::to_operation_error<RsaVerifyValidationError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
        default: break;
    }
    return RsaVerifyValidationError(RsaVerifyValidationErrorKind::UnexpectedFailure,
                                    {core::Field::text(error.display())});
}

}  // namespace velmora::session
