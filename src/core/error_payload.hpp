#pragma once
// Helpers for building the payloads of table-driven errors (core/error_catalog.hpp):
// `payload(...)` turns values into the fields a row's text is filled from,
// `carry_over` turns one operation's error into another's, `rows_complete` checks a
// table, and `OpensslErrorStack` is the payload of failed OpenSSL calls.
//
//   ApproveTokenError(ApproveTokenError::Kind::TooFewApprovals, payload(1u, 2u))

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/attribute.hpp"
#include "core/error_catalog.hpp"
#include "core/io_error.hpp"
#include "core/operation_error_blocks.hpp"
#include "utils/format.hpp"

namespace velmora::core {

// A table is complete when it has one row per kind, each at its kind's index.
template <auto Last>
[[nodiscard]] constexpr bool rows_complete(std::span<const Row> rows) noexcept {
    return rows_in_order(rows) && rows.size() == static_cast<std::size_t>(Last) + 1;
}

// The error stack of a failed OpenSSL call, taken where the call failed. It prints
// its entries joined by ", ", or "OpenSSL error" when it holds none.
struct OpensslErrorStack {
    std::vector<std::string> entries;

    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
};

// Marks an error field that the enclosing error reports as its source.
struct AsCause {
    InnerErrorBox error;
};
template <class E>
requires std::derived_from<std::remove_cvref_t<E>, VelmoraInnerError> ||
    std::same_as<std::remove_cvref_t<E>, InnerErrorBox>
[[nodiscard]] AsCause cause(E&& error) { return AsCause{InnerErrorBox(std::forward<E>(error))}; }

namespace payload_detail {

template <class T>
concept Printable = requires(const T& v) {
    { v.display() } -> std::convertible_to<std::string>;
    { v.debug() } -> std::convertible_to<std::string>;
};

// An enumeration with a display text of its own besides its name (e.g. an unwrap
// mechanism: "AES zero padding").
template <class E>
concept DisplayedEnum = NamedEnum<E> && requires(E e) {
    { display_of(e) } -> std::convertible_to<std::string_view>;
};

// An error that may be absent.
template <class T>
inline constexpr bool kOptionalError = false;
template <class E>
    requires std::same_as<E, InnerErrorBox> || std::derived_from<E, VelmoraInnerError>
inline constexpr bool kOptionalError<std::optional<E>> = true;

template <class V>
[[nodiscard]] Field to_field(V&& v) {
    using T = std::remove_cvref_t<V>;
    if constexpr (std::same_as<T, Field>) {
        return std::forward<V>(v);
    } else if constexpr (std::same_as<T, AsCause>) {
        return Field::cause(std::forward<V>(v).error);
    } else if constexpr (std::same_as<T, bool>) {
        static_assert(sizeof(T) == 0, "no error payload is a boolean");
    } else if constexpr (std::unsigned_integral<T>) {
        return Field::number(v);
    } else if constexpr (std::signed_integral<T>) {
        return Field::signed_number(v);
    } else if constexpr (std::convertible_to<V, std::string_view>) {
        return Field::text(std::string(std::string_view(v)));
    } else if constexpr (std::same_as<T, std::optional<std::string>>) {
        return Field::optional_text(std::forward<V>(v));
    } else if constexpr (std::same_as<T, InnerErrorBox> || std::derived_from<T, VelmoraInnerError>) {
        return Field::value(InnerErrorBox(std::forward<V>(v)));
    } else if constexpr (kOptionalError<T>) {
        if (!v) return Field::optional_value(std::nullopt);
        return Field::optional_value(InnerErrorBox(*std::forward<V>(v)));
    } else if constexpr (std::same_as<T, Attribute>) {
        return Field::attribute(std::forward<V>(v));
    } else if constexpr (DisplayedEnum<T>) {
        return Field::rendered(std::string(display_of(v)), std::string(name_of(v)));
    } else if constexpr (NamedEnum<T>) {
        return Field::name(v);
    } else if constexpr (std::same_as<T, std::error_code>) {
        return Field::value(InnerErrorBox(IoError(v)));
    } else if constexpr (Printable<T>) {
        return Field::rendered(v.display(), v.debug());
    } else if constexpr (std::ranges::range<T>) {
        // Lists of plain values (e.g. candidate IVs) print in debug form both ways.
        std::string text = utils::debug(v);
        return Field::rendered(text, text);
    } else {
        static_assert(sizeof(T) == 0, "no field form for this payload type");
    }
}

template <class Target>
[[nodiscard]] std::optional<typename Target::Kind> kind_named(std::string_view name) noexcept {
    for (const Row& row : Target::table()) {
        if (row.name == name) return static_cast<typename Target::Kind>(row.kind);
    }
    return std::nullopt;
}

}  // namespace payload_detail

// One operation's error turned into another's: a variant named in `moving` goes
// across with its payload to the target's variant of the same name; anything else is
// boxed whole into the target's internal variant, keeping its text and answers. A
// moved internal variant reports its boxed error as source only if the target does.
template <class Target, class Source>
requires requires { Target::Kind::InternalError; } || requires {
    Target::Kind::Internal;
}
[[nodiscard]] Target carry_over(const Source& source, std::initializer_list<std::string_view> moving) {
    for (std::string_view name : moving) {
        if (name != source.name()) continue;
        auto kind = payload_detail::kind_named<Target>(name);
        if (!kind) continue;
        const VelmoraInnerError* inner = source.payload_error();
        if ((name == "Internal" || name == "InternalError") && inner != nullptr) {
            return Target(*kind, {Field::value(InnerErrorBox(inner->clone()))});
        }
        return Target(*kind, source.fields());
    }
    return internal_error<Target>(InnerErrorBox(source));
}

// The payload fields of an error, in the order of its row's placeholders: unsigned
// and signed numbers, texts, optional texts, errors (held by value; wrap one in
// `cause(...)` to report it as the source, unless the enumeration's source rule
// already does), optional errors (Some(..) or None in debug form), attributes, named
// enumerations, system error codes (as an IoError) and values that print themselves
// (a role, an OpenSSL error stack). An enumeration with a display text of its own
// prints that text; lists of plain values print in debug form.
template <class... Ts>
[[nodiscard]] Fields payload(Ts&&... values) {
    Fields out;
    out.reserve(sizeof...(Ts));
    (out.push_back(payload_detail::to_field(std::forward<Ts>(values))), ...);
    return out;
}

}  // namespace velmora::core
