/*
 * Turns the failures met below ML-DSA set-up, signing and verification (connection lookup, key
 * probes, request building, firmware answers) into the error type of the operation that met them.
 * The public functions are thin: some write a log line first, then they build the result directly
 * or through templates that work for whichever target type they are given. Probe failures are
 * matched by member name, firmware errors go through one switch on their kind, and what finds no
 * counterpart is boxed as an internal provider error. No state is kept between calls.
 */
#include "session/mechanisms/sign/mldsa/mldsa_conversions.hpp"

#include <utility>

#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/sign/mldsa/mldsa_errors.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;
using provider::GetHsmConnectionErrorKind;

using core::Row;
using core::rows_complete;

namespace {

using core::to_operation_error;
using platform::LogLevel;

namespace mldsa_setup_op {
using Kind = MldsaSetupErrorKind;
// The rows stand in the order in which the catalog declaration in the header lists the members. A
// new member needs its row at the same position, and if it becomes the last one, the check below
// has to name it.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Device),   VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Provider),       VELMORA_ROW(QuorumApproval, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::QuorumApproval>(kRows));
}  // namespace mldsa_setup_op

namespace mldsa_signature_length {
using Kind = MldsaSignatureLengthErrorKind;
// The placeholders take the payload fields in order, so Mismatch must be built with the received
// length first: fields 2420 and 3309 read as 2420 bytes returned where 3309 were announced.
constexpr Row kRows[] = {
    VELMORA_ROW(Unsupported, "Unsupported ML-DSA signature length: {}", Yes, No),
    VELMORA_ROW(Mismatch, "HSM returned an ML-DSA signature of {} bytes where {} were announced", Yes, No),
};
static_assert(rows_complete<Kind::Mismatch>(kRows));
}  // namespace mldsa_signature_length

template <class Op>
Op mldsa_boxed(core::InnerErrorBox source) {
    return to_operation_error<Op>(core::ProviderError::internal(std::move(source)));
}

// Only the kind is read and nothing else of the source reaches the result, so the caller has to
// log the source before calling this.
template <class Op>
Op mldsa_from_connections_error(const GetHsmConnectionError& e) {
    if (e.kind() == GetHsmConnectionErrorKind::ProviderDisconnected ||
        e.kind() == GetHsmConnectionErrorKind::HsmDisconnected) {
        return to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::Disconnected));
    }
    return to_operation_error<Op>(core::KeyUsageError(core::KeyUsageErrorKind::KeyHandleInvalid));
}

// The member of the same name with its payload; a member the target lacks is boxed whole.
template <class Target, class Source>
Target mldsa_same_named(const Source& source) {
    // The lookup goes by the member's name, not its enum value, because the two catalogs number
    // their members differently. A probe's Device(Disconnected) becomes the target's Device with
    // the same fields, so the inner error survives unchanged.
    if (const auto kind = core::payload_detail::kind_named<Target>(source.name())) return Target(*kind, source.fields());
    return mldsa_boxed<Target>(core::InnerErrorBox(source));
}

template <class Op>
Op mldsa_from_sign_validation(MldsaSignValidationError e) {
    if (e.kind() == MldsaSignValidationErrorKind::QuorumRequired) {
        return Op(Op::Kind::QuorumApproval, {core::Field::value(ApproveTokenError(ApproveTokenErrorKind::Required))});
    }
    // Neither set-up nor signing has a member of this name, so the lookup below would box it too;
    // taking it here lets the error be moved into the box instead of copied.
    if (e.kind() == MldsaSignValidationErrorKind::UnexpectedFailure) return mldsa_boxed<Op>(std::move(e));
    return mldsa_same_named<Op>(e);
}

// Signing reads a length refusal as the data's, verification as the signature's; the
// same for input the HSM finds invalid (a rejected signature).
template <class Op>
Op mldsa_from_firmware(core::FirmwareError error) {
    using K = core::FirmwareErrorKind;
    using U = core::KeyUsageErrorKind;
    // True when the target's catalog has a Signature member, as MldsaVerifyError does and
    // MldsaSignError does not. It must be a compile-time constant: the branches below name members
    // that exist in only one of the two types, and if constexpr keeps the other branch from being
    // instantiated.
    constexpr bool verification = requires { Op::Kind::Signature; };
    const auto usage = [](U kind) { return to_operation_error<Op>(core::KeyUsageError(kind)); };
    // The cases that name a kind mostly build a new error from it alone, so the firmware's numeric
    // code is not carried along; both callers log the full error before they come here.
    switch (error.kind()) {
        case K::FunctionFailed: return to_operation_error<Op>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case K::KeyNotPermitted: return usage(U::KeyFunctionNotPermitted);
        case K::DeviceFailure: return to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case K::InvalidLength:
            if constexpr (verification) {
                return to_operation_error<Op>(core::SignatureError(core::SignatureErrorKind::SignatureDataLenRange));
            } else {
                return to_operation_error<Op>(core::DataError(core::DataErrorKind::DataLenRange));
            }
        case K::UserNotLoggedIn:
            return to_operation_error<Op>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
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
        case K::QuorumFailed:
            // MldsaVerifyError has no QuorumApproval member, so a failed quorum during
            // verification keeps the whole firmware error in the box, while signing reports that
            // approval is required.
            if constexpr (verification) {
                return mldsa_boxed<Op>(std::move(error));
            } else {
                return Op(Op::Kind::QuorumApproval, {core::Field::value(ApproveTokenError(ApproveTokenErrorKind::Required))});
            }
        // The shared conversion decides the remaining kinds: Throttled comes out as
        // Device(Throttled), BadArguments as a boxed internal error.
        default: return to_operation_error<Op>(std::move(error));
    }
}

}  // namespace

