#include "utils/format.hpp"

#include "utils/utf16.hpp"

#include <cstddef>

namespace velmora::utils {
namespace {

void append_escaped_ascii(std::string& out, char c, char quote) {
    switch (c) {
        case '\t': out += "\\t"; return;
        case '\r': out += "\\r"; return;
        case '\n': out += "\\n"; return;
        case '\0': out += "\\0"; return;
        case '\\': out += "\\\\"; return;
        default: break;
    }
    if (c == quote) {
        out += '\\';
        out += c;
        return;
    }
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
        out += fmt::format("\\u{{{:x}}}", u);
        return;
    }
    out += c;
}

}  // namespace

std::string instant_text(std::chrono::steady_clock::time_point t) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    // Truncated toward zero, so even the earliest instant converts back without overflow.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = since - secs;
    return fmt::format("{}{}.{:09}s", since.count() < 0 ? "-" : "", secs.count() < 0 ? -secs.count() : secs.count(),
                       nanos.count() < 0 ? -nanos.count() : nanos.count());
}

std::string debug_str(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = decode_utf8_char(text, i);
        const std::size_t len = c ? c->length : 0;
        if (len == 0) {
            out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(text[i]));
            ++i;
        } else if (len == 1) {
            append_escaped_ascii(out, text[i], '"');
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    out += '"';
    return out;
}

std::string debug_char(char c) {
    std::string out = "'";
    if (static_cast<unsigned char>(c) >= 0x80) {
        out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(c));
    } else {
        append_escaped_ascii(out, c, '\'');
    }
    out += '\'';
    return out;
}

namespace detail {

std::string float_debug(double v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
    return s;
}

}  // namespace detail
}  // namespace velmora::utils
