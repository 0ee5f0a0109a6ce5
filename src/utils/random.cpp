#include "utils/random.hpp"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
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
// for a longer block; and a thread's first call sets up a generator of OpenSSL's own for
// that thread. The draws (a tie-break per command of a signature) come from one reservoir
// filled by one call in 64 chunks, and a thread takes a chunk of 32 draws at a time: a
// thread that signs a few times costs no generator of its own, and the reservoir's lock
// is taken once per 32 draws.
constexpr std::size_t kDrawChunk = 32 * sizeof(std::uint64_t);
constexpr std::size_t kReservoirSize = 64 * kDrawChunk;

// Counted in a forked child, so that it does not hand out the draws its parent will.
std::atomic<std::uint64_t> g_forks{0};

// Each chunk is handed out once; a child forked with it filled throws its bytes away.
struct Reservoir {
    std::mutex mutex;
    std::uint8_t bytes[kReservoirSize]{};
    std::size_t used = kReservoirSize;
    std::uint64_t forks = 0;
};
constinit Reservoir g_reservoir;

// Held across the fork, so that the child's copy is never locked by a thread it lacks.
void lock_reservoir() noexcept { g_reservoir.mutex.lock(); }
void unlock_reservoir() noexcept { g_reservoir.mutex.unlock(); }
void count_fork() noexcept {
    g_forks.fetch_add(1, std::memory_order_relaxed);
    g_reservoir.mutex.unlock();
}

bool take_chunk(std::uint8_t* out) noexcept {
    Reservoir& r = g_reservoir;
    std::lock_guard lock(r.mutex);
    const std::uint64_t forks = g_forks.load(std::memory_order_relaxed);
    if (r.used == kReservoirSize || r.forks != forks) {
        r.used = kReservoirSize;
        if (!random_bytes(r.bytes)) return false;
        r.used = 0;
        r.forks = forks;
    }
    std::memcpy(out, r.bytes + r.used, kDrawChunk);
    r.used += kDrawChunk;
    return true;
}

struct DrawBlock {
    std::uint8_t bytes[kDrawChunk];
    std::size_t used = kDrawChunk;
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
    static const bool fork_counted = ::pthread_atfork(lock_reservoir, unlock_reservoir, count_fork) == 0;
    if (!t_draws) {
        void* raw = std::malloc(sizeof(DrawBlock));
        if (raw == nullptr) return false;
        t_draws.reset(::new (raw) DrawBlock);
    }
    DrawBlock& block = *t_draws;
    const std::uint64_t forks = g_forks.load(std::memory_order_relaxed);
    if (block.used == kDrawChunk || block.forks != forks || !fork_counted) {
        block.used = kDrawChunk;
        // Without the fork count a shared draw could repeat in a child: each draw asks
        // the generator itself.
        if (!(fork_counted ? take_chunk(block.bytes) : random_bytes(block.bytes))) return false;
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
