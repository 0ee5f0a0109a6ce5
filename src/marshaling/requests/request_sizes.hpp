#pragma once
// Sizes every request builder family computes the same way; each family's field header
// re-exports them, so files of different families can share a batch.

#include <cstddef>
#include <cstdint>

#include "marshaling/request_descriptor.hpp"

namespace velmora::marshaling::detail {

// n rounded up to a multiple of 8 (wide enough for any 32-bit n).
[[nodiscard]] constexpr std::uint64_t pad8(std::uint64_t n) noexcept { return (n + 7) & ~std::uint64_t{7}; }

// Bytes in all inputs, summed in 32 bits.
[[nodiscard]] inline std::uint32_t input_sum(const RequestDescriptor& d) noexcept {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < d.in_count; ++i) sum += d.in_lens[i];
    return sum;
}

}  // namespace velmora::marshaling::detail
