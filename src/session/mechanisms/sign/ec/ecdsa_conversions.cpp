/*
 * Translates the errors of the layers below into the sign, verify and set-up errors of ECDSA. The
 * public functions are thin: those that log do so first, then hand the error to a template whose
 * parameter is the target type, so signing and verification share one mapping. Kinds with a known
 * meaning become a specific error block, and the rest are boxed as an internal provider error. No
 * state is kept between calls.
 */
#include "session/mechanisms/sign/ec/ecdsa_conversions.hpp"

#include <optional>
#include <utility>

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/core/digest_errors.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/sign_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;
using provider::GetHsmConnectionErrorKind;

namespace {

using core::FirmwareErrorKind;
using core::InnerErrorBox;
using core::KeyUsageErrorKind;
using core::to_operation_error;
using platform::LogLevel;

// The common fallback of the templates below. A concrete error turns into an InnerErrorBox at the
// call, so callers must have finished reading it before they move it in here.
template <class Op>
Op conv_boxed(InnerErrorBox source) {
    return to_operation_error<Op>(core::ProviderError::internal(std::move(source)));
}

template <class Op>
Op conv_key_usage(KeyUsageErrorKind kind) {
    return to_operation_error<Op>(core::KeyUsageError(kind));
}

// Only NoMatchingHsmFound is singled out; a kind added to GetHsmConnectionError later would be
// reported as Disconnected with no hint from the compiler.
template <class Op>
Op conv_from_connection_error(const GetHsmConnectionError& error) {
    if (error.kind() == GetHsmConnectionErrorKind::NoMatchingHsmFound) {
        return conv_key_usage<Op>(KeyUsageErrorKind::KeyHandleInvalid);
    }
    return to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

// Builder can be any error type whose Kind has both DataBufferTooLarge and
// DataBufferLengthInvalid; one that lacks either does not compile.
template <class Op, class Builder>
Op conv_from_builder_error(Builder error, std::string_view line) {
    using K = typename Builder::Kind;
    if (error.kind() != K::DataBufferTooLarge && error.kind() != K::DataBufferLengthInvalid) {
        return conv_boxed<Op>(std::move(error));
    }
    // The mapped error carries just a kind, so this line is where the builder's own text is
    // preserved. The boxed path above needs no line because the box keeps the whole error.
    platform::log(LogLevel::err, kEcdsaErrorLogTarget, "{}{}", line, error.display());
    return to_operation_error<Op>(core::DataError(core::DataErrorKind::DataLenRange));
}

// The firmware table's sign and verify columns differ only where the data or the
// signature is at fault.
template <class Op>
Op conv_from_firmware(core::FirmwareError error) {
    // Decided at compile time by whether the target's Kind has a member called Signature. The if
    // constexpr branches below depend on it: they drop the SignatureError conversion for a target
    // that has no such member. InvalidLength, for example, becomes DataLenRange when signing and
    // SignatureDataLenRange when verifying.
    constexpr bool verification = requires { Op::Kind::Signature; };
    switch (error.kind()) {
        case FirmwareErrorKind::FunctionFailed:
            return to_operation_error<Op>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case FirmwareErrorKind::KeyNotPermitted: return conv_key_usage<Op>(KeyUsageErrorKind::KeyFunctionNotPermitted);
        case FirmwareErrorKind::DeviceFailure:
            return to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case FirmwareErrorKind::Throttled: return to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::Throttled));
        case FirmwareErrorKind::InvalidLength:
            if constexpr (verification) {
                return to_operation_error<Op>(core::SignatureError(core::SignatureErrorKind::SignatureDataLenRange));
            } else {
                return to_operation_error<Op>(core::DataError(core::DataErrorKind::DataLenRange));
            }
        case FirmwareErrorKind::UserNotLoggedIn:
            return to_operation_error<Op>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        // The three kinds share one answer, so the caller cannot tell a missing key from an
        // invalid one by the mapped error; the line logged by the public function keeps the
        // difference.
        case FirmwareErrorKind::InvalidObject:
        case FirmwareErrorKind::InvalidKey:
        case FirmwareErrorKind::KeyNotFound: return conv_key_usage<Op>(KeyUsageErrorKind::KeyHandleInvalid);
        case FirmwareErrorKind::InvalidKeyLength:
        case FirmwareErrorKind::KeySize: return conv_key_usage<Op>(KeyUsageErrorKind::KeySizeRange);
        case FirmwareErrorKind::KeyTypeInconsistent: return conv_key_usage<Op>(KeyUsageErrorKind::KeyTypeInconsistent);
        case FirmwareErrorKind::InvalidInputData:
            if constexpr (verification) {
                return to_operation_error<Op>(core::SignatureError(core::SignatureErrorKind::SignatureInvalid));
            } else {
                return to_operation_error<Op>(core::DataError(core::DataErrorKind::DataInvalid));
            }
        // A firmware kind without a case of its own keeps its full content in the box. Moving is
        // possible here because the switch has read nothing but the kind.
        default: return conv_boxed<Op>(std::move(error));
    }
}

