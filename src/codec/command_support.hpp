#pragma once
// What every command maker and parser shares: filling error payloads, and turning a
// failed request builder into the command's error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/marshaling_error.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/request_builder.hpp"
#include "platform/log.hpp"

namespace velmora::codec::support {

using platform::LogLevel;

// Values of the 16- and 32-bit length fields: 65536 and 2^32 do not fit.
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

// An empty buffer as a missing argument, else a view of it.
[[nodiscard]] inline std::optional<std::span<const std::uint8_t>> present(const marshaling::Bytes& b) {
    if (b.empty()) return std::nullopt;
    return std::span<const std::uint8_t>(b);
}

[[nodiscard]] inline bool is_unhandled_rc(const marshaling::FfiApiCallError& e) noexcept {
    return e.kind() == marshaling::MarshalingErrorKind::FfiUnhandledRc;
}
[[nodiscard]] inline bool is_unhandled_rc(const marshaling::FfiApiCallError& e, std::uint32_t code) noexcept {
    return is_unhandled_rc(e) && e.code() == code;
}

// "HsmRequestFfiError: {}" with the wrapper error's debug form, at error level.
inline void log_ffi_error(std::string_view target, const marshaling::FfiApiCallError& e) {
    platform::log(LogLevel::err, target, "HsmRequestFfiError: {}", e.debug());
}

// The usual conversion of a failed builder: an unhandled return code keeps its code in
// `unhandled`, anything else is boxed whole into `internal`.
template <class E>
[[nodiscard]] E from_wrapper(marshaling::FfiApiCallError e, typename E::Kind unhandled,
                             typename E::Kind internal) {
    if (is_unhandled_rc(e)) return numbered<E>(unhandled, e.code());
    return caused_by<E>(internal, std::move(e));
}

// One row of a command's table of builder return codes: a code the builder refuses with
// and the kind of the command's own error it stands for.
template <class Kind>
struct ReturnCodeRow {
    marshaling::ReturnCode code;
    Kind kind;
};

// The kind a failed builder's unhandled return code stands for in `rows`, if listed.
template <class Kind, std::size_t N>
[[nodiscard]] std::optional<Kind> kind_for_code(const marshaling::FfiApiCallError& e,
                                                const ReturnCodeRow<Kind> (&rows)[N]) noexcept {
    if (!is_unhandled_rc(e)) return std::nullopt;
    for (const auto& row : rows)
        if (row.code == e.code()) return row.kind;
    return std::nullopt;
}

}  // namespace velmora::codec::support
