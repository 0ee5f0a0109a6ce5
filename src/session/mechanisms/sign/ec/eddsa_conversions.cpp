/*
 * Turns the failures met below the Ed25519 streams into the session's sign and verify error types,
 * through templates that are instantiated once per target type. The public functions choose the
 * log target and the target type, then hand the mapping to the helpers in the unnamed namespace.
 * Firmware statuses from both directions meet in one switch, which differs between signing and
 * verifying in just two places. Nothing is kept between calls; each function works on the error it
 * is given.
 */
#include "session/mechanisms/sign/ec/eddsa_conversions.hpp"

#include <optional>
#include <utility>

#include "core/device_errors.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;
using provider::GetHsmConnectionErrorKind;

namespace {

using core::to_operation_error;
using platform::LogLevel;

// The caller's concrete error converts into the box on the way in, so its own kind and text travel
// inside the internal provider error instead of being flattened to a string. No line is logged on
// this path.
template <class Op>
Op eddsa_boxed(core::InnerErrorBox source) {
    return to_operation_error<Op>(core::ProviderError::internal(std::move(source)));
}

// Shared by both request conversions and by the signing side of the firmware switch, so an
// oversized message reads the same whether the request builder or the HSM refused it.
template <class Op>
Op eddsa_data_len_range() {
    return to_operation_error<Op>(core::DataError(core::DataErrorKind::DataLenRange));
}

// One body serves both set-up error types, which keeps their log line and their mapping identical.
// The error is only read here, so a reference is enough.
template <class Op>
Op eddsa_from_connections_error(const GetHsmConnectionError& e) {
    platform::log(LogLevel::err, kEddsaErrorLogTarget, "Failed to get HSM connections during EdDSA with internal error: {}",
                  e.display());
    if (e.kind() == GetHsmConnectionErrorKind::ProviderDisconnected ||
        e.kind() == GetHsmConnectionErrorKind::HsmDisconnected) {
        return to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::Disconnected));
    }
    return to_operation_error<Op>(core::KeyUsageError(core::KeyUsageErrorKind::KeyHandleInvalid));
}

// Signing reads a length refusal as the data's, verification as the signature's; the
// same for input the HSM finds invalid.
template <class Op>
Op eddsa_from_firmware(core::FirmwareError error) {
    using K = core::FirmwareErrorKind;
    using U = core::KeyUsageErrorKind;
    // True when the target's Kind has a Signature member. With an unsuitable Op the requires
    // expression yields false instead of failing to compile, and the if constexpr branches below
    // then drop the conversion that does not apply to that Op.
    constexpr bool verification = requires { Op::Kind::Signature; };
    const auto usage = [](U kind) { return to_operation_error<Op>(core::KeyUsageError(kind)); };
    switch (error.kind()) {
        case K::FunctionFailed: return to_operation_error<Op>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case K::KeyNotPermitted: return usage(U::KeyFunctionNotPermitted);
        case K::DeviceFailure: return to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case K::InvalidLength:
            if constexpr (verification) {
                return to_operation_error<Op>(core::SignatureError(core::SignatureErrorKind::SignatureDataLenRange));
            } else {
                return eddsa_data_len_range<Op>();
            }
        case K::UserNotLoggedIn:
            return to_operation_error<Op>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        // Three different statuses end as one handle error, so a caller cannot tell a missing key
        // from an invalid one by the result; the line logged beforehand still shows the firmware's
        // own text.
        case K::InvalidObject:
        case K::InvalidKey:
        case K::KeyNotFound: return usage(U::KeyHandleInvalid);
        case K::InvalidKeyLength:
        case K::KeySize: return usage(U::KeySizeRange);
        case K::KeyTypeInconsistent: return usage(U::KeyTypeInconsistent);
        case K::InvalidInputData:
            if constexpr (verification) {
                return to_operation_error<Op>(core::SignatureError(core::SignatureErrorKind::SignatureInvalid));
            } else {
                return to_operation_error<Op>(core::DataError(core::DataErrorKind::DataInvalid));
            }
        // Kinds without a case keep their whole error and leave the choice to to_operation_error.
        // Moving is fine here because nothing reads the error afterwards.
        default: return to_operation_error<Op>(std::move(error));
    }
}

}  // namespace

EcdsaSignSetupError eddsa_sign_setup_error_from_get_connections_error(const GetHsmConnectionError& e) {
    return eddsa_from_connections_error<EcdsaSignSetupError>(e);
}

EcdsaVerifySetupError eddsa_verify_setup_error_from_get_connections_error(const GetHsmConnectionError& e) {
    return eddsa_from_connections_error<EcdsaVerifySetupError>(e);
}

// The Internal kind is tested before the logging, so a boxed failure leaves no line here; the
// other kinds are logged and then reduced to a length error.
EcdsaSignError eddsa_sign_error_from_request_error(codec::CreateEddsaSignRequestError e) {
    if (e.kind() == codec::CreateEddsaSignRequestErrorKind::Internal) return eddsa_boxed<EcdsaSignError>(std::move(e));
    platform::log(LogLevel::err, kEddsaSignErrorLogTarget, "Failed to create EdDSA Sign request. Internal error: {}",
                  e.display());
    return eddsa_data_len_range<EcdsaSignError>();
}

// A refusal by the request builder counts as the data's length, whereas InvalidLength from the HSM
// during verification becomes SignatureDataLenRange.
EcdsaVerifyError eddsa_verify_error_from_request_error(codec::EddsaVerifyRequestError e) {
    if (e.kind() == codec::EddsaVerifyRequestErrorKind::Internal) return eddsa_boxed<EcdsaVerifyError>(std::move(e));
    platform::log(LogLevel::err, kEddsaVerifyErrorLogTarget, "Failed to create EdDSA Verify request. Internal error: {}",
                  e.display());
    return eddsa_data_len_range<EcdsaVerifyError>();
}

// The payload is asked for only when the kind says firmware. A null pointer therefore covers both
// another kind and a payload of another type, and either way the whole error is boxed.
EcdsaSignError eddsa_sign_error_from_response_error(codec::EddsaSignResponseError e) {
    const auto* firmware = e.kind() == codec::EddsaSignResponseErrorKind::FirmwareError
                               ? e.payload_as<core::FirmwareError>()
                               : nullptr;
    if (firmware == nullptr) return eddsa_boxed<EcdsaSignError>(std::move(e));
    platform::log(LogLevel::err, kEddsaSignErrorLogTarget, "EdDSA Sign operation received firmware error: {}",
                  firmware->display());
    // The pointer is to const, so the by-value parameter gets a copy of the firmware error.
    return eddsa_from_firmware<EcdsaSignError>(*firmware);
}

// The text must be logged first, because the last statement moves the error away.
EcdsaVerifyError eddsa_verify_error_from_firmware_error(core::FirmwareError e) {
    platform::log(LogLevel::err, kEddsaVerifyErrorLogTarget, "EdDSA Verify operation received firmware error: {}",
                  e.display());
    return eddsa_from_firmware<EcdsaVerifyError>(std::move(e));
}

}  // namespace velmora::session
