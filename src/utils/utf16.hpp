#pragma once
// UTF-16 (the CNG interface's text) to UTF-8 (the provider's text) and back.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "utils/inner_error.hpp"

namespace velmora::utils {

// A UTF-16 sequence holding an unpaired surrogate.
class Utf16DecodeError final : public Error {
public:
    explicit Utf16DecodeError(char16_t unpaired) noexcept : unpaired_(unpaired) {}
    // The offending code unit.
    [[nodiscard]] char16_t unpaired_surrogate() const noexcept { return unpaired_; }
    [[nodiscard]] std::string display() const override;  // "invalid utf-16: lone surrogate found"
    [[nodiscard]] std::string debug() const override;    // DecodeUtf16Error { code: 55296 }
    bool operator==(const Utf16DecodeError& o) const noexcept { return unpaired_ == o.unpaired_; }

private:
    char16_t unpaired_;
};

// The failure of converting a zero-terminated UTF-16 argument.
class WideStringError final : public Error {
public:
    enum class Kind : std::uint8_t { NullArgument, Utf16Error };

    [[nodiscard]] static WideStringError null_argument() noexcept { return WideStringError(Kind::NullArgument, u'\0'); }
    [[nodiscard]] static WideStringError utf16_error(Utf16DecodeError e) noexcept {
        return WideStringError(Kind::Utf16Error, e.unpaired_surrogate());
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // "Supplied argument was NULL" / "Failed to convert String from UTF-16: {decode error}"
    [[nodiscard]] std::string display() const override;
    // NullArgument / Utf16Error(DecodeUtf16Error { code: N })
    [[nodiscard]] std::string debug() const override;
    // The decoding error for Utf16Error; nothing for NullArgument.
    [[nodiscard]] const Error* source() const noexcept override {
        return kind_ == Kind::Utf16Error ? &decode_error_ : nullptr;
    }
    bool operator==(const WideStringError& o) const noexcept { return kind_ == o.kind_ && decode_error_ == o.decode_error_; }

private:
    WideStringError(Kind kind, char16_t unit) noexcept : kind_(kind), decode_error_(unit) {}

    Kind kind_;
    Utf16DecodeError decode_error_;
};

// Strict decoding: a surrogate pair becomes one character, an unpaired surrogate fails.
[[nodiscard]] std::expected<std::string, Utf16DecodeError> utf16_to_utf8(std::u16string_view units);

// Encoding of UTF-8 text. Bytes that are not valid UTF-8 become U+FFFD each, so that
// whatever text reaches an output argument is valid UTF-16.
[[nodiscard]] std::u16string utf8_to_utf16(std::string_view text);

// One UTF-8 character at text[pos]: its code point and byte length, or nothing when the
// bytes there are not a valid (shortest-form, non-surrogate) UTF-8 sequence.
struct Utf8Char {
    char32_t code_point;
    std::size_t length;
};
[[nodiscard]] std::optional<Utf8Char> decode_utf8_char(std::string_view text, std::size_t pos) noexcept;
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Number of units before the first zero unit; nothing for a null pointer. Does not decode.
[[nodiscard]] std::optional<std::size_t> optional_wide_len(const char16_t* p) noexcept;

// A required zero-terminated UTF-16 argument as text. Null: NullArgument; zero units give
// the empty text.
[[nodiscard]] std::expected<std::string, WideStringError> pcwstr_to_string(const char16_t* p);

// An optional argument: null is "absent" (a success), otherwise as pcwstr_to_string.
[[nodiscard]] std::expected<std::optional<std::string>, WideStringError> pcwstr_to_optional_string(const char16_t* p);

// Text as UTF-16 units followed by one zero unit, which size() counts ("Name" gives 5).
[[nodiscard]] std::u16string str_to_wide_nul(std::string_view text);

}  // namespace velmora::utils
