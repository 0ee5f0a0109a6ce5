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
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/marshaling_error.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/request_builder.hpp"
#include "platform/log.hpp"

namespace velmora::codec::sym {

using platform::LogLevel;

inline constexpr std::uint64_t kU16Limit = std::uint64_t{std::numeric_limits<std::uint16_t>::max()} + 1;
inline constexpr std::uint64_t kU32Limit = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;

template <class E>
[[nodiscard]] E unit(typename E::Kind kind) {
    return E(kind);
}
// A variant whose payload is another error it reports as its cause.
template <class E, class Inner>
[[nodiscard]] E caused_by(typename E::Kind kind, Inner inner) {
    return E(kind, {core::Field::cause(core::InnerErrorBox(std::move(inner)))});
}
// A variant holding a firmware error (or another building block) by value.
template <class E, class Inner>
[[nodiscard]] E holding(typename E::Kind kind, Inner inner) {
    return E(kind, {core::Field::value(core::InnerErrorBox(std::move(inner)))});
}
template <class E>
[[nodiscard]] E numbered(typename E::Kind kind, std::uint64_t a) {
    return E(kind, {core::Field::number(a)});
}
template <class E>
[[nodiscard]] E numbered(typename E::Kind kind, std::uint64_t a, std::uint64_t b) {
    return E(kind, {core::Field::number(a), core::Field::number(b)});
}
template <class E>
[[nodiscard]] E texted(typename E::Kind kind, std::string text) {
    return E(kind, {core::Field::text(std::move(text))});
}

[[nodiscard]] inline bool is_unhandled_rc(const marshaling::FfiApiCallError& e) noexcept {
    return e.kind() == marshaling::MarshalingErrorKind::FfiUnhandledRc;
}

// The usual conversion of a failed builder: an unhandled return code keeps its code,
// anything else is boxed whole into `internal`.
template <class E>
[[nodiscard]] E from_wrapper(marshaling::FfiApiCallError e, typename E::Kind unhandled, typename E::Kind internal) {
    if (is_unhandled_rc(e)) return numbered<E>(unhandled, e.code());
    return caused_by<E>(internal, std::move(e));
}

// Runs one request builder; a failure is logged (when `record` is given, with the
// wrapper error's debug form in place of its one placeholder) and converted.
template <class E, marshaling::BuilderCall F>
[[nodiscard]] std::expected<marshaling::HsmRequest, E> run_builder(F&& call, std::string_view target,
                                                                  fmt::format_string<std::string> record,
                                                                  bool log_failure, typename E::Kind unhandled,
                                                                  typename E::Kind internal) {
    auto r = marshaling::invoke_request_builder(std::forward<F>(call));
    if (!r) {
        if (log_failure) platform::log(LogLevel::err, target, record, r.error().debug());
        return std::unexpected(from_wrapper<E>(std::move(r.error()), unhandled, internal));
    }
    return std::move(*r);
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
