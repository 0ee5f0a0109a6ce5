#pragma once
// Table-driven error enumerations.
//
// An error enumeration is a kind plus its payload fields. Everything it prints and
// answers comes from one constant table with a row per kind, in declaration order:
//
//   VELMORA_ROW(SendFailure, "Failed to send request to the Server. Error: {}", Yes, Yes)
//
// The text is filled from the payload fields in order. Placeholders:
//   {}        display form          {:?}      debug form
//   {:#010X}  "0x" + 8 hex digits   {:08X?}   8 hex digits, no prefix
//   {:n}      name alone (an attribute prints its kind's name)
//   {1}, {0:?} ... pick a field by position.
// The answers are Yes, No, or Payload: the payload error's own answer (a boxed inner
// error, a firmware error or a building block such as DeviceError).

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/inner_error.hpp"

namespace velmora::core {

class Attribute;

enum class Answer : std::uint8_t { No, Yes, Payload };

struct Row {
    std::uint8_t kind;
    std::string_view name;
    std::string_view text;
    Answer metric;
    Answer retryable;
};

// Rows must sit at the index of their kind so a lookup is one indexing step.
[[nodiscard]] constexpr bool rows_in_order(std::span<const Row> rows) noexcept {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].kind != i) return false;
    }
    return true;
}

// A small enumeration that prints by name: found through `name_of(e)`.
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
    { name_of(e) } -> std::convertible_to<std::string_view>;
};

// One payload field of an error.
class Field {
public:
    Field() = default;

    [[nodiscard]] static Field text(std::string value);
    // An optional text: absent prints as nothing (debug: None).
    [[nodiscard]] static Field optional_text(std::optional<std::string> value);
    [[nodiscard]] static Field number(std::uint64_t value);
    [[nodiscard]] static Field signed_number(std::int64_t value);
    // A boxed error that this error reports as its source.
    [[nodiscard]] static Field cause(InnerErrorBox error);
    // A plain error (one without the two answers) reported as source.
    [[nodiscard]] static Field plain_cause(std::shared_ptr<const Error> error);
    // An error held by value (firmware error, building block): asked for answers,
    // printed, but not reported as source.
    [[nodiscard]] static Field value(InnerErrorBox error);
    // A value that is printed only; its display and debug texts are fixed now.
    [[nodiscard]] static Field rendered(std::string display, std::string debug);
    [[nodiscard]] static Field attribute(Attribute value);
    template <NamedEnum E>
    [[nodiscard]] static Field name(E e) {
        return Field(Name{std::string_view(name_of(e)), static_cast<std::uint32_t>(e)});
    }
    // A list of names, printed [A, B].
    template <NamedEnum E>
    [[nodiscard]] static Field names(std::span<const E> items) {
        std::vector<Name> out;
        out.reserve(items.size());
        for (E e : items) out.push_back(Name{std::string_view(name_of(e)), static_cast<std::uint32_t>(e)});
        return Field(std::move(out));
    }

    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
    [[nodiscard]] std::string name_text() const;
    [[nodiscard]] std::string hex(bool prefix) const;

    // The error behind a `cause` or `value` field.
    [[nodiscard]] const VelmoraInnerError* error() const noexcept;
    [[nodiscard]] bool is_source() const noexcept;
    [[nodiscard]] const Error* source_error() const noexcept;
    [[nodiscard]] const std::string* as_text() const noexcept;
    [[nodiscard]] std::optional<std::uint64_t> as_number() const noexcept;
    [[nodiscard]] const Attribute* as_attribute() const noexcept;
    template <NamedEnum E>
    [[nodiscard]] std::optional<E> as_name() const noexcept {
        if (const auto* n = std::get_if<Name>(&v_)) return static_cast<E>(n->value);
        return std::nullopt;
    }

private:
    struct Absent {};
    struct Boxed {
        InnerErrorBox box;
        bool source;
    };
    struct Name {
        std::string_view name;
        std::uint32_t value;
    };
    struct Rendered {
        std::string display;
        std::string debug;
    };
    using Value = std::variant<std::monostate, Absent, std::string, std::uint64_t, std::int64_t, Boxed, Name,
                               std::vector<Name>, Rendered, std::shared_ptr<const Attribute>,
                               std::shared_ptr<const Error>>;

