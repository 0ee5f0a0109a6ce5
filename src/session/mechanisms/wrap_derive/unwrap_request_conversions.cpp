#include "session/mechanisms/wrap_derive/unwrap_request_conversions.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/attribute.hpp"
#include "core/operation_error_blocks.hpp"
#include "marshaling/marshaling_error.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

using platform::LogLevel;

namespace unwrap_request_conversions {

void log_line(const std::string& line) { platform::log(LogLevel::err, kUnwrapRequestLogTarget, "{}", line); }

UnwrapError attribute(core::AttributeTemplateError error) {
    return core::to_operation_error<UnwrapError>(std::move(error));
}

// The template error names the attribute by its display, "<name>(<value>)".
std::optional<core::AttributeKind> attribute_named(std::string_view display) {
    const std::string_view name = display.substr(0, display.find('('));
    for (auto k = static_cast<std::uint8_t>(0); k < static_cast<std::uint8_t>(core::AttributeKind::Unknown); ++k) {
        if (core::name_of(static_cast<core::AttributeKind>(k)) == name) return static_cast<core::AttributeKind>(k);
    }
    return std::nullopt;
}

UnwrapError boxed(core::InnerErrorBox inner) {
    return core::to_operation_error<UnwrapError>(core::ProviderError::internal(std::move(inner)));
}

UnwrapError from_template(const codec::UnwrapKeyRequestError& error) {
    using M = marshaling::MarshalingErrorKind;
    const auto* inner = error.payload_as<marshaling::MarshalingError>();
    if (inner == nullptr) return boxed(core::InnerErrorBox(error));
    switch (inner->kind()) {
        case M::InvalidAccessAttributeValue:
        case M::InvalidShareUserValue:
            log_line(inner->display());
            return UnwrapError(UnwrapErrorKind::Internal, {core::Field::value(core::InnerErrorBox(*inner))});
        case M::InvalidAttribute:
        case M::UnsupportedAttribute:
            log_line(inner->display());
            return attribute(core::AttributeTemplateError::about(core::AttributeTemplateErrorKind::InvalidAttribute,
                                                                 attribute_named(inner->text())));
        default: return boxed(core::InnerErrorBox(*inner));
    }
}

}  // namespace unwrap_request_conversions

UnwrapError unwrap_error_from(codec::UnwrapKeyRequestError error, std::string_view mechanism) {
    using namespace unwrap_request_conversions;
    using K = codec::UnwrapKeyRequestErrorKind;
    switch (error.kind()) {
        case K::WrappedKeyLength:
            platform::log(LogLevel::err, kUnwrapRequestLogTarget,
                          "Length of wrapped key for {} Unwrap is invalid. Reason: {}", mechanism, error.display());
            return core::to_operation_error<UnwrapError>(core::DataError(core::DataErrorKind::DataLenRange));
        case K::AttributeCount:
        case K::TemplateLength:
            log_line(error.display());
            return attribute(core::AttributeTemplateError(core::AttributeTemplateErrorKind::InvalidTemplate));
        case K::Template: return from_template(error);
        case K::SubTemplate: {
            log_line(error.display());
            const auto which = error.fields().empty() ? std::nullopt : error.fields()[0].as_name<core::SubTemplateKind>();
            if (!which) return boxed(core::InnerErrorBox(std::move(error)));
            return attribute(core::AttributeTemplateError::invalid_sub_template(*which));
        }
        case K::Internal: {
            if (const auto* inner = error.payload_error()) return boxed(core::InnerErrorBox(inner->clone()));
            return boxed(core::InnerErrorBox(std::move(error)));
        }
    }
    return boxed(core::InnerErrorBox(std::move(error)));
}

}  // namespace velmora::session
