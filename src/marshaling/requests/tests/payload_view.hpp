#pragma once
// Reads an assembled request payload back into its parts (fixed part, buffer
// descriptors, inputs), straight from the wire layout, for the builder byte tables.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "marshaling/request_descriptor.hpp"

namespace velmora::marshaling::testing {

using Bytes = std::vector<std::uint8_t>;

struct PayloadView {
    std::uint8_t flag = 0;
    std::uint16_t param_a = 0;
    std::uint16_t param_b = 0;
    std::uint16_t in_total = 0;
    std::uint16_t out_total = 0;
    std::uint16_t cls = 0;
    std::uint32_t timeout = 0;
    std::uint64_t param_d = 0;
    std::uint64_t param_e = 0;
    std::vector<Bytes> inputs;
    std::vector<std::uint16_t> out_lens;

    [[nodiscard]] std::vector<std::size_t> input_lens() const {
        std::vector<std::size_t> out;
        for (const auto& i : inputs) out.push_back(i.size());
        return out;
    }
};

inline std::uint64_t le(const Bytes& p, std::size_t off, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p.at(off + i)) << (8 * i);
    return v;
}

inline std::uint64_t be(const Bytes& p, std::size_t off, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p.at(off + i);
    return v;
}

inline PayloadView view_payload(const Bytes& p) {
    PayloadView v;
    const std::size_t in_count = p.at(1);
    const std::size_t out_count = p.at(2);
    v.flag = p.at(3);
    v.param_a = static_cast<std::uint16_t>(le(p, 4, 2));
    v.param_b = static_cast<std::uint16_t>(le(p, 6, 2));
    v.in_total = static_cast<std::uint16_t>(le(p, 8, 2));
    v.out_total = static_cast<std::uint16_t>(le(p, 10, 2));
    v.cls = static_cast<std::uint16_t>(le(p, 12, 2));
    v.timeout = static_cast<std::uint32_t>(le(p, 20, 4));
    v.param_d = le(p, 24, 8);
    v.param_e = le(p, 32, 8);
    std::size_t off = 40;
    std::vector<std::size_t> in_lens;
    for (std::size_t i = 0; i < in_count; ++i, off += 6) in_lens.push_back(static_cast<std::size_t>(le(p, off + 4, 2)));
    for (std::size_t i = 0; i < out_count; ++i, off += 6) {
        v.out_lens.push_back(static_cast<std::uint16_t>(le(p, off + 4, 2)));
    }
    for (std::size_t len : in_lens) {
        v.inputs.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(off),
                              p.begin() + static_cast<std::ptrdiff_t>(off + len));
        off += len;
    }
    return v;
}

inline PayloadView view(const AssembledRequest& r) { return view_payload(r.payload); }

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace velmora::marshaling::testing
