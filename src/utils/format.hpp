#pragma once
// Display and debug forms shared by every layer.
//
// Debug forms follow one convention throughout the code base:
//   text            "a\"b\n"          (double quotes, escapes)
//   character       'c'
//   optional        Some(x) / None
//   list            [a, b]            ([] when empty)
//   tuple           (a, b)
//   record          Name { a: 1, b: "x" }   (Name alone without fields)
//   variant         Name(payload, ...)      (Name alone without payload)
//
// A type takes part by one of:
//   - a member `std::string debug() const` (every error type has one), or
//   - a free function `std::string debug_form(const T&)` found by argument-dependent
//     lookup (handy for plain enumerations).
//
// `dbg(x)` wraps a value so that fmt prints its debug form: fmt::format("{}", dbg(x)).

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace velmora::utils {

// "0x" followed by exactly eight upper-case hexadecimal digits. Signed codes
// (SECURITY_STATUS, NTSTATUS) print their two's-complement bit pattern.
template <std::integral T>
    requires(sizeof(T) <= 4)
[[nodiscard]] std::string hex32(T value) {
    return fmt::format("0x{:08X}", static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<T>>(value)));
}

// Eight upper-case hexadecimal digits without a prefix.
template <std::integral T>
    requires(sizeof(T) <= 4)
[[nodiscard]] std::string hex32_bare(T value) {
    return fmt::format("{:08X}", static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<T>>(value)));
}

// Debug form of a text: double quotes around it; quotes, backslashes and control
// characters escaped (\t \r \n \0, others as \u{hex}). Other characters are kept;
// bytes that are not valid UTF-8 print as \x{hex} so the output stays valid UTF-8.
[[nodiscard]] std::string debug_str(std::string_view text);

// A monotonic instant as seconds since the clock's start, with nine decimals: "12.000000345s".
[[nodiscard]] std::string instant_text(std::chrono::steady_clock::time_point t);

// Debug form of one character: single quotes, the same escapes, plus \'.
[[nodiscard]] std::string debug_char(char c);

namespace detail {

template <class T>
concept HasDebugMember = requires(const T& v) {
    { v.debug() } -> std::convertible_to<std::string>;
};

template <class T>
concept HasDebugForm = requires(const T& v) {
    { debug_form(v) } -> std::convertible_to<std::string>;
};

template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view> && !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
concept TupleLike = requires { std::tuple_size<T>::value; } && !std::ranges::range<T>;

std::string float_debug(double v);

}  // namespace detail

template <class T>
[[nodiscard]] std::string debug(const T& value);

// [a, b, c] with each element in debug form.
template <std::ranges::input_range R>
[[nodiscard]] std::string debug_list(const R& range) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : range) {
        if (!first) out += ", ";
        first = false;
        out += debug(item);
    }
    out += ']';
    return out;
}

// [f(a), f(b)] where f gives each element's text.
template <std::ranges::input_range R, class F>
[[nodiscard]] std::string debug_list(const R& range, F&& each) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : range) {
        if (!first) out += ", ";
        first = false;
        out += std::string(each(item));
    }
    out += ']';
    return out;
}

// Some(x) / None.
template <class T>
[[nodiscard]] std::string debug_option(const std::optional<T>& value) {
    if (!value) return "None";
    return "Some(" + debug(*value) + ")";
}

// Name { field: value, ... }; a record without fields prints its name alone.
class DebugStruct {
public:
    explicit DebugStruct(std::string_view name) : out_(name) {}

    template <class T>
    DebugStruct& field(std::string_view name, const T& value) {
        return field_raw(name, debug(value));
    }
    // A field whose text is already formatted (no quoting added).
    DebugStruct& field_raw(std::string_view name, std::string_view text) {
        out_ += has_fields_ ? ", " : " { ";
        has_fields_ = true;
        out_ += name;
        out_ += ": ";
        out_ += text;
        return *this;
    }
    [[nodiscard]] std::string finish() const { return has_fields_ ? out_ + " }" : out_; }

private:
    std::string out_;
    bool has_fields_ = false;
};

// Name(a, b); a variant without payload prints its name alone.
class DebugTuple {
public:
    explicit DebugTuple(std::string_view name) : out_(name) {}

    template <class T>
    DebugTuple& field(const T& value) {
        return field_raw(debug(value));
    }
    DebugTuple& field_raw(std::string_view text) {
        out_ += has_fields_ ? ", " : "(";
        has_fields_ = true;
        out_ += text;
        return *this;
    }
    [[nodiscard]] std::string finish() const { return has_fields_ ? out_ + ")" : out_; }

private:
    std::string out_;
    bool has_fields_ = false;
};

// Shorthand for a variant with payloads: debug_variant("Invalid", 3, "x") -> Invalid(3, "x").
template <class... Ts>
[[nodiscard]] std::string debug_variant(std::string_view name, const Ts&... payloads) {
    DebugTuple t(name);
    (t.field(payloads), ...);
    return t.finish();
}

template <class T>
std::string debug(const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (detail::HasDebugMember<U>) {
        return std::string(value.debug());
    } else if constexpr (detail::HasDebugForm<U>) {
        return std::string(debug_form(value));
    } else if constexpr (std::is_same_v<U, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_same_v<U, char>) {
        return debug_char(value);
    } else if constexpr (std::is_integral_v<U>) {
        return fmt::format("{}", +value);
    } else if constexpr (std::is_floating_point_v<U>) {
        return detail::float_debug(static_cast<double>(value));
    } else if constexpr (detail::StringLike<U>) {
        return debug_str(std::string_view(value));
    } else if constexpr (detail::IsOptional<U>::value) {
        return debug_option(value);
    } else if constexpr (std::is_same_v<U, std::nullopt_t>) {
        return "None";
    } else if constexpr (detail::IsSmartPtr<U>::value) {
        return value ? debug(*value) : std::string("None");
    } else if constexpr (std::ranges::input_range<U>) {
        return debug_list(value);
    } else if constexpr (detail::TupleLike<U>) {
        return std::apply(
            [](const auto&... items) {
                std::string out = "(";
                bool first = true;
                ((out += (first ? "" : ", "), out += debug(items), first = false), ...);
                return out + ")";
            },
            value);
    } else {
        static_assert(sizeof(U) == 0, "type has no debug form: add debug() or debug_form()");
    }
}

// Wrapper that makes fmt print the debug form of a value.
template <class T>
struct DebugRef {
    const T& value;
};

template <class T>
[[nodiscard]] DebugRef<T> dbg(const T& value) {
    return DebugRef<T>{value};
}

}  // namespace velmora::utils

template <class T>
struct fmt::formatter<velmora::utils::DebugRef<T>> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const velmora::utils::DebugRef<T>& d, Ctx& ctx) const {
        const std::string text = velmora::utils::debug(d.value);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
