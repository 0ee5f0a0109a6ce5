/*
 * Turns the two ways an SP 800-108 derivation can fail, a request the codec refuses and an error
 * the firmware answers, into the one error type its callers see. Template problems are logged and
 * become attribute errors, refused parameters keep the whole codec error boxed inside, and what is
 * left ends as an internal error. Firmware errors go through the conversion shared by the derive
 * mechanisms, with this mechanism's log target.
 */
#include "session/mechanisms/wrap_derive/sp800_108_conversions.hpp"

#include <optional>
#include <utility>

#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/wrap_derive/derive_firmware_conversion.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"

namespace velmora::session {

namespace {

using platform::LogLevel;
using Tmpl = core::AttributeTemplateErrorKind;

// Takes the first field that holds an attribute; nullopt means the refusal named none, which the
// callers report as Unknown.
std::optional<core::AttributeKind> sp800_108_attribute_of(const core::Fields& fields) {
    for (const auto& f : fields) {
        if (const auto* a = f.as_attribute()) return a->kind();
    }
    return std::nullopt;
}

// Prefers the text of the nested reason, which is more precise, and falls back to the refusal's
// own text when it carries none.
void sp800_108_log_reason(const codec::Sp800108DeriveRequestError& error) {
    const core::VelmoraInnerError* reason = error.payload_error();
    platform::log(LogLevel::err, kSp800108ErrorLogTarget, "{}", reason != nullptr ? reason->display() : error.display());
}

// InvalidTemplate is built without an attribute; the other kinds are built about one, with Unknown
// in its place when none was found.
Sp800108DeriveError sp800_108_template(Tmpl kind, std::optional<core::AttributeKind> attribute = std::nullopt) {
    if (kind == Tmpl::InvalidTemplate) {
        return core::to_operation_error<Sp800108DeriveError>(core::AttributeTemplateError(kind));
    }
    return core::to_operation_error<Sp800108DeriveError>(
        core::AttributeTemplateError::about(kind, attribute.value_or(core::AttributeKind::Unknown)));
}

}  // namespace

Sp800108DeriveError sp800_108_error_from_request_error(codec::Sp800108DeriveRequestError error) {
    using K = codec::Sp800108DeriveRequestErrorKind;
    switch (error.kind()) {
        case K::InvalidAttribute:
            sp800_108_log_reason(error);
            return sp800_108_template(Tmpl::InvalidAttribute, sp800_108_attribute_of(error.fields()));
        case K::UnsupportedAttribute: {
            const auto attribute = sp800_108_attribute_of(error.fields());
            platform::log(LogLevel::err, kSp800108ErrorLogTarget, "Attribute {} is not supported for SP800-108 key derivation",
                          core::name_of(attribute.value_or(core::AttributeKind::Unknown)));
            return sp800_108_template(Tmpl::InvalidAttribute, attribute);
        }
        case K::InvalidSubTemplate:
            sp800_108_log_reason(error);
            // Without a field that names a sub-template the loop falls through to the internal
            // error at the end, so the refusal is still reported.
            for (const auto& f : error.fields()) {
                if (auto which = f.as_name<core::SubTemplateKind>()) {
                    return core::to_operation_error<Sp800108DeriveError>(core::AttributeTemplateError::invalid_sub_template(*which));
                }
            }
            break;
        case K::DeriveSymKeyArgsCreation:
        // The error may be moved here and after the switch because the cases that read its fields
        // have returned or finished with them by then.
        case K::InvalidSp800_108Data: return invalid_sp800_108_data(core::InnerErrorBox(std::move(error)));
        default: break;
    }
    return core::internal_error<Sp800108DeriveError>(core::InnerErrorBox(std::move(error)));
}

Sp800108DeriveError sp800_108_error_from_firmware_error(core::FirmwareError error) {
    return derive_error_from_firmware_error<Sp800108DeriveError>(std::move(error), kSp800108ErrorLogTarget);
}

}  // namespace velmora::session
