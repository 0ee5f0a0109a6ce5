/*
 * Turns the failures met by the key check into its own error, and that error into the errors of
 * the two operations that wait for the check. Conversion runs in two stages. A failed answer,
 * connection or HSM lookup first becomes an RsaPkcsPssVerifyInitError, with firmware refusals
 * going through one switch; that error is later read as an RsaSignError or an RsaPssVerifyError.
 * The log calls sit in the first stage, so the second can run for several waiting holders without
 * writing the same line again. No state is kept between calls.
 */
#include "session/mechanisms/sign/rsa/rsa_pss_verify_errors.hpp"

#include <string>
#include <utility>

#include "platform/log.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;
using provider::GetHsmConnectionErrorKind;
using provider::RsaSignError;

namespace rsa_pss_verify_init {
using core::Row;
using Kind = RsaPkcsPssVerifyInitErrorKind;
// The rows follow the order in which the header lists the kinds. The "{}" of the last row is
// filled by the one text field that rsa_pss_verify_init_unexpected stores.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_ROW(UnexpectedFailure, "Unexpected failure validating rsa key for verify and get modulus length. Reason {}",
                No, No),
};
// UnexpectedFailure is the last kind in the header's list. A kind added behind it needs a row
// above and a look at this argument.
static_assert(core::rows_complete<Kind::UnexpectedFailure>(kRows));
}  // namespace rsa_pss_verify_init

// The span points at a constexpr array of namespace scope, so it stays valid for the whole run.
std::span<const core::Row> RsaPkcsPssVerifyInitError::table() noexcept { return rsa_pss_verify_init::kRows; }

