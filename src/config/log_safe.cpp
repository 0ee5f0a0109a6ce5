/*
 * Escapes text for a single log line by walking it one character at a time. ASCII is decided byte
 * by byte; for the rest, utf8_sequence reports a length that tells whether the character is judged
 * by its code point or its first byte is escaped alone.
 */
#include "config/log_safe.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace velmora::config {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` and its code point;
// 0 when the bytes there are no such sequence.
std::size_t utf8_sequence(std::string_view s, char32_t& code_point) {
    // The cast keeps bytes from 0x80 up from comparing as negative where char is signed. `s` must
    // not be empty, since the lead byte is read at once.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Leads 0xC0 and 0xC1 could only spell ASCII in two bytes, so they end in the final else, as
    // do stray continuation bytes and leads above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        // A smaller second byte would be an overlong form of a code point that fits in two bytes.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        // Keeps the code point at or below 0x10FFFF; the bound for 0xF0 above shuts out overlong
        // forms.
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(i);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
        // Each continuation byte adds six bits: E2 80 A8 goes from 0x2 to 0x80 to 0x2028.
        code_point = (code_point << 6) | (b & 0x3F);
    }
    return length;
}

// Characters some readers take as the end of a line besides the ASCII controls.
bool breaks_lines(char32_t c) { return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

}  // namespace

std::string log_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\\': out += "\\\\"; break;
                default:
                    if (u < 0x20 || u == 0x7F) {
                        out += fmt::format("\\u{{{:x}}}", u);
                    } else {
                        out += c;
                    }
            }
            ++i;
            continue;
        }
        char32_t code_point = 0;
        const std::size_t length = utf8_sequence(text.substr(i), code_point);
        if (length == 0) {
            // Consumes one byte only, so decoding resumes at the very next one: the bytes C3 41
            // become \x{c3}A and the letter survives.
            out += fmt::format("\\x{{{:x}}}", u);  // a byte of no character
            ++i;
        } else if (breaks_lines(code_point)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
            i += length;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace velmora::config
