/*
 * Converts between UTF-16 and UTF-8, strictly in one direction and with replacement in the other.
 * Decoding UTF-16 stops at the first unpaired surrogate and returns it in the error, which
 * pcwstr_to_string wraps in a WideStringError. Reading UTF-8 rests on decode_utf8_char: the
 * validator gives up where it finds nothing, while utf8_to_utf16 puts in U+FFFD and moves on by
 * one byte. The functions share no state, and those taking a pointer handle null before they read
 * from it.
 */
#include "utils/utf16.hpp"

#include <fmt/format.h>

#include "utils/format.hpp"

namespace velmora::utils {
namespace {

constexpr bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Picks the shortest form by range and does not check `cp`, so the caller must pass no surrogate
// and nothing above U+10FFFF. U+20AC takes the three-byte branch: E0 | 2, 80 | 02, 80 | 2C, which
// gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string Utf16DecodeError::display() const { return "invalid utf-16: lone surrogate found"; }

std::string Utf16DecodeError::debug() const {
    return DebugStruct("DecodeUtf16Error").field("code", static_cast<std::uint32_t>(unpaired_)).finish();
}

std::string WideStringError::display() const {
    switch (kind_) {
        case Kind::NullArgument: return "Supplied argument was NULL";
        case Kind::Utf16Error: return fmt::format("Failed to convert String from UTF-16: {}", decode_error_.display());
    }
    return {};
}

std::string WideStringError::debug() const {
    switch (kind_) {
        case Kind::NullArgument: return "NullArgument";
        case Kind::Utf16Error: return debug_variant("Utf16Error", decode_error_);
    }
    return {};
}

std::expected<std::string, Utf16DecodeError> utf16_to_utf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        // The low half of a valid pair is skipped by the extra ++i below, so a low surrogate met
        // here has no partner.
        if (is_low_surrogate(cp)) return std::unexpected(Utf16DecodeError(units[i]));
        if (is_high_surrogate(cp)) {
            // The bound is tested first, since units[i + 1] does not exist when a high surrogate
            // ends the text.
            if (i + 1 >= units.size() || !is_low_surrogate(units[i + 1])) {
                return std::unexpected(Utf16DecodeError(units[i]));
            }
            // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        append_utf8(out, cp);
    }
    return out;
}

std::optional<Utf8Char> decode_utf8_char(std::string_view text, std::size_t pos) noexcept {
    if (pos >= text.size()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(text[pos]);
    std::size_t len = 0;
    char32_t min = 0;
    char32_t cp = 0;
    if (b0 < 0x80) return Utf8Char{b0, 1};
    // C0 and C1 are left out as lead bytes because they could only begin an overlong form of a
    // character below 0x80.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return std::nullopt;
    }
    // pos is below text.size() here, so the subtraction cannot wrap.
    if (len > text.size() - pos) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[pos + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // `min` catches overlong forms such as E0 80 80, which decodes to 0. F4 90 80 80 gives
    // 0x110000 and fails the upper bound, and ED A0 80 gives the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || is_high_surrogate(cp) || is_low_surrogate(cp)) return std::nullopt;
    return Utf8Char{cp, len};
}

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = decode_utf8_char(text, i);
        if (!c) return false;
        i += c->length;
    }
    return true;
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // Enough for any input: one to three bytes become one unit, four bytes become two, and an
    // invalid byte becomes one.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = decode_utf8_char(text, i);
        const char32_t cp = c ? c->code_point : U'\uFFFD';
        // Moving by one byte after a failure lets decoding resume at the next possible lead byte.
        // A truncated E2 82 therefore gives two U+FFFD.
        i += c ? c->length : 1;
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::optional<std::size_t> optional_wide_len(const char16_t* p) noexcept {
    if (p == nullptr) return std::nullopt;
    return std::char_traits<char16_t>::length(p);
}

std::expected<std::string, WideStringError> pcwstr_to_string(const char16_t* p) {
    if (p == nullptr) return std::unexpected(WideStringError::null_argument());
    auto text = utf16_to_utf8(std::u16string_view(p));
    if (!text) return std::unexpected(WideStringError::utf16_error(text.error()));
    return std::move(*text);
}

std::expected<std::optional<std::string>, WideStringError> pcwstr_to_optional_string(const char16_t* p) {
    if (p == nullptr) return std::optional<std::string>();
    auto text = pcwstr_to_string(p);
    // Null was handled above, so the error passed on here is the UTF-16 one.
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

std::u16string str_to_wide_nul(std::string_view text) {
    std::u16string out = utf8_to_utf16(text);
    out.push_back(u'\0');
    return out;
}

}  // namespace velmora::utils