template <class Op>
Op conv_from_digest_error(DigestError error) {
    // An invalid and an unsupported mechanism are deliberately one answer, MechanismInvalid; apart
    // from a missing login, other digest failures are boxed.
    switch (error.kind()) {
        case DigestErrorKind::InvalidMechanismError:
        case DigestErrorKind::UnsupportedMechanismError:
            return to_operation_error<Op>(core::MechanismError(core::MechanismErrorKind::MechanismInvalid));
        case DigestErrorKind::UserNotLoggedIn:
            return to_operation_error<Op>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        default: return conv_boxed<Op>(std::move(error));
    }
}

template <class Op>
Op conv_from_digest_stream_error(DigestStreamError error) {
    // Unwraps one level: the stream error must be of kind Digest and also carry a DigestError. If
    // either does not hold, control falls through and the outer error is boxed whole. The inner
    // error is passed on as a copy, since the pointer refers into the error that owns it.
    if (error.kind() == DigestStreamErrorKind::Digest) {
        if (const auto* digest = error.payload_as<DigestError>()) return conv_from_digest_error<Op>(*digest);
    }
    return conv_boxed<Op>(std::move(error));
}

// The member of the same name with its payload; a member the target lacks is boxed whole.
template <class Target, class Source>
Target conv_same_named(const Source& source) {
    // The match is by the member's name at run time, not by its enum value. Renaming a member on
    // one side only would still compile, but would send that error down the boxed path. On a match
    // the fields are carried over unchanged.
    if (const auto kind = core::payload_detail::kind_named<Target>(source.name())) return Target(*kind, source.fields());
    return conv_boxed<Target>(InnerErrorBox(source));
}

}  // namespace

// ---------------------------------------------------------------- connection choice
EcdsaSignSetupError sign_setup_error_from_get_connections_error(const GetHsmConnectionError& e) {
    platform::log(LogLevel::err, kEcdsaErrorLogTarget, "Failed to get HSM connections during ECDSA with internal error: {}",
                  e.display());
    return conv_from_connection_error<EcdsaSignSetupError>(e);
}

EcdsaVerifySetupError verify_setup_error_from_get_connections_error(const GetHsmConnectionError& e) {
    platform::log(LogLevel::err, kEcdsaErrorLogTarget, "Failed to get HSM connections during ECDSA with internal error: {}",
                  e.display());
    return conv_from_connection_error<EcdsaVerifySetupError>(e);
}

EcdsaSignError ecdsa_sign_error_from_get_connection_error(GetHsmConnectionError e) {
    platform::log(LogLevel::err, kEcdsaErrorLogTarget, "ECDSA Sign operation received GetHsmConnectionError: {}",
                  e.display());
    return conv_from_connection_error<EcdsaSignError>(e);
}

EcdsaVerifyError ecdsa_verify_error_from_get_connection_error(GetHsmConnectionError e) {
    platform::log(LogLevel::err, kEcdsaErrorLogTarget, "GetHsmConnectionError in EcdsaVerify: {}", e.display());
    return conv_from_connection_error<EcdsaVerifyError>(e);
}

// ---------------------------------------------------------------- request builders
EcdsaSignError ecdsa_sign_error_from_request_error(codec::CreateEcdsaSignRequestError e) {
    return conv_from_builder_error<EcdsaSignError>(std::move(e), "Failed to create ECDSA Sign request. Internal error: ");
}

