/*
 * Turns the failures of three ECDH steps into the errors their callers report: the point
 * multiplication, the request for ECDH with a KDF, and the answer to it. Failures the caller can
 * act on keep a specific kind, while the rest are boxed whole into an internal provider error so
 * no detail is lost. Because a derivation on the host starts with a point multiplication, its
 * errors pass through two of these functions, first map_point_multiplication_error and then
 * ecdh_key_derivation_error_from.
 */
#include "session/mechanisms/wrap_derive/ecdh_conversions.hpp"

#include <optional>
#include <utility>

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "marshaling/marshaling_error.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/wrap_derive/derive_firmware_conversion.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"

namespace velmora::session {

namespace {

using platform::LogLevel;
using Tmpl = core::AttributeTemplateErrorKind;

// Lets each case below log and return in one expression. The result passes through unchanged.
EcdhDeriveError point_multiplication_logged(const core::FirmwareError& firmware, EcdhDeriveError converted) {
    platform::log(LogLevel::err, kEcPointMultiplicationLogTarget, "{}", firmware.display());
    return converted;
}

// Returns the first attribute found among the fields, or nullopt when there is none; later ones
// are ignored.
std::optional<core::AttributeKind> ecdh_attribute_of(const core::Fields& fields) {
    for (const auto& f : fields) {
        if (const auto* a = f.as_attribute()) return a->kind();
    }
    return std::nullopt;
}

// Unknown fills in for a missing attribute, so the error has an attribute in either case.
EcdhKeyDerivationError ecdh_invalid_attribute(std::optional<core::AttributeKind> attribute) {
    return core::to_operation_error<EcdhKeyDerivationError>(
        core::AttributeTemplateError::about(Tmpl::InvalidAttribute, attribute.value_or(core::AttributeKind::Unknown)));
}

}  // namespace

EcdhDeriveError map_point_multiplication_error(codec::EcPointMultResponseError error) {
    using Fw = core::FirmwareErrorKind;
    using KU = core::KeyUsageErrorKind;
    // The payload is read as a firmware error only if the kind says so. A null pointer, from
    // another kind or from a payload of another type, leads past the switch to the last line,
    // where the complete response error is boxed.
    const auto* firmware = error.kind() == codec::EcPointMultResponseError::Kind::Firmware
                               ? error.payload_as<core::FirmwareError>()
                               : nullptr;
    if (firmware != nullptr) {
        switch (firmware->kind()) {
            case Fw::FunctionFailed:
                return point_multiplication_logged(*firmware, core::to_operation_error<EcdhDeriveError>(
                                                                  core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
            case Fw::DeviceFailure:
                return point_multiplication_logged(
                    *firmware, core::to_operation_error<EcdhDeriveError>(core::DeviceError(core::DeviceErrorKind::DeviceError)));
            // Still busy once the driver's retries are spent: the device's throttling.
            case Fw::Throttled:
                return point_multiplication_logged(
                    *firmware, core::to_operation_error<EcdhDeriveError>(core::DeviceError(core::DeviceErrorKind::Throttled)));
            case Fw::UserNotLoggedIn:
                return point_multiplication_logged(*firmware,
                                                   core::to_operation_error<EcdhDeriveError>(core::AuthenticationError(
                                                       core::AuthenticationErrorKind::UserNotLoggedIn)));
            // All three answers mean that the base key's handle can't be used.
            case Fw::InvalidObject:
            case Fw::InvalidKey:
            case Fw::KeyNotFound:
                return point_multiplication_logged(
                    *firmware, core::to_operation_error<EcdhDeriveError>(core::KeyUsageError(KU::KeyHandleInvalid)));
            case Fw::KeyTypeInconsistent:
                return point_multiplication_logged(
                    *firmware, core::to_operation_error<EcdhDeriveError>(core::KeyUsageError(KU::KeyTypeInconsistent)));
            default: break;
        }
        // Boxes the firmware error alone, without the response error around it. It is copied
        // because the pointer is const and points into `error`. No line is logged for these kinds.
        return core::to_operation_error<EcdhDeriveError>(core::ProviderError::internal(core::InnerErrorBox(*firmware)));
    }
    return core::to_operation_error<EcdhDeriveError>(core::ProviderError::internal(core::InnerErrorBox(std::move(error))));
}

EcdhKeyDerivationError map_ecdh_kdf_request_error(codec::KeyDerivationRequestError error) {
    using K = codec::KeyDerivationRequestErrorKind;
    platform::log(LogLevel::err, kEcdhKdfLogTarget, "{}", error.display());
    // Points into `error`, so it must not be used after the move in the last line. It may be null,
    // which is why the cases below test it.
    const core::VelmoraInnerError* reason = error.payload_error();
    switch (error.kind()) {
        case K::DeriveSymKeyArgsCreation: {
            const auto* args = dynamic_cast<const marshaling::MarshalingError*>(reason);
            // An empty public key adds a line to the log but doesn't change the result: the case
            // still ends as an internal error.
            if (args != nullptr && args->kind() == marshaling::MarshalingErrorKind::EmptyPublicKey) {
                platform::log(LogLevel::err, kEcdhKdfLogTarget, "Failed to derive symmetric key args: Empty public key");
            }
            break;
        }
        // Names the attribute in the log as well as in the error, because the command has no place
        // for it whatever its value.
        case K::UnsupportedAttribute: {
            const auto attribute = ecdh_attribute_of(error.fields());
            platform::log(LogLevel::err, kEcdhKdfLogTarget, "Attribute {} is not supported for ECDH with X9.63 key derivation",
                          core::name_of(attribute.value_or(core::AttributeKind::Unknown)));
            return ecdh_invalid_attribute(attribute);
        }
        case K::InvalidAttribute:
            // The general line above shows the outer error; this one adds the cause, if there is
            // one.
            if (reason != nullptr) platform::log(LogLevel::err, kEcdhKdfLogTarget, "{}", reason->display());
            return ecdh_invalid_attribute(ecdh_attribute_of(error.fields()));
        case K::InvalidSubTemplate:
            if (reason != nullptr) platform::log(LogLevel::err, kEcdhKdfLogTarget, "{}", reason->display());
            // The first field naming a sub-template decides the error. If no field does, the case
            // falls through to the internal error, as there is nothing to point the caller to.
            for (const auto& f : error.fields()) {
                if (auto which = f.as_name<core::SubTemplateKind>()) {
                    return core::to_operation_error<EcdhKeyDerivationError>(
                        core::AttributeTemplateError::invalid_sub_template(*which));
                }
            }
            break;
        default: break;
    }
    return core::to_operation_error<EcdhKeyDerivationError>(core::ProviderError::internal(core::InnerErrorBox(std::move(error))));
}

// Uses the conversion shared by the derivation commands; only the error type and the log target
// are chosen here.
EcdhKeyDerivationError map_ecdh_kdf_firmware_error(core::FirmwareError error) {
    return derive_error_from_firmware_error<EcdhKeyDerivationError>(std::move(error), kEcdhKdfLogTarget);
}

// The fields are copied and only the kind changes type, so a Device error about throttling still
// says so after the conversion.
EcdhKeyDerivationError ecdh_key_derivation_error_from(const EcdhDeriveError& error) {
    using From = EcdhDeriveError::Kind;
    using To = EcdhKeyDerivationError::Kind;
    switch (error.kind()) {
        case From::EcPointDerDecoding: return EcdhKeyDerivationError(To::EcPointDerDecoding, error.fields());
        case From::Authentication: return EcdhKeyDerivationError(To::Authentication, error.fields());
        case From::Device: return EcdhKeyDerivationError(To::Device, error.fields());
        case From::KeyUsage: return EcdhKeyDerivationError(To::KeyUsage, error.fields());
        case From::Session: return EcdhKeyDerivationError(To::Session, error.fields());
        case From::Provider: return EcdhKeyDerivationError(To::Provider, error.fields());
    }
    // Lies beyond the listed kinds. A kind added to EcdhDeriveError without a case above would end
    // here, boxed as an internal error.
    return core::to_operation_error<EcdhKeyDerivationError>(core::ProviderError::internal(core::InnerErrorBox(error)));
}

}  // namespace velmora::session
