/*
 * Translates what can go wrong below RSA-PSS signing into the two errors callers see, RsaSignError
 * for the key check and RsaPssSignError for the sign request. Firmware statuses from both commands
 * run through one table, written as a template over the target error. Failures to build a request
 * or to find an HSM have mappings of their own. Whatever has no counterpart is boxed as an
 * internal provider error, so its details survive.
 */
#include "session/mechanisms/sign/rsa/rsa_pss_sign_errors.hpp"

#include <utility>

#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_sign_verify_errors.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;
using provider::GetHsmConnectionErrorKind;
using provider::RsaSignError;

namespace {

using core::FirmwareErrorKind;
using core::KeyUsageErrorKind;
using core::to_operation_error;
using platform::LogLevel;

// The parameter is built by implicit conversion, so callers can move any error the box accepts
// straight in.
template <class Op>
Op rsa_pss_conv_boxed(core::InnerErrorBox inner) {
    return to_operation_error<Op>(core::ProviderError::internal(std::move(inner)));
}

template <class Op>
Op rsa_pss_conv_key_usage(KeyUsageErrorKind kind) {
    return to_operation_error<Op>(core::KeyUsageError(kind));
}

// The firmware statuses both tables name alike. The sign request also reads a pending login,
// a bad length and bad input data; the key check boxes those.
template <class Op>
Op rsa_pss_conv_from_firmware(core::FirmwareError error) {
    // Tells the two instances apart at compile time: true when the target error has a Data kind,
    // as the sign request's has. For the key check's error the expression is invalid, which makes
    // it false and not a compile error.
    constexpr bool request = requires { Op::Kind::Data; };
    switch (error.kind()) {
        case FirmwareErrorKind::FunctionFailed:
            return to_operation_error<Op>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case FirmwareErrorKind::KeyNotPermitted: return rsa_pss_conv_key_usage<Op>(KeyUsageErrorKind::KeyFunctionNotPermitted);
        case FirmwareErrorKind::DeviceFailure:
            return to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case FirmwareErrorKind::Throttled: return to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::Throttled));
        case FirmwareErrorKind::BadArguments: return core::arguments_bad<Op>();
        case FirmwareErrorKind::LoginPending:
            // The key check leaves the switch here and the status is boxed. The sign request drops
            // this line and falls through, so a pending login reads as a user who is not logged
            // in.
            if constexpr (!request) break;
            [[fallthrough]];
        case FirmwareErrorKind::UserNotLoggedIn:
            return to_operation_error<Op>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        // Three statuses with one meaning for the caller: the handle does not lead to a usable
        // key.
        case FirmwareErrorKind::InvalidObject:
        case FirmwareErrorKind::InvalidKey:
        case FirmwareErrorKind::KeyNotFound: return rsa_pss_conv_key_usage<Op>(KeyUsageErrorKind::KeyHandleInvalid);
        case FirmwareErrorKind::InvalidKeyLength:
        case FirmwareErrorKind::KeySize: return rsa_pss_conv_key_usage<Op>(KeyUsageErrorKind::KeySizeRange);
        case FirmwareErrorKind::KeyTypeInconsistent:
            return rsa_pss_conv_key_usage<Op>(KeyUsageErrorKind::KeyTypeInconsistent);
        case FirmwareErrorKind::InvalidLength:
            // The branch has to be if constexpr: it is then not instantiated for the key check,
            // whose error has no Data kind to convert to.
            if constexpr (request) return to_operation_error<Op>(core::DataError(core::DataErrorKind::DataLenRange));
            break;
        case FirmwareErrorKind::InvalidInputData:
            if constexpr (request) return to_operation_error<Op>(core::DataError(core::DataErrorKind::DataInvalid));
            break;
        default: break;
    }
    // Reached by statuses outside the table and by those the key check left with break. The switch
    // read only the kind, so the error is still whole and can be moved.
    return rsa_pss_conv_boxed<Op>(std::move(error));
}

}  // namespace