EcdsaVerifyError ecdsa_verify_error_from_request_error(codec::CreateEcdsaVerifyRequestError e) {
    return conv_from_builder_error<EcdsaVerifyError>(std::move(e),
                                                     "Failed to create ECDSA Verify request. Internal error: ");
}

// ---------------------------------------------------------------- the HSM's answers
EcdsaSignError ecdsa_sign_error_from_response_error(codec::EcdsaSignResponseError e) {
    // The pointer refers to the payload inside e, and is null for another kind or another payload
    // type. That is why e is moved only in the null branch, and the firmware error is copied when
    // it is mapped.
    const auto* firmware = e.kind() == codec::EcdsaSignResponseErrorKind::FirmwareError
                               ? e.payload_as<core::FirmwareError>()
                               : nullptr;
    if (firmware == nullptr) return conv_boxed<EcdsaSignError>(std::move(e));
    platform::log(LogLevel::err, kEcdsaErrorLogTarget, "ECDSA Sign operation received firmware error: {}",
                  firmware->display());
    return conv_from_firmware<EcdsaSignError>(*firmware);
}

EcdsaVerifyError ecdsa_verify_error_from_firmware_error(core::FirmwareError e) {
    // The text must be read before the error is moved into the mapping on the next statement.
    platform::log(LogLevel::err, kEcdsaErrorLogTarget, "ECDSA Verify operation received firmware error: {}",
                  e.display());
    return conv_from_firmware<EcdsaVerifyError>(std::move(e));
}

EcdsaVerifyError ecdsa_verify_error_from_decoded_signature_error(encoding::DecodedSignatureError e) {
    platform::log(LogLevel::err, kEcdsaErrorLogTarget, "Failed to create decoded ECDSA signature. Internal error: {}",
                  e.display());
    // Only a wrong length is singled out; the other kinds, including one added later, are reported
    // as SignatureInvalid.
    const auto kind = e.kind() == encoding::DecodedSignatureErrorKind::InvalidLength
                          ? core::SignatureErrorKind::SignatureDataLenRange
                          : core::SignatureErrorKind::SignatureInvalid;
    return to_operation_error<EcdsaVerifyError>(core::SignatureError(kind));
}

// ---------------------------------------------------------------- digests, key checks, curve
EcdsaSignError ecdsa_sign_error_from_digest_error(DigestStreamError e) {
    return conv_from_digest_stream_error<EcdsaSignError>(std::move(e));
}

EcdsaVerifyError ec_error_from_digest_error(DigestStreamError e) {
    return conv_from_digest_stream_error<EcdsaVerifyError>(std::move(e));
}

EcdsaSignError ec_sign_error_from_operation_error(EcSignValidationError e) {
    return conv_same_named<EcdsaSignError>(e);
}

EcdsaVerifyError ecdsa_verify_error_from_curve_id_error(encoding::EcParamsAttributeError e) {
    // Boxed without looking at the kind, so even a key with an unsupported curve shows up as an
    // internal provider error and not as a key usage error.
    return conv_boxed<EcdsaVerifyError>(std::move(e));
}

// ---------------------------------------------------------------- between the set-up and the operation
EcdsaSignSetupError sign_setup_error_from_digest_error(DigestError e) {
    // The set-up receives a bare DigestError, so the stream unwrapping used by the operation's
    // conversions is not needed.
    return conv_from_digest_error<EcdsaSignSetupError>(std::move(e));
}

EcdsaVerifySetupError verify_setup_error_from_digest_error(DigestError e) {
    return conv_from_digest_error<EcdsaVerifySetupError>(std::move(e));
}

EcdsaSignSetupError sign_setup_error_from_sign_error(EcdsaSignError e) {
    return conv_same_named<EcdsaSignSetupError>(e);
}

EcdsaVerifySetupError verify_setup_error_from_validation_error(KeyValidationError e) {
    // A validation error with no namesake in the set-up error is not lost: it arrives as an
    // internal provider error with the original inside.
    return conv_same_named<EcdsaVerifySetupError>(e);
}

// Matching by name again: a set-up member that the operation's error also has keeps its kind and
// fields, so the failure reads the same whichever stage reports it.
EcdsaVerifyError verify_error_from_setup_error(EcdsaVerifySetupError e) { return conv_same_named<EcdsaVerifyError>(e); }

}  // namespace velmora::session