namespace {

using core::FirmwareErrorKind;
using core::KeyUsageErrorKind;
using core::to_operation_error;
using platform::LogLevel;
using VerifyInit = RsaPkcsPssVerifyInitError;

VerifyInit rsa_pss_verify_init_key_usage(KeyUsageErrorKind kind) {
    return to_operation_error<VerifyInit>(core::KeyUsageError(kind));
}

// Reads a firmware status without logging it; the caller has already written the line.
// BadArguments stays the caller's fault here and becomes ArgumentsBad.
VerifyInit rsa_pss_verify_init_from_firmware(const core::FirmwareError& error) {
    switch (error.kind()) {
        case FirmwareErrorKind::KeyNotPermitted:
            return rsa_pss_verify_init_key_usage(KeyUsageErrorKind::KeyFunctionNotPermitted);
        case FirmwareErrorKind::DeviceFailure:
            return to_operation_error<VerifyInit>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case FirmwareErrorKind::Throttled:
            return to_operation_error<VerifyInit>(core::DeviceError(core::DeviceErrorKind::Throttled));
        case FirmwareErrorKind::BadArguments: return core::arguments_bad<VerifyInit>();
        case FirmwareErrorKind::UserNotLoggedIn:
            return to_operation_error<VerifyInit>(
                core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        // Three statuses fold into one kind, so the caller can't tell a missing key from a bad
        // object; the logged firmware text still can.
        case FirmwareErrorKind::InvalidObject:
        case FirmwareErrorKind::InvalidKey:
        case FirmwareErrorKind::KeyNotFound: return rsa_pss_verify_init_key_usage(KeyUsageErrorKind::KeyHandleInvalid);
        case FirmwareErrorKind::InvalidKeyLength:
        case FirmwareErrorKind::KeySize: return rsa_pss_verify_init_key_usage(KeyUsageErrorKind::KeySizeRange);
        case FirmwareErrorKind::KeyTypeInconsistent:
            return rsa_pss_verify_init_key_usage(KeyUsageErrorKind::KeyTypeInconsistent);
        // A status without a case, InvalidLength for example, ends as UnexpectedFailure with its
        // text. A new firmware kind therefore compiles silently and lands here until it gets a
        // case.
        default: break;
    }
    return rsa_pss_verify_init_unexpected(error.display());
}

}  // namespace

RsaPkcsPssVerifyInitError rsa_pss_verify_init_unexpected(std::string reason) {
    return VerifyInit(VerifyInit::Kind::UnexpectedFailure, {core::Field::text(std::move(reason))});
}

// A null pointer stands for every answer that carries no firmware status, so one test sends them
// all to UnexpectedFailure. A KeySize status, by contrast, is logged and comes back as
// KeyUsage(KeySizeRange).
RsaPkcsPssVerifyInitError rsa_pss_verify_init_error_from_response_error(codec::RsaPkcsVerifyInitError error) {
    const auto* firmware = error.kind() == codec::RsaPkcsVerifyInitError::Kind::FirmwareError
                               ? error.payload_as<core::FirmwareError>()
                               : nullptr;
    if (firmware == nullptr) return rsa_pss_verify_init_unexpected(error.display());
    // Logged before the mapping, because most cases of the switch keep a kind and drop the
    // firmware's text.
    platform::log(LogLevel::err, kRsaPssVerifyCommonLogTarget, "Rsa pkcs pss verify init failed with: {}",
                  firmware->display());
    return rsa_pss_verify_init_from_firmware(*firmware);
}

RsaPkcsPssVerifyInitError rsa_pss_verify_init_error_from_connection_error(core::HsmConnectionError error) {
    using K = core::HsmConnectionErrorKind;
    // A connection still being set up counts as disconnected: the operation can't use it now, and
    // the caller gets the same Device error for all three kinds.
    switch (error.kind()) {
        case K::ConnectingInProgress:
        case K::Disconnected:
        case K::Login:
            platform::log(LogLevel::err, kRsaPssVerifyCommonLogTarget, "{}", error.display());
            return to_operation_error<VerifyInit>(core::DeviceError(core::DeviceErrorKind::Disconnected));
        default: break;
    }
    return rsa_pss_verify_init_unexpected(error.display());
}

RsaPkcsPssVerifyInitError rsa_pss_verify_init_error_from_get_hsm_connection_error(const GetHsmConnectionError& error) {
    // Both returns below drop the lookup's text, so this line is where it survives.
    platform::log(LogLevel::err, kRsaPssVerifyCommonLogTarget, "{}", error.display());
    if (error.kind() == GetHsmConnectionErrorKind::NoMatchingHsmFound) {
        return rsa_pss_verify_init_key_usage(KeyUsageErrorKind::KeyHandleInvalid);
    }
    // Reached by every kind but NoMatchingHsmFound; a kind added to the lookup error would read as
    // Disconnected too.
    return to_operation_error<VerifyInit>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

RsaSignError rsa_sign_error_from_verify_init_error(RsaPkcsPssVerifyInitError error) {
    using K = RsaPkcsPssVerifyInitErrorKind;
    // There is no default, so a compiler that warns about unhandled enumerators can point out a
    // new kind. The fields are handed over as they are: KeyUsage holding KeySizeRange stays
    // exactly that under the new type.
    switch (error.kind()) {
        case K::ArgumentsBad: return RsaSignError(RsaSignError::Kind::ArgumentsBad, error.fields());
        case K::Authentication: return RsaSignError(RsaSignError::Kind::Authentication, error.fields());
        case K::Device: return RsaSignError(RsaSignError::Kind::Device, error.fields());
        case K::KeyUsage: return RsaSignError(RsaSignError::Kind::KeyUsage, error.fields());
        case K::UnexpectedFailure: break;
    }
    // The whole error is moved into the box, which is why this comes after the last read of its
    // kind and fields.
    return to_operation_error<RsaSignError>(core::ProviderError::internal(std::move(error)));
}

// The twin of rsa_sign_error_from_verify_init_error with another result type; a kind added to one
// switch belongs in the other as well.
RsaPssVerifyError rsa_pss_verify_error_from_init_error(RsaPkcsPssVerifyInitError error) {
    using K = RsaPkcsPssVerifyInitErrorKind;
    switch (error.kind()) {
        case K::ArgumentsBad: return RsaPssVerifyError(RsaPssVerifyError::Kind::ArgumentsBad, error.fields());
        case K::Authentication: return RsaPssVerifyError(RsaPssVerifyError::Kind::Authentication, error.fields());
        case K::Device: return RsaPssVerifyError(RsaPssVerifyError::Kind::Device, error.fields());
        case K::KeyUsage: return RsaPssVerifyError(RsaPssVerifyError::Kind::KeyUsage, error.fields());
        case K::UnexpectedFailure: break;
    }
    return to_operation_error<RsaPssVerifyError>(core::ProviderError::internal(std::move(error)));
}

}  // namespace velmora::session