// The spans refer to constexpr arrays with static storage, so they stay valid for the whole run of
// the program.
std::span<const Row> MldsaSetupError::table() noexcept { return mldsa_setup_op::kRows; }
std::span<const Row> MldsaSignatureLengthError::table() noexcept { return mldsa_signature_length::kRows; }

MldsaSetupError mldsa_setup_error_from_get_connections_error(const GetHsmConnectionError& e) {
    // Logged before mapping because the result is coarser than the cause: NoMatchingHsmFound, for
    // one, leaves here as a plain KeyHandleInvalid.
    platform::log(LogLevel::err, kMldsaErrorLogTarget, "Failed to get HSM connections during ML-DSA with internal error: {}",
                  e.display());
    return mldsa_from_connections_error<MldsaSetupError>(e);
}

MldsaSetupError mldsa_setup_error_from_sign_validation_error(MldsaSignValidationError e) {
    return mldsa_from_sign_validation<MldsaSetupError>(std::move(e));
}

MldsaSignError mldsa_sign_error_from_sign_validation_error(MldsaSignValidationError e) {
    return mldsa_from_sign_validation<MldsaSignError>(std::move(e));
}

MldsaSetupError mldsa_setup_error_from_validation_error(KeyValidationError e) {
    return mldsa_same_named<MldsaSetupError>(e);
}

MldsaSignError mldsa_sign_error_from_request_error(codec::CreateMldsaSignRequestError e) {
    using K = codec::CreateMldsaSignRequestErrorKind;
    // Returns before the log call, so a boxed failure writes no line here; its detail travels
    // inside the returned error instead.
    if (e.kind() == K::KeyTypeConversion || e.kind() == K::Internal) return mldsa_boxed<MldsaSignError>(std::move(e));
    platform::log(LogLevel::err, kMldsaSignErrorLogTarget, "Failed to create ML-DSA Sign request. Internal error: {}",
                  e.display());
    return to_operation_error<MldsaSignError>(core::DataError(core::DataErrorKind::DataLenRange));
}

MldsaVerifyError mldsa_verify_error_from_request_error(codec::CreateMldsaVerifyRequestError e) {
    using K = codec::CreateMldsaVerifyRequestErrorKind;
    if (e.kind() == K::KeyTypeConversion || e.kind() == K::Internal) return mldsa_boxed<MldsaVerifyError>(std::move(e));
    // Has to be tested before the fallthrough below, which blames the data for every kind still
    // left. A signature of 2^32 bytes thus gives SignatureDataLenRange, data of that size
    // DataLenRange.
    if (e.kind() == K::SignatureTooLarge) {
        platform::log(LogLevel::err, kMldsaVerifyErrorLogTarget,
                      "Failed to create ML-DSA Verify request. Signature too large: {}", e.display());
        return to_operation_error<MldsaVerifyError>(core::SignatureError(core::SignatureErrorKind::SignatureDataLenRange));
    }
    platform::log(LogLevel::err, kMldsaVerifyErrorLogTarget, "Failed to create ML-DSA Verify request. Internal error: {}",
                  e.display());
    return to_operation_error<MldsaVerifyError>(core::DataError(core::DataErrorKind::DataLenRange));
}

MldsaSignError mldsa_sign_error_from_response_error(codec::MldsaSignResponseError e) {
    // The pointer is null both for another kind of response error and for a payload that is not a
    // FirmwareError, so one test covers the two. Otherwise it points into e, which must stay
    // unmoved until the last use of the pointer.
    const auto* firmware = e.kind() == codec::MldsaSignResponseErrorKind::FirmwareError
                               ? e.payload_as<core::FirmwareError>()
                               : nullptr;
    if (firmware == nullptr) return mldsa_boxed<MldsaSignError>(std::move(e));
    platform::log(LogLevel::err, kMldsaSignErrorLogTarget, "ML-DSA Sign operation received firmware error: {}",
                  firmware->display());
    return mldsa_from_firmware<MldsaSignError>(*firmware);
}

MldsaVerifyError mldsa_verify_error_from_firmware_error(core::FirmwareError e) {
    // Verification is handed the firmware error itself, so there is no response wrapper to open.
    // The text is taken before the error is moved into the mapping.
    platform::log(LogLevel::err, kMldsaVerifyErrorLogTarget, "ML-DSA Verify operation received firmware error: {}",
                  e.display());
    return mldsa_from_firmware<MldsaVerifyError>(std::move(e));
}

}  // namespace velmora::session
