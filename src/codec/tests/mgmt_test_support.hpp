#pragma once
// Answers and byte helpers for the management command tests.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "marshaling/packet.hpp"

namespace velmora::codec::mgmt_testing {

using Bytes = std::vector<std::uint8_t>;

inline marshaling::HsmResponse answer(std::uint32_t status, Bytes payload, std::uint16_t opcode = 0) {
    marshaling::HsmResponse r;
    r.header.status = status;
    r.header.opcode = opcode;
    r.header.msg_type = 0x56;
    r.payload = std::move(payload);
    return r;
}

inline void append_be32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void append_be16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void append_be64(Bytes& out, std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void append_text(Bytes& out, std::string_view text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
}

// The 16-byte response header: code, flags, total size, buffer size.
inline Bytes response_header(std::uint32_t code, std::uint32_t total = 0) {
    Bytes out;
    append_be32(out, code);
    append_be32(out, 0);
    append_be32(out, total);
    append_be32(out, 0);
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::uint64_t be_at(std::span<const std::uint8_t> p, std::size_t off, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[off + i];
    return v;
}

// The input data that follows the fixed part and the buffer descriptors of a
// library-built payload, as one byte string.
inline Bytes input_data(std::span<const std::uint8_t> payload) {
    const std::size_t descriptors = std::size_t{payload[1]} + payload[2];
    const auto start = payload.begin() + static_cast<std::ptrdiff_t>(40 + 6 * descriptors);
    return Bytes(start, payload.end());
}

}  // namespace velmora::codec::mgmt_testing
