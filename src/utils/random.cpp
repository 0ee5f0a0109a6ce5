#include "utils/random.hpp"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/rand.h>
#include <pthread.h>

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

namespace {

// A call of the generator costs as much as a small record's encryption, and little more
// for a longer block; the draws (a tie-break per command of a signature) take one call in
// 256 this way, and no lock is shared.
constexpr std::size_t kDrawBlock = 256 * sizeof(std::uint64_t);

// Counted in a forked child, so that it does not hand out the draws its parent will.
std::atomic<std::uint64_t> g_forks{0};
void count_fork() noexcept { g_forks.fetch_add(1, std::memory_order_relaxed); }

struct DrawBlock {
    std::uint8_t bytes[kDrawBlock];
    std::size_t used = kDrawBlock;
    std::uint64_t forks = 0;
};
// On the heap, so that the library's thread-local block stays small enough for the space a
// host keeps for libraries loaded later (a thread-local is then read without a call). From
// malloc: a block that cannot be had is a failed draw, not an exception.
struct FreeBlock {
    void operator()(DrawBlock* block) const noexcept { std::free(block); }
};
thread_local std::unique_ptr<DrawBlock, FreeBlock> t_draws;

bool next_draw(std::uint64_t& v) noexcept {
    static const bool fork_counted = ::pthread_atfork(nullptr, nullptr, count_fork) == 0;
    if (!t_draws) {
        void* raw = std::malloc(sizeof(DrawBlock));
        if (raw == nullptr) return false;
        t_draws.reset(::new (raw) DrawBlock);
    }
    DrawBlock& block = *t_draws;
    const std::uint64_t forks = g_forks.load(std::memory_order_relaxed);
    if (block.used == kDrawBlock || block.forks != forks || !fork_counted) {
        block.used = kDrawBlock;
        if (!random_bytes(block.bytes)) return false;
        block.used = 0;
        block.forks = forks;
    }
    std::memcpy(&v, block.bytes + block.used, sizeof v);
    block.used += sizeof v;
    return true;
}

}  // namespace

std::uint64_t random_u64() noexcept {
    std::uint64_t v = 0;
    return next_draw(v) ? v : 0;
}

std::uint64_t random_below(std::uint64_t n) noexcept {
    if (n < 2) return 0;
    // Draws in the top partial block [2^64 - 2^64 mod n, 2^64) would favour small values.
    const std::uint64_t excess = (0 - n) % n;  // 2^64 mod n
    for (;;) {
        std::uint64_t v = 0;
        if (!next_draw(v)) return 0;
        if (v <= UINT64_MAX - excess) return v % n;
    }
}

double random_unit() noexcept { return static_cast<double>(random_u64() >> 11) * 0x1.0p-53; }

}  // namespace velmora::utils
