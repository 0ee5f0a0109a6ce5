#include "utils/random.hpp"

#include <climits>
#include <cstring>

#include <openssl/rand.h>

namespace velmora::utils {

bool random_bytes(std::span<std::uint8_t> out) noexcept {
    // RAND_bytes takes an int length: larger requests are filled in chunks.
    constexpr std::size_t kChunk = INT_MAX;
    while (!out.empty()) {
        const std::size_t n = out.size() < kChunk ? out.size() : kChunk;
        if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return false;
        out = out.subspan(n);
    }
    return true;
}

std::uint64_t random_u64() noexcept {
    std::uint8_t bytes[sizeof(std::uint64_t)];
    if (!random_bytes(bytes)) return 0;
    std::uint64_t v = 0;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

std::uint64_t random_below(std::uint64_t n) noexcept {
    if (n < 2) return 0;
    // Draws in the top partial block [2^64 - 2^64 mod n, 2^64) would favour small values.
    const std::uint64_t excess = (0 - n) % n;  // 2^64 mod n
    for (;;) {
        std::uint8_t bytes[sizeof(std::uint64_t)];
        if (!random_bytes(bytes)) return 0;
        std::uint64_t v = 0;
        std::memcpy(&v, bytes, sizeof v);
        if (v <= UINT64_MAX - excess) return v % n;
    }
}

double random_unit() noexcept { return static_cast<double>(random_u64() >> 11) * 0x1.0p-53; }

}  // namespace velmora::utils
