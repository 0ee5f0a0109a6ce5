#pragma once
// Reads an assembled cryptographic request back from its wire bytes (header fields,
// fixed part, every buffer descriptor with its word, the input bytes) and compares it
// with one row of a byte table.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marshaling/request_descriptor.hpp"

// Table rows name only the fields they pin; GCC 12 warns about the rest.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmora::marshaling::testing {

using Bytes = std::vector<std::uint8_t>;

struct Slot {
    Bytes bytes;  // inputs only
    std::uint16_t length = 0;
    std::uint16_t word = 0;
};

struct RequestView {
    MessageHeader header;
    std::uint8_t flag = 0;
    std::uint16_t param_a = 0;
    std::uint16_t param_b = 0;
    std::uint16_t in_total = 0;
    std::uint16_t out_total = 0;
    std::uint16_t cls = 0;
    std::uint32_t timeout = 0;
    std::uint64_t param_d = 0;
    std::uint64_t param_e = 0;
    std::vector<Slot> inputs;
    std::vector<Slot> outputs;
    std::size_t payload_size = 0;
};

inline std::uint64_t le_at(const Bytes& p, std::size_t off, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p.at(off + i)) << (8 * i);
    return v;
}

inline RequestView view_request(const MessageHeader& header, const Bytes& p) {
    RequestView v;
    v.header = header;
    v.payload_size = p.size();
    const std::size_t in_count = p.at(1);
    const std::size_t out_count = p.at(2);
    v.flag = p.at(3);
    v.param_a = static_cast<std::uint16_t>(le_at(p, 4, 2));
    v.param_b = static_cast<std::uint16_t>(le_at(p, 6, 2));
    v.in_total = static_cast<std::uint16_t>(le_at(p, 8, 2));
    v.out_total = static_cast<std::uint16_t>(le_at(p, 10, 2));
    v.cls = static_cast<std::uint16_t>(le_at(p, 12, 2));
    v.timeout = static_cast<std::uint32_t>(le_at(p, 20, 4));
    v.param_d = le_at(p, 24, 8);
    v.param_e = le_at(p, 32, 8);
    std::size_t off = 40;
    for (std::size_t i = 0; i < in_count + out_count; ++i, off += 6) {
        Slot s;
        EXPECT_EQ(p.at(off), i < in_count ? 0 : 1) << "direction of buffer " << i;
        s.word = static_cast<std::uint16_t>(le_at(p, off + 2, 2));
        s.length = static_cast<std::uint16_t>(le_at(p, off + 4, 2));
        (i < in_count ? v.inputs : v.outputs).push_back(s);
    }
    for (auto& s : v.inputs) {
        s.bytes.assign(p.begin() + static_cast<std::ptrdiff_t>(off),
                       p.begin() + static_cast<std::ptrdiff_t>(off + s.length));
        off += s.length;
    }
    EXPECT_EQ(off, p.size()) << "input data does not end the payload";
    return v;
}

inline RequestView view_request(const AssembledRequest& r) { return view_request(r.header, r.payload); }

// One row of a byte table. Inputs are compared by length and word, and by content
// where `input_bytes` names them.
struct Expected {
    std::uint16_t opcode = 0;
    std::uint8_t msg_type = 0x57;
    std::uint16_t cls = 4;
    std::uint32_t timeout = 10;
    std::uint16_t param_a = 0;
    std::uint16_t param_b = 0;
    std::uint8_t flag = 0;
    std::uint16_t in_total = 0;
    std::uint16_t out_total = 0;
    std::vector<std::uint16_t> in_lens;
    std::vector<std::uint16_t> in_words;
    std::vector<std::uint16_t> out_lens;
    std::vector<std::uint16_t> out_words;
    std::map<std::size_t, Bytes> input_bytes;
    std::uint32_t session = 0;
    std::uint64_t param_e = 0;
};

inline std::vector<std::uint16_t> lens(const std::vector<Slot>& s) {
    std::vector<std::uint16_t> out;
    for (const auto& x : s) out.push_back(x.length);
    return out;
}
inline std::vector<std::uint16_t> words(const std::vector<Slot>& s) {
    std::vector<std::uint16_t> out;
    for (const auto& x : s) out.push_back(x.word);
    return out;
}

inline void expect_request(const MessageHeader& header, const Bytes& payload, const Expected& e) {
    const RequestView v = view_request(header, payload);
    EXPECT_EQ(v.header.opcode, e.opcode);
    EXPECT_EQ(v.header.msg_type, e.msg_type);
    EXPECT_EQ(v.header.session_handle, e.session);
    EXPECT_EQ(v.header.in_len, v.payload_size);
    std::uint32_t out_sum = 0;
    for (const auto& o : v.outputs) out_sum += o.length;
    EXPECT_EQ(v.header.out_len, out_sum & 0xFFFF);
    EXPECT_EQ(v.cls, e.cls);
    EXPECT_EQ(v.timeout, e.timeout);
    EXPECT_EQ(v.param_a, e.param_a);
    EXPECT_EQ(v.param_b, e.param_b);
    EXPECT_EQ(v.flag, e.flag);
    EXPECT_EQ(v.in_total, e.in_total);
    EXPECT_EQ(v.out_total, e.out_total);
    EXPECT_EQ(v.param_e, e.param_e);
    EXPECT_EQ(lens(v.inputs), e.in_lens);
    if (!e.in_words.empty()) {
        EXPECT_EQ(words(v.inputs), e.in_words);
    }
    EXPECT_EQ(lens(v.outputs), e.out_lens);
    if (!e.out_words.empty()) {
        EXPECT_EQ(words(v.outputs), e.out_words);
    }
    for (const auto& [index, bytes] : e.input_bytes) {
        ASSERT_LT(index, v.inputs.size());
        EXPECT_EQ(v.inputs[index].bytes, bytes) << "input " << index;
    }
}

inline void expect_request(const AssembledRequest& r, const Expected& e) { expect_request(r.header, r.payload, e); }

inline Bytes be_bytes(std::uint64_t v, std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

// `n` bytes counting up from `first`, so misplaced bytes show.
inline Bytes counting(std::size_t n, std::uint8_t first = 1) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

inline Bytes padded(Bytes b, std::size_t n) {
    b.resize(n, 0);
    return b;
}

inline Bytes text_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace velmora::marshaling::testing
