/*
 * Turns the errors a key import can meet on its way into the one KeyCreationError that its caller
 * returns. Each public function takes one lower error type by value and sorts it by kind: blame on
 * the caller's template or attributes, a firmware or device condition, or an internal error that
 * boxes the original whole. Firmware errors found inside an import response are unwrapped and meet
 * in import_error_from_firmware_error, and DER errors nested in RSA or EC errors meet in
 * import_error_from_pkey_der_encoding_error. The functions share no state, so they can be called
 * in any order.
 */
#include "session/mechanisms/wrap_derive/key_import_conversions.hpp"

#include <optional>
#include <utility>

#include "core/device_errors.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

namespace {

using platform::LogLevel;
using Tmpl = core::AttributeTemplateErrorKind;

// The error text goes in as an argument of "{}", so braces inside it are not read as format
// fields.
void import_logged(const core::VelmoraInnerError& error) {
    platform::log(LogLevel::err, kKeyImportErrorLogTarget, "{}", error.display());
}

// IncompleteTemplate and InvalidTemplate concern the template as a whole, so an attribute passed
// with them is dropped. The other kinds carry the attribute, which stays empty when the caller
// cannot name one.
KeyCreationError import_template(Tmpl kind, std::optional<core::AttributeKind> attribute = std::nullopt) {
    if (kind == Tmpl::IncompleteTemplate || kind == Tmpl::InvalidTemplate) {
        return core::to_operation_error<KeyCreationError>(core::AttributeTemplateError(kind));
    }
    return core::to_operation_error<KeyCreationError>(core::AttributeTemplateError::about(kind, attribute));
}

KeyCreationError import_internal(core::InnerErrorBox error) {
    return core::internal_error<KeyCreationError>(std::move(error));
}

// Used for key material that could not be encoded or converted; import_internal serves the codec
// and response errors instead.
KeyCreationError import_conversion_internal(core::InnerErrorBox error) {
    return core::to_operation_error<KeyCreationError>(core::ProviderError::internal(std::move(error)));
}

// The firmware rows both the key data encryption and the imports share.
std::optional<KeyCreationError> import_common_firmware(const core::FirmwareError& error) {
    using Fw = core::FirmwareErrorKind;
    // An empty result means the kind is not shared and the caller must decide: the import goes on
    // to its template rows, while the key data encryption reports the firmware error as it is.
    switch (error.kind()) {
        case Fw::FunctionFailed:
            return core::to_operation_error<KeyCreationError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case Fw::DeviceFailure:
            return core::to_operation_error<KeyCreationError>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case Fw::UserNotLoggedIn:
            return core::to_operation_error<KeyCreationError>(
                core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        default: return std::nullopt;
    }
}

// A firmware kind without a firmware payload falls through and is boxed like the remaining kinds.
// The payload pointer looks into error, so error may be moved from only after the last use of that
// pointer.
template <class E>
KeyCreationError import_response(E error) {
    if (error.kind() == E::Kind::FirmwareError) {
        if (const auto* firmware = error.template payload_as<core::FirmwareError>()) {
            return import_error_from_firmware_error(*firmware);
        }
    }
    return import_internal(core::InnerErrorBox(std::move(error)));
}

// The first field that holds an attribute wins; with none the result is empty.
std::optional<core::AttributeKind> import_attribute_of(const core::Fields& fields) {
    for (const auto& f : fields) {
        if (const auto* a = f.as_attribute()) return a->kind();
    }
    return std::nullopt;
}

// One mapping for both import request errors. Fields and payload are read from error in place, so
// it is moved only in the returns that box it.
template <class E>
KeyCreationError import_codec(E error) {
    using K = typename E::Kind;
    const auto kind = error.kind();
    if (kind == K::InvalidAttribute) {
        // The nested reason is logged when there is one, else the codec error itself, so a line is
        // written either way.
        const core::VelmoraInnerError* reason = error.payload_error();
        import_logged(reason != nullptr ? *reason : static_cast<const core::VelmoraInnerError&>(error));
        return import_template(Tmpl::InvalidAttribute, import_attribute_of(error.fields()));
    }
    if (kind == K::UnsupportedAttribute) {
        const auto attribute = import_attribute_of(error.fields());
        // Unknown only fills the log text; the returned error keeps the attribute empty.
        platform::log(LogLevel::err, kKeyImportErrorLogTarget, "Attribute {} is not supported for import key operation",
                      core::name_of(attribute.value_or(core::AttributeKind::Unknown)));
        return import_template(Tmpl::InvalidAttribute, attribute);
    }
    if (kind == K::InvalidSubTemplate) {
        const core::VelmoraInnerError* reason = error.payload_error();
        import_logged(reason != nullptr ? *reason : static_cast<const core::VelmoraInnerError&>(error));
        // The first field naming a sub-template decides. If no field does, the error is boxed as
        // internal although its text has already been logged.
        for (const auto& f : error.fields()) {
            if (auto which = f.template as_name<core::SubTemplateKind>()) {
                return core::to_operation_error<KeyCreationError>(core::AttributeTemplateError::invalid_sub_template(*which));
            }
        }
        return import_internal(core::InnerErrorBox(std::move(error)));
    }
    if (kind == K::KeyTypeNotSpecified) {
        import_logged(error);
        return import_template(Tmpl::IncompleteTemplate);
    }
    bool bad_key_type = kind == K::KeyTypeConversion;
    // Not every Kind passed here needs to have InvalidKeyType; the requires test discards this
    // statement for one that lacks it, which would otherwise not compile.
    if constexpr (requires { K::InvalidKeyType; }) bad_key_type = bad_key_type || kind == K::InvalidKeyType;
    if (bad_key_type) {
        platform::log(LogLevel::err, kKeyImportErrorLogTarget, "Invalid key type specified: {}", error.display());
        return import_template(Tmpl::InvalidAttributeValue);
    }
    return import_internal(core::InnerErrorBox(std::move(error)));
}

}  // namespace

KeyCreationError import_error_from_firmware_error(core::FirmwareError error) {
    using Fw = core::FirmwareErrorKind;
    import_logged(error);
    // The shared rows come first, so FunctionFailed, DeviceFailure and UserNotLoggedIn never reach
    // the switch below. TemplateInconsistent, for example, gets an empty result here and becomes
    // InvalidTemplate there.
    if (auto common = import_common_firmware(error)) return std::move(*common);
    switch (error.kind()) {
        case Fw::KeySize:
        case Fw::AttributeValueInvalid: return import_template(Tmpl::InvalidAttributeValue);
        case Fw::AttributeTypeInvalid: return import_template(Tmpl::InvalidAttribute);
        case Fw::AttributeReadOnly: return import_template(Tmpl::AttributeReadOnly);
        case Fw::TemplateInconsistent: return import_template(Tmpl::InvalidTemplate);
        default: break;
    }
    // Kinds without a row keep their firmware error, so the caller still sees what the HSM
    // answered.
    return core::to_operation_error<KeyCreationError>(std::move(error));
}

KeyCreationError import_error_from_response_error(codec::ImportEncryptedKeyResponseError error) {
    return import_response(std::move(error));
}

KeyCreationError import_error_from_response_error(codec::ImportPublicKeyResponseError error) {
    return import_response(std::move(error));
}

// Only the shared firmware rows apply here, not the template rows: KeySize stays a firmware error
// at this step, whereas in an import answer it becomes InvalidAttributeValue.
KeyCreationError import_error_from_key_data_encryption_response_error(codec::KeyDataEncryptionResponseError error) {
    if (error.kind() == codec::KeyDataEncryptionResponseErrorKind::FirmwareError) {
        if (const auto* firmware = error.payload_as<core::FirmwareError>()) {
            if (auto common = import_common_firmware(*firmware)) return std::move(*common);
            return core::to_operation_error<KeyCreationError>(*firmware);
        }
    }
    return import_internal(core::InnerErrorBox(std::move(error)));
}

// No kind is examined, so a request that could not be built is never blamed on the caller's
// template.
KeyCreationError import_error_from_key_data_encryption_request_error(codec::KeyDataEncryptionRequestError error) {
    return import_internal(core::InnerErrorBox(std::move(error)));
}

KeyCreationError import_error_from_public_key_import_codec_error(codec::ImportPublicKeyRequestError error) {
    return import_codec(std::move(error));
}

KeyCreationError import_error_from_key_import_codec_error(codec::ImportKeyRequestError error) {
    return import_codec(std::move(error));
}

KeyCreationError import_error_from_pkey_der_encoding_error(encoding::PkeyDerEncodeError error) {
    // Only a DerEncoding failure counts against the template; other kinds are boxed without a log
    // line.
    if (error.kind() == encoding::PkeyDerEncodeErrorKind::DerEncoding) {
        import_logged(error);
        return import_template(Tmpl::InvalidTemplate);
    }
    return import_conversion_internal(core::InnerErrorBox(std::move(error)));
}

KeyCreationError import_error_from_rsa_private_key_error(encoding::RsaPrivateKeyDerError error) {
    using K = encoding::RsaPrivateKeyDerErrorKind;
    switch (error.kind()) {
        case K::BigNumConversion:
            import_logged(error);
            return import_template(Tmpl::InvalidAttributeValue);
        // The components disagree with each other, so no single attribute can be blamed and the
        // error names modulus and private exponent as a set.
        case K::InconsistentComponents: {
            import_logged(error);
            static constexpr core::AttributeKind kComponents[] = {core::AttributeKind::Modulus,
                                                                  core::AttributeKind::PrivateExponent};
            return core::to_operation_error<KeyCreationError>(
                core::AttributeTemplateError::about_set(Tmpl::InvalidAttributeValueSet, kComponents));
        }
        case K::Encoding:
            // Unwrapping the nested DER error gives it the same result as when it arrives
            // directly. Without that payload the whole error is boxed below.
            if (const auto* der = error.payload_as<encoding::PkeyDerEncodeError>()) {
                return import_error_from_pkey_der_encoding_error(*der);
            }
            break;
        default: break;
    }
    return import_conversion_internal(core::InnerErrorBox(std::move(error)));
}

KeyCreationError import_error_from_ec_private_key_error(encoding::EcPrivateKeyImportError error) {
    using K = encoding::EcPrivateKeyImportErrorKind;
    switch (error.kind()) {
        case K::BigNumConversion:
            import_logged(error);
            return import_template(Tmpl::InvalidAttributeValue, core::AttributeKind::Value);
        case K::EcCurveToEcGroup:
            import_logged(error);
            return import_template(Tmpl::InvalidAttributeValue, core::AttributeKind::EcParams);
        // Curve and private value do not fit together and either may be wrong, so the error names
        // no attribute; the log line names both.
        case K::PublicKeyPointCalculation:
        case K::PrivateKeyVerification:
            platform::log(LogLevel::err, kKeyImportErrorLogTarget,
                          "Incompatible values for EcParams and Value attribute provided. Key Import failed with: {}",
                          error.display());
            return import_template(Tmpl::InvalidAttributeValue);
        default: break;
    }
    return import_conversion_internal(core::InnerErrorBox(std::move(error)));
}

// An Encoding error with its DER payload may still end as InvalidTemplate; everything else is
// internal.
KeyCreationError import_error_from_ec_private_key_der_error(encoding::EcPrivateKeyDerError error) {
    if (error.kind() == encoding::EcPrivateKeyDerErrorKind::Encoding) {
        if (const auto* der = error.payload_as<encoding::PkeyDerEncodeError>()) {
            return import_error_from_pkey_der_encoding_error(*der);
        }
    }
    return import_conversion_internal(core::InnerErrorBox(std::move(error)));
}

KeyCreationError import_error_from_ec_point_encoding_error(encoding::EcPointEncodeError error) {
    // A point that cannot be encoded is put down to the EcPoint attribute.
    if (error.kind() == encoding::EcPointEncodeErrorKind::Encoding) {
        import_logged(error);
        return import_template(Tmpl::InvalidAttributeValue, core::AttributeKind::EcPoint);
    }
    return import_conversion_internal(core::InnerErrorBox(std::move(error)));
}

}  // namespace velmora::session