    explicit Field(Value v, bool optional = false) : v_(std::move(v)), optional_(optional) {}

    Value v_;
    bool optional_ = false;  // prints Some(..) in debug form
};

using Fields = std::vector<Field>;

// The texts of a row, filled from the fields.
[[nodiscard]] std::string render_text(std::string_view text, const Fields& fields);
[[nodiscard]] std::string render_debug(std::string_view name, const Fields& fields);
// The answer of a row for one question (`metric` selects which).
[[nodiscard]] bool answer(Answer a, const Fields& fields, bool metric) noexcept;
[[nodiscard]] const Error* first_source(const Fields& fields) noexcept;

// The base of every table-driven enumeration. `Derived` supplies
// `static std::span<const Row> table() noexcept`, and is the type that `clone` copies.
template <class Derived, class K>
class CatalogError : public VelmoraInnerError {
public:
    using Kind = K;

    explicit CatalogError(K kind, Fields fields = {}) : kind_(kind), fields_(std::move(fields)) {}

    [[nodiscard]] K kind() const noexcept { return kind_; }
    [[nodiscard]] const Fields& fields() const noexcept { return fields_; }
    [[nodiscard]] std::string_view name() const noexcept { return row().name; }

    // The error of type T that a field holds, if any (e.g. the FirmwareError inside).
    template <class T>
    [[nodiscard]] const T* payload_as() const noexcept {
        for (const auto& f : fields_) {
            if (const auto* e = dynamic_cast<const T*>(f.error())) return e;
        }
        return nullptr;
    }
    [[nodiscard]] const VelmoraInnerError* payload_error() const noexcept {
        for (const auto& f : fields_) {
            if (const auto* e = f.error()) return e;
        }
        return nullptr;
    }

    [[nodiscard]] std::string display() const override { return render_text(row().text, fields_); }
    [[nodiscard]] std::string debug() const override { return render_debug(row().name, fields_); }
    [[nodiscard]] const Error* source() const noexcept override { return first_source(fields_); }
    [[nodiscard]] bool should_track_error_metric() const noexcept override {
        return answer(row().metric, fields_, true);
    }
    [[nodiscard]] bool is_retryable() const noexcept override { return answer(row().retryable, fields_, false); }
    [[nodiscard]] std::unique_ptr<VelmoraInnerError> clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }

protected:
    [[nodiscard]] const Row& row() const noexcept {
        return Derived::table()[static_cast<std::size_t>(static_cast<std::underlying_type_t<K>>(kind_))];
    }

private:
    K kind_;
    Fields fields_;
};

// An error type with one fixed text and no payload; it prints its type name as
// its debug form. `Spec` supplies `name`, `text`, `metric` and `retryable`.
template <class Spec>
class UnitError final : public VelmoraInnerError {
public:
    [[nodiscard]] std::string display() const override { return std::string(Spec::text); }
    [[nodiscard]] std::string debug() const override { return std::string(Spec::name); }
    [[nodiscard]] bool should_track_error_metric() const noexcept override { return Spec::metric; }
    [[nodiscard]] bool is_retryable() const noexcept override { return Spec::retryable; }
    [[nodiscard]] std::unique_ptr<VelmoraInnerError> clone() const override {
        return std::make_unique<UnitError>(*this);
    }
};

}  // namespace velmora::core

// A table row whose name is the kind's own identifier. `Kind` must name the
// enumeration in the scope where the table is written.
#define VELMORA_ROW(kind_, text_, metric_, retryable_)                                                       \
    ::velmora::core::Row {                                                                                   \
        static_cast<std::uint8_t>(Kind::kind_), #kind_, text_, ::velmora::core::Answer::metric_,             \
            ::velmora::core::Answer::retryable_                                                              \
    }

// Declares an enumeration `Name##Kind` and its error class `Name` whose table is
// defined in a source file: VELMORA_CATALOG_ERROR(DataError, DataInvalid, DataLenRange).
#define VELMORA_CATALOG_ERROR(Name, ...)                                       \
    enum class Name##Kind : std::uint8_t { __VA_ARGS__ };                      \
    class Name final : public ::velmora::core::CatalogError<Name, Name##Kind> { \
    public:                                                                    \
        using CatalogError::CatalogError;                                      \
        [[nodiscard]] static std::span<const ::velmora::core::Row> table() noexcept; \
    }
