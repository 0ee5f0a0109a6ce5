#include "utils/base64.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace velmora::utils {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    if (const std::size_t rest = in.size() - i; rest != 0) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view in) {
    std::size_t pad = 0;
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    const std::string_view body = in.substr(0, in.size() - pad);
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (base64_value(body[i]) < 0) {
            return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(body[i]), i));
        }
    }
    if (in.size() % 4 != 0) {
        if (body.size() % 4 == 1) return std::unexpected(std::string("Encoded text cannot have a 6-bit remainder."));
        return std::unexpected(std::string("Invalid padding"));
    }
    if (body.size() % 4 == 1) return std::unexpected(std::string("Encoded text cannot have a 6-bit remainder."));
    std::vector<std::uint8_t> out;
    out.reserve(body.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : body) {
        acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Canonical form: the bits left over after the last byte are zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        const std::size_t last = body.size() - 1;
        return std::unexpected(
            fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(body[last]), last));
    }
    return out;
}

}  // namespace velmora::utils
