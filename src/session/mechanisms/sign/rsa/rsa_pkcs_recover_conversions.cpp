/*
 * Translates failures from connection choice, request building, HSM answers and the key probe into
 * the error types of RSA sign-recover and verify-recover. The public functions are thin: each
 * picks out the kinds that need their own treatment and leaves the rest to a few shared templates,
 * which take the target error type so that set-up and operation errors are mapped alike. Where a
 * line is logged, it is written before the mapping, because the mapped error no longer carries the
 * original text. The two row tables supply the texts of the set-up and answer errors.
 */
#include "session/mechanisms/sign/rsa/rsa_pkcs_recover_conversions.hpp"

#include <utility>

#include "platform/log.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;
using provider::GetHsmConnectionErrorKind;

using core::Row;
using core::rows_complete;

namespace {

using core::FirmwareErrorKind;
using core::KeyUsageErrorKind;
using core::to_operation_error;
using platform::LogLevel;

namespace rsa_pkcs_recover_setup {
using Kind = RsaPkcsRecoverSetupErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Data),     VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),       VELMORA_SHARED_ROW(Provider), VELMORA_SHARED_ROW(Session),
};
// Session is the last kind in the catalog's list. A kind appended after it has to be named here as
// well as given a row, since this check is phrased in terms of the last one.
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace rsa_pkcs_recover_setup

namespace rsa_pkcs_recover_answer {
using Kind = RsaPkcsRecoverAnswerErrorKind;
// The placeholders are filled in the order in which signature_too_long and recovered_data_too_long
// pass their fields: a 257-byte signature for a 256-byte modulus reads "257 bytes for a modulus of
// 256 bytes".
constexpr Row kRows[] = {
    VELMORA_ROW(SignatureTooLong, "The HSM returned a signature of {} bytes for a modulus of {} bytes.", Yes, No),
    VELMORA_ROW(RecoveredDataTooLong, "The HSM returned {} bytes of recovered data, more than the {} the key allows.",
                Yes, No),
};
static_assert(rows_complete<Kind::RecoveredDataTooLong>(kRows));
}  // namespace rsa_pkcs_recover_answer

// The fallback for failures without a member of their own: the source error is kept whole inside a
// provider internal error. It writes no log line, so a caller that wants one logs first.
template <class Op>
Op recover_boxed(core::InnerErrorBox source) {
    return to_operation_error<Op>(core::ProviderError::internal(std::move(source)));
}

template <class Op>
Op recover_data_len_range() {
    return to_operation_error<Op>(core::DataError(core::DataErrorKind::DataLenRange));
}

template <class Op>
Op recover_from_choice(const GetHsmConnectionError& error) {
    platform::log(LogLevel::err, kRsaPkcsSignRecoverLogTarget, "{}", error.display());
    if (error.kind() == GetHsmConnectionErrorKind::NoMatchingHsmFound) {
        return to_operation_error<Op>(core::KeyUsageError(KeyUsageErrorKind::KeyHandleInvalid));
    }
    // Every kind other than NoMatchingHsmFound ends here, so a kind added to the choice error
    // later would also read as a disconnected device until it gets its own branch.
    return to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

// Several firmware kinds share one answer: an invalid object, an invalid key and a key not found
// all become KeyHandleInvalid. Nothing is logged here, as rsa_pkcs_error_from_firmware_error has
// already written the line.
RsaPkcsRecoverError recover_from_firmware(const core::FirmwareError& error) {
    using Op = RsaPkcsRecoverError;
    const auto key_usage = [](KeyUsageErrorKind kind) { return to_operation_error<Op>(core::KeyUsageError(kind)); };
    switch (error.kind()) {
        case FirmwareErrorKind::FunctionFailed:
            return to_operation_error<Op>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case FirmwareErrorKind::KeyNotPermitted: return key_usage(KeyUsageErrorKind::KeyFunctionNotPermitted);
        case FirmwareErrorKind::DeviceFailure:
            return to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case FirmwareErrorKind::InvalidLength: return recover_data_len_range<Op>();
        case FirmwareErrorKind::UserNotLoggedIn:
            return to_operation_error<Op>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        case FirmwareErrorKind::InvalidObject:
        case FirmwareErrorKind::InvalidKey:
        case FirmwareErrorKind::KeyNotFound: return key_usage(KeyUsageErrorKind::KeyHandleInvalid);
        case FirmwareErrorKind::InvalidKeyLength:
        case FirmwareErrorKind::KeySize: return key_usage(KeyUsageErrorKind::KeySizeRange);
        case FirmwareErrorKind::KeyTypeInconsistent: return key_usage(KeyUsageErrorKind::KeyTypeInconsistent);
        case FirmwareErrorKind::InvalidInputData:
            return to_operation_error<Op>(core::DataError(core::DataErrorKind::DataInvalid));
        // Kinds not listed, Throttled among them, go through the general firmware conversion
        // instead of being boxed here.
        default: return to_operation_error<Op>(error);
    }
}

}  // namespace

std::span<const Row> RsaPkcsRecoverSetupError::table() noexcept { return rsa_pkcs_recover_setup::kRows; }
std::span<const Row> RsaPkcsRecoverAnswerError::table() noexcept { return rsa_pkcs_recover_answer::kRows; }

