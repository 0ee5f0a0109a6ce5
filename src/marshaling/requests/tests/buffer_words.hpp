#pragma once
// The per-buffer words of an assembled payload, read from its buffer descriptors.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/requests/tests/payload_view.hpp"

namespace velmora::marshaling::testing {

struct BufferWords {
    std::vector<std::uint16_t> in;
    std::vector<std::uint16_t> out;
};

inline BufferWords buffer_words(const AssembledRequest& r) {
    const Bytes& p = r.payload;
    BufferWords w;
    std::size_t off = kFixedPartSize;
    for (std::size_t i = 0; i < p.at(1); ++i, off += kBufferDescriptorSize)
        w.in.push_back(static_cast<std::uint16_t>(le(p, off + 2, 2)));
    for (std::size_t i = 0; i < p.at(2); ++i, off += kBufferDescriptorSize)
        w.out.push_back(static_cast<std::uint16_t>(le(p, off + 2, 2)));
    return w;
}

inline Bytes repeat(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

}  // namespace velmora::marshaling::testing