RsaSignError rsa_sign_error_from_sign_init_response(codec::RsaPkcsSignInitError error) {
    const auto* firmware = error.kind() == codec::RsaPkcsSignInitError::Kind::FirmwareError
                               ? error.payload_as<core::FirmwareError>()
                               : nullptr;
    // Covers both an error of another kind and a firmware kind without the expected payload.
    if (firmware == nullptr) return rsa_pss_conv_boxed<RsaSignError>(std::move(error));
    // A copy, because the pointer leads into the error's own payload. It is logged first and moved
    // into the table afterwards.
    core::FirmwareError held = *firmware;
    platform::log(LogLevel::err, kRsaPssSignCommonLogTarget, "Rsa pkcs pss sign init failed with: {}", held.display());
    return rsa_pss_conv_from_firmware<RsaSignError>(std::move(held));
}

// Works like the key check's reader but logs to the error target and maps to RsaPssSignError, so
// login, length and input data statuses gain their own meaning.
RsaPssSignError rsa_pss_sign_error_from_response_error(codec::RsaPkcsResponseError error) {
    const auto* firmware = error.kind() == codec::RsaPkcsResponseErrorKind::FirmwareError
                               ? error.payload_as<core::FirmwareError>()
                               : nullptr;
    if (firmware == nullptr) return rsa_pss_conv_boxed<RsaPssSignError>(std::move(error));
    core::FirmwareError held = *firmware;
    platform::log(LogLevel::err, kRsaPssSignErrorLogTarget, "Rsa Pkcs Pss operation failed on the HSM. Error: {}",
                  held.display());
    return rsa_pss_conv_from_firmware<RsaPssSignError>(std::move(held));
}

RsaPssSignError rsa_pss_sign_error_from_request_error(codec::RsaPssSignRequestError error) {
    using K = codec::RsaPssSignRequestError::Kind;
    switch (error.kind()) {
        case K::DataBufferTooLarge:
            platform::log(LogLevel::err, kRsaPssSignErrorLogTarget, "{}", error.display());
            return to_operation_error<RsaPssSignError>(core::DataError(core::DataErrorKind::DataLenRange));
        // Hands the builder's fields on, so the refused values stay readable in the new error
        // although nothing is logged here.
        case K::SaltLengthTooLarge: return RsaPssSignError(RsaPssSignError::Kind::InvalidSaltLength, error.fields());
        case K::ModulusSizeTooLarge:
            platform::log(LogLevel::err, kRsaPssSignErrorLogTarget, "{}", error.display());
            return rsa_pss_conv_key_usage<RsaPssSignError>(KeyUsageErrorKind::KeySizeRange);
        // The kinds are listed without a default, so a compiler can warn when a new one is added
        // and not mapped.
        case K::Internal:
        case K::FfiUnhandledRc: break;
    }
    return rsa_pss_conv_boxed<RsaPssSignError>(std::move(error));
}

// The fields go in as length first, then modulus size: 257 bytes for a 256-byte modulus are stored
// as 257 and 256.
RsaPssSignError rsa_pss_signature_longer_than_modulus(std::uint64_t length, std::uint64_t modulus_size) {
    return rsa_pss_conv_boxed<RsaPssSignError>(core::InnerErrorBox(
        RsaPkcsSignatureLengthError(RsaPkcsSignatureLengthErrorKind::LongerThanModulus,
                                    {core::Field::number(length), core::Field::number(modulus_size)})));
}

RsaPssSignError rsa_pss_sign_error_from_get_hsm_connection_error(const GetHsmConnectionError& error) {
    platform::log(LogLevel::err, kRsaPssSignErrorLogTarget, "{}", error.display());
    // No HSM holds the key, so the handle is at fault and not the connection. Every other kind
    // ends in Disconnected below.
    if (error.kind() == GetHsmConnectionErrorKind::NoMatchingHsmFound) {
        return rsa_pss_conv_key_usage<RsaPssSignError>(KeyUsageErrorKind::KeyHandleInvalid);
    }
    return to_operation_error<RsaPssSignError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

}  // namespace velmora::session