RsaPkcsRecoverAnswerError signature_too_long(std::size_t length, std::size_t modulus_size) {
    return RsaPkcsRecoverAnswerError(RsaPkcsRecoverAnswerErrorKind::SignatureTooLong,
                                     {core::Field::number(length), core::Field::number(modulus_size)});
}

// The maximum is passed in, not computed: for a 256-byte modulus less 11 bytes of padding it is
// 245, so 246 recovered bytes would be reported as 246 against 245.
RsaPkcsRecoverAnswerError recovered_data_too_long(std::size_t length, std::size_t maximum) {
    return RsaPkcsRecoverAnswerError(RsaPkcsRecoverAnswerErrorKind::RecoveredDataTooLong,
                                     {core::Field::number(length), core::Field::number(maximum)});
}

RsaPkcsRecoverSetupError modulus_too_small(std::uint64_t modulus_size) {
    return recover_boxed<RsaPkcsRecoverSetupError>(core::InnerErrorBox(
        RsaPkcsModulusError(RsaPkcsModulusErrorKind::DataBufferTooLarge, {core::Field::number(modulus_size)})));
}

RsaPkcsRecoverSetupError rsa_pkcs_recover_setup_error_from_get_hsm_connection_error(const GetHsmConnectionError& error) {
    return recover_from_choice<RsaPkcsRecoverSetupError>(error);
}

RsaPkcsRecoverError rsa_pkcs_sign_recover_error_from_get_hsm_connection_error(GetHsmConnectionError error) {
    return recover_from_choice<RsaPkcsRecoverError>(error);
}

RsaPkcsRecoverError rsa_pkcs_sign_recover_error_from_request_error(codec::RsaPkcsSignRequestError error) {
    using K = codec::RsaPkcsSignRequestError::Kind;
    // Two kinds are blamed on the caller's length and all others are boxed, so a new builder kind
    // becomes an internal error by default. The verify-recover conversion below has the opposite
    // default.
    if (error.kind() != K::DataBufferTooLarge && error.kind() != K::ModulusSizeTooLarge) {
        return recover_boxed<RsaPkcsRecoverError>(core::InnerErrorBox(std::move(error)));
    }
    platform::log(LogLevel::err, kRsaPkcsSignRecoverLogTarget, "Failed to create RSA sign request: {}", error.display());
    return recover_data_len_range<RsaPkcsRecoverError>();
}

RsaPkcsRecoverError rsa_pkcs_verify_recover_error_from_request_error(codec::RsaPkcsVerifyRequestError error) {
    using K = codec::RsaPkcsVerifyRequestError::Kind;
    // Here the internal kinds are the ones listed: a kind added to this builder's error would be
    // reported as DataLenRange unless it is named in this condition.
    if (error.kind() == K::Internal || error.kind() == K::FfiUnhandledRc) {
        return recover_boxed<RsaPkcsRecoverError>(core::InnerErrorBox(std::move(error)));
    }
    platform::log(LogLevel::err, kRsaPkcsVerifyRecoverLogTarget, "Failed to create RSA PKCS VerifyRecover request: {}",
                  error.display());
    return recover_data_len_range<RsaPkcsRecoverError>();
}

RsaPkcsRecoverError rsa_pkcs_error_from_firmware_error(RsaPkcsRecoverMember member, codec::RsaPkcsResponseError error) {
    // The pointer refers to a payload inside the error, so the error may be moved only on the path
    // where the pointer is null. A firmware kind that yields no such payload also counts as null
    // and is boxed.
    const auto* firmware = error.kind() == codec::RsaPkcsResponseErrorKind::FirmwareError
                               ? error.payload_as<core::FirmwareError>()
                               : nullptr;
    if (firmware == nullptr) return recover_boxed<RsaPkcsRecoverError>(core::InnerErrorBox(std::move(error)));
    if (member == RsaPkcsRecoverMember::SignRecover) {
        platform::log(LogLevel::err, kRsaPkcsSignRecoverLogTarget,
                      "Rsa pkcs SignRecover operation received firmware error: {}", firmware->display());
    } else {
        platform::log(LogLevel::err, kRsaPkcsVerifyRecoverLogTarget,
                      "Rsa Pkcs VerifyRecover operation received firmware error: {}", firmware->display());
    }
    return recover_from_firmware(*firmware);
}

RsaPkcsSignError rsa_pkcs_error_from_hsm_connection_error(core::HsmConnectionError error) {
    using K = core::HsmConnectionErrorKind;
    // Only a throttled server answer leaves here, without a log line. Any other firmware status
    // falls through, and since ServerResponseError is not one of the three disconnected kinds
    // tested next, it is boxed whole.
    if (const auto* firmware = error.firmware_error(); firmware != nullptr && error.kind() == K::ServerResponseError) {
        if (firmware->kind() == FirmwareErrorKind::Throttled) return to_operation_error<RsaPkcsSignError>(*firmware);
    }
    if (error.kind() != K::ConnectingInProgress && error.kind() != K::Disconnected && error.kind() != K::Login) {
        return recover_boxed<RsaPkcsSignError>(core::InnerErrorBox(std::move(error)));
    }
    platform::log(LogLevel::err, kRsaPkcsVerifyRecoverLogTarget,
                  "Received hsm connection error for Rsa Pkcs operation. Error: {}", error.display());
    return to_operation_error<RsaPkcsSignError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

}  // namespace velmora::session
