#pragma once
// What the symmetric-key command makers and parsers (block ciphers, AES-GCM, MAC, key
// wrap, unwrap and derivation) share: filling error payloads, running a request
// builder and turning its failure into the command's error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codec/attribute_encoding.hpp"
#include "codec/command_support.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/marshaling_error.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/request_builder.hpp"
#include "platform/log.hpp"

namespace velmora::codec::sym {

using namespace support;  // NOLINT(google-build-using-namespace): one vocabulary for all makers

// A request builder's outcome; a failure is logged (when `log_failure`, with the wrapper
// error's debug form in place of the one placeholder of `record`) and converted.
template <class E, class Request>
[[nodiscard]] std::expected<Request, E> builder_outcome(std::expected<Request, marshaling::FfiApiCallError> r,
                                                       std::string_view target, fmt::format_string<std::string> record,
                                                       bool log_failure, typename E::Kind unhandled,
                                                       typename E::Kind internal) {
    if (!r) {
        if (log_failure) platform::log(LogLevel::err, target, record, r.error().debug());
        return std::unexpected(from_wrapper<E>(std::move(r.error()), unhandled, internal));
    }
    return std::move(*r);
}

// Runs one request builder (see builder_outcome).
template <class E, marshaling::BuilderCall F>
[[nodiscard]] std::expected<marshaling::HsmRequest, E> run_builder(F&& call, std::string_view target,
                                                                  fmt::format_string<std::string> record,
                                                                  bool log_failure, typename E::Kind unhandled,
                                                                  typename E::Kind internal) {
    return builder_outcome<E>(marshaling::invoke_request_builder(std::forward<F>(call)), target, record, log_failure,
                              unhandled, internal);
}

// The same for a request carrying a key template, built in secret memory.
template <class E, marshaling::BuilderCall F>
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, E> run_secret_builder(
    F&& call, std::string_view target, fmt::format_string<std::string> record, bool log_failure,
    typename E::Kind unhandled, typename E::Kind internal) {
    return builder_outcome<E>(marshaling::invoke_secret_request_builder(std::forward<F>(call)), target, record,
                              log_failure, unhandled, internal);
}

// A length that fits a 16-bit (or 32-bit) request field.
[[nodiscard]] constexpr bool fits_u16(std::uint64_t n) noexcept { return n < kU16Limit; }
[[nodiscard]] constexpr bool fits_u32(std::uint64_t n) noexcept { return n < kU32Limit; }

// A failed key template, sorted the way the unwrap and derivation requests report it.
struct TemplateFailure {
    enum class Kind : std::uint8_t { InvalidAttribute, UnsupportedAttribute, SubTemplate, Other };
    Kind kind = Kind::Other;
    // InvalidAttribute: the attribute's name and the cause; UnsupportedAttribute: the
    // name; SubTemplate: the kind and the cause (the failure's own fields).
    core::Fields fields;
    std::string attribute;
    // Other: the template error itself (access value, share users, attribute request).
    std::optional<core::InnerErrorBox> error;
};

[[nodiscard]] inline TemplateFailure sort_template_failure(const TemplateBufferError& e) {
    TemplateFailure f;
    if (e.kind() == TemplateBufferErrorKind::SubTemplateToBuffer) {
        f.kind = TemplateFailure::Kind::SubTemplate;
        f.fields = e.fields();
        return f;
    }
    const auto* te = e.payload_as<TemplateError>();
    if (e.kind() == TemplateBufferErrorKind::AttributesToBuffer && te != nullptr) {
        if (te->kind() == marshaling::MarshalingErrorKind::InvalidAttribute && te->inner() != nullptr) {
            f.kind = TemplateFailure::Kind::InvalidAttribute;
            f.attribute = te->text();
            f.fields = {core::Field::rendered(te->text(), te->text()),
                        core::Field::cause(core::InnerErrorBox(te->inner()->clone()))};
            return f;
        }
        if (te->kind() == marshaling::MarshalingErrorKind::UnsupportedAttribute) {
            f.kind = TemplateFailure::Kind::UnsupportedAttribute;
            f.attribute = te->text();
            f.fields = {core::Field::rendered(te->text(), te->text())};
            return f;
        }
        f.error.emplace(*te);
        return f;
    }
    if (const auto* inner = e.payload_error(); inner != nullptr) {
        f.error.emplace(inner->clone());
    } else {
        f.error.emplace(e);
    }
    return f;
}

}  // namespace velmora::codec::sym
