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

// Which boxed errors of an enumeration it reports as its source. An enumeration
// says so next to its declaration with VELMORA_SOURCE_RULE, in its own namespace;
// the rule is applied whenever a value is built, whichever way its payload was made.
//   None      only fields made with Field::cause (the default)
//   Internal  also the boxed error of its Internal / InternalError variant
//   Wrapped   every error any of its variants wraps
enum class SourceRule : std::uint8_t { None, Internal, Wrapped };
template <class E>
[[nodiscard]] consteval SourceRule source_rule_of() noexcept {
    if constexpr (requires { velmora_source_rule(static_cast<const E*>(nullptr)); }) {
        return velmora_source_rule(static_cast<const E*>(nullptr));
    } else {
        return SourceRule::None;
    }
}

// The variant (by number) of an enumeration whose payload is one error that may be
// absent: it prints Some(..) or None however it was built. Set with
// VELMORA_OPTIONAL_ERROR; -1 when there is none.
template <class E>
[[nodiscard]] consteval int optional_error_variant_of() noexcept {
    if constexpr (requires { velmora_optional_error(static_cast<const E*>(nullptr)); }) {
        return velmora_optional_error(static_cast<const E*>(nullptr));
    } else {
        return -1;
    }
}

// A building block that is a plain error, not an inner error, yet answers the two
// questions for the variant that carries it (e.g. KeyUsageError).
template <class P>
concept AnsweringPart = std::derived_from<P, Error> && !std::derived_from<P, VelmoraInnerError> &&
                        std::copy_constructible<P> && requires(const P& p) {
                            { p.should_track_error_metric() } -> std::same_as<bool>;
                            { p.is_retryable() } -> std::same_as<bool>;
                        };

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
    // A plain building block held by value: printed, and asked for its answers.
    template <AnsweringPart P>
    [[nodiscard]] static Field value(P part) {
        const bool metric = part.should_track_error_metric();
        const bool retryable = part.is_retryable();
        return Field(Value(Part{std::make_shared<const P>(std::move(part)), metric, retryable}));
    }
    // An error that may be absent, held by value: debug Some(<debug>) or None;
    // display the error's text or nothing. Asked for answers when present.
    [[nodiscard]] static Field optional_value(std::optional<InnerErrorBox> error);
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

    // The inner error behind a `cause` or `value` field.
    [[nodiscard]] const VelmoraInnerError* error() const noexcept;
    // Any error a `cause` or `value` field holds, plain building blocks included.
    [[nodiscard]] const Error* payload() const noexcept;
    // The held error's answer to one question (`metric` selects which), if it holds one.
    [[nodiscard]] std::optional<bool> answer_of(bool metric) const noexcept;
    [[nodiscard]] bool is_source() const noexcept;
    [[nodiscard]] const Error* source_error() const noexcept;
    // Makes a boxed error field the source of the error holding it; other fields
    // are left as they are.
    void report_as_source() noexcept;
    // Prints the field as an optional value that is present: Some(<debug>).
    void mark_optional() noexcept { optional_ = true; }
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
    // Immutable, so its answers are taken once.
    struct Part {
        std::shared_ptr<const Error> error;
        bool metric;
        bool retryable;
    };
    using Value = std::variant<std::monostate, Absent, std::string, std::uint64_t, std::int64_t, Boxed, Name,
                               std::vector<Name>, Rendered, std::shared_ptr<const Attribute>,
                               std::shared_ptr<const Error>, Part>;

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

    explicit CatalogError(K kind, Fields fields = {}) : kind_(kind), fields_(std::move(fields)) { apply_field_rules(); }

    [[nodiscard]] K kind() const noexcept { return kind_; }
    [[nodiscard]] const Fields& fields() const noexcept { return fields_; }
    [[nodiscard]] std::string_view name() const noexcept { return row().name; }

    // The error of type T that a field holds, if any (e.g. the FirmwareError inside).
    template <class T>
    [[nodiscard]] const T* payload_as() const noexcept {
        for (const auto& f : fields_) {
            if (const auto* e = dynamic_cast<const T*>(f.payload())) return e;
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
    [[nodiscard]] static constexpr bool is_internal(K kind) noexcept {
        if constexpr (requires { K::Internal; }) {
            if (kind == K::Internal) return true;
        }
        if constexpr (requires { K::InternalError; }) {
            if (kind == K::InternalError) return true;
        }
        return false;
    }
    void apply_field_rules() {
        apply_source_rule();
        if constexpr (optional_error_variant_of<Derived>() >= 0) {
            if (static_cast<int>(kind_) == optional_error_variant_of<Derived>()) {
                if (fields_.empty()) {
                    fields_.push_back(Field::optional_value(std::nullopt));
                } else {
                    fields_.front().mark_optional();
                }
            }
        }
    }
    void apply_source_rule() noexcept {
        constexpr SourceRule rule = source_rule_of<Derived>();
        if constexpr (rule != SourceRule::None) {
            if (rule == SourceRule::Wrapped || is_internal(kind_)) {
                for (auto& f : fields_) f.report_as_source();
            }
        }
    }

    K kind_;
    Fields fields_;
};

// A table-driven enumeration that is a plain error: it prints like the others but is
// no inner error, so it cannot be boxed and has no answers of its own to give.
template <class Derived, class K>
class PlainCatalogError : public Error {
public:
    using Kind = K;

    explicit PlainCatalogError(K kind, Fields fields = {}) : kind_(kind), fields_(std::move(fields)) {}

    [[nodiscard]] K kind() const noexcept { return kind_; }
    [[nodiscard]] const Fields& fields() const noexcept { return fields_; }
    [[nodiscard]] std::string_view name() const noexcept { return row().name; }

    [[nodiscard]] std::string display() const override { return render_text(row().text, fields_); }
    [[nodiscard]] std::string debug() const override { return render_debug(row().name, fields_); }
    [[nodiscard]] const Error* source() const noexcept override { return first_source(fields_); }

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

// Sets the source rule of an enumeration, right after its declaration in its own
// namespace: VELMORA_SOURCE_RULE(GetAttributesError, Internal). Found by argument-
// dependent lookup, so any layer can declare one.
#define VELMORA_SOURCE_RULE(Name, rule_)                                                         \
    [[maybe_unused]] constexpr ::velmora::core::SourceRule velmora_source_rule(const Name*) noexcept { \
        return ::velmora::core::SourceRule::rule_;                                                 \
    }                                                                                              \
    static_assert(true)

// Marks the variant whose payload is an optional error, next to the declaration:
// VELMORA_OPTIONAL_ERROR(Sp800108DeriveError, InvalidSp800_108Data).
#define VELMORA_OPTIONAL_ERROR(Name, variant_)                                 \
    [[maybe_unused]] constexpr int velmora_optional_error(const Name*) noexcept { \
        return static_cast<int>(Name::Kind::variant_);                         \
    }                                                                          \
    static_assert(true)

// Declares an enumeration `Name##Kind` and its error class `Name` whose table is
// defined in a source file: VELMORA_CATALOG_ERROR(DataError, DataInvalid, DataLenRange).
#define VELMORA_CATALOG_ERROR(Name, ...)                                       \
    enum class Name##Kind : std::uint8_t { __VA_ARGS__ };                      \
    class Name final : public ::velmora::core::CatalogError<Name, Name##Kind> { \
    public:                                                                    \
        using CatalogError::CatalogError;                                      \
        [[nodiscard]] static std::span<const ::velmora::core::Row> table() noexcept; \
    }
