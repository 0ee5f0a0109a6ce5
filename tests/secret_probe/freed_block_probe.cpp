/*
 * Routes operator new and delete and OpenSSL's allocations to malloc and free, and searches blocks
 * for the armed needles just before they are freed. Allocations pass through track, which records
 * them while armed; frees pass through release, which scans, untracks and then frees. Needles are
 * static data read without a lock, so disarm clears the armed flag and waits for running scans
 * before it erases them, and arm starts with a disarm. A per-thread pause counter exempts a test's
 * own work from both recording and counting. The OpenSSL hooks must be in place before that
 * library first allocates.
 */
#include "secret_probe/freed_block_probe.hpp"

#include <openssl/crypto.h>

#include <execinfo.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

namespace velmora::test::probe {
namespace {

// Hits past the fourth are still counted but leave no stack.
constexpr std::size_t kKeptStacks = 4;
constexpr int kFrames = 24;

struct Needle {
    std::array<std::uint8_t, kMaxNeedleBytes> bytes{};
    std::size_t len = 0;
};

// Static storage: nothing here is ever handed to the heap the probe watches.
std::array<Needle, kMaxNeedles> needles;
std::size_t needle_count = 0;
// Set with release order after the needles are written and read with acquire order, so a thread
// that sees true also sees the needles.
std::atomic<bool> armed{false};
// Scans in progress; disarming waits for them before the needles change.
std::atomic<int> scanning{0};
std::atomic<std::size_t> hit_count{0};
std::array<std::array<void*, kFrames>, kKeptStacks> stacks{};
std::array<int, kKeptStacks> stack_depths{};
// A counter and not a flag, so pauses nest: when hit_stacks ends its own pause, a caller that was
// already paused stays paused.
thread_local int paused = 0;

// Takes its memory from malloc itself, never through the operators the probe replaces.
template <class T>
struct RawAllocator {
    using value_type = T;
    RawAllocator() = default;
    template <class U>
    RawAllocator(const RawAllocator<U>&) noexcept {}
    // The set of live blocks grows while its mutex is held. Memory from operator new would lead
    // back into track, which would lock the same non-recursive mutex again.
    T* allocate(std::size_t n) {
        if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
        throw std::bad_alloc();
    }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }
    bool operator==(const RawAllocator&) const noexcept { return true; }
};

// The blocks handed out while armed and not given back yet. Never destroyed: blocks are
// freed after static destruction too.
struct LiveBlocks {
    std::mutex mutex;
    std::unordered_set<void*, std::hash<void*>, std::equal_to<void*>, RawAllocator<void*>> blocks;
    // Mirrors the size of the set, so that untrack can return without taking the lock while
    // nothing is recorded.
    std::atomic<std::size_t> count{0};
};

LiveBlocks& live_blocks() {
    // Built in place in static storage and reached through a pointer, so no destructor is ever
    // registered for it and the object itself needs no heap block.
    alignas(LiveBlocks) static unsigned char storage[sizeof(LiveBlocks)];
    static LiveBlocks* blocks = new (storage) LiveBlocks();
    return *blocks;
}

// A block that cannot be recorded for want of memory is let go: the function must not throw, and
// the allocation it serves has already succeeded. Such a block is missing from live_copies, but
// its free is still scanned.
void track(void* block) noexcept {
    if (block == nullptr || paused != 0 || !armed.load(std::memory_order_acquire)) return;
    LiveBlocks& live = live_blocks();
    const std::lock_guard lock(live.mutex);
    try {
        if (live.blocks.insert(block).second) live.count.fetch_add(1, std::memory_order_relaxed);
    } catch (...) {
    }
}

void untrack(void* block) noexcept {
    if (block == nullptr) return;
    LiveBlocks& live = live_blocks();
    if (live.count.load(std::memory_order_relaxed) == 0) return;
    const std::lock_guard lock(live.mutex);
    if (live.blocks.erase(block) != 0) live.count.fetch_sub(1, std::memory_order_relaxed);
}

void forget_live_blocks() noexcept {
    LiveBlocks& live = live_blocks();
    const std::lock_guard lock(live.mutex);
    live.blocks.clear();
    live.count.store(0, std::memory_order_relaxed);
}

// Finds a needle at any offset. One match is enough, so a block that holds several needles, or one
// needle twice, counts as a single hit.
bool holds_needle(const void* block, std::size_t len) noexcept {
    for (std::size_t i = 0; i < needle_count; ++i) {
        const Needle& n = needles[i];
        if (n.len <= len && memmem(block, len, n.bytes.data(), n.len) != nullptr) return true;
    }
    return false;
}

// Called on every block just before it goes back to the heap.
void inspect(void* block) noexcept {
    if (block == nullptr) return;
    if (paused != 0) {
        // Not counted, and wiped: the heap hands the block out again, and a later owner that
        // frees it unwritten must not be charged with what this thread left in it.
        OPENSSL_cleanse(block, malloc_usable_size(block));
        return;
    }
    if (!armed.load(std::memory_order_acquire)) return;
    scanning.fetch_add(1, std::memory_order_acq_rel);
    // The flag is read again once the scan is announced, since a disarm may have come after the
    // first read. The usable size can exceed what was asked for, so bytes in the block's slack are
    // searched as well.
    if (armed.load(std::memory_order_acquire) && holds_needle(block, malloc_usable_size(block))) {
        // The old count is this hit's own slot, so threads that hit at the same time write
        // different stacks.
        const std::size_t index = hit_count.fetch_add(1, std::memory_order_relaxed);
        if (index < kKeptStacks) stack_depths[index] = backtrace(stacks[index].data(), kFrames);
    }
    scanning.fetch_sub(1, std::memory_order_acq_rel);
}

// The order matters: the scan needs the contents before free reuses them, and untracking after the
// free could erase the record of a new owner who was given the same address.
void release(void* block) noexcept {
    inspect(block);
    untrack(block);
    std::free(block);
}

void* tracked(void* block) noexcept {
    track(block);
    return block;
}

void* openssl_malloc(std::size_t n, const char*, int) { return tracked(std::malloc(n)); }

void* openssl_realloc(void* old, std::size_t n, const char*, int) {
    if (old == nullptr) return tracked(std::malloc(n));
    if (n == 0) {
        release(old);
        return nullptr;
    }
    // A move to a new block, so that the old one is seen as it is given back.
    void* fresh = std::malloc(n);
    if (fresh == nullptr) return nullptr;
    // The size first asked for is not known here, so the copy is bounded by the old block's usable
    // size and by the new size. Shrinking a block to 16 bytes copies just 16.
    std::memcpy(fresh, old, std::min(n, malloc_usable_size(old)));
    release(old);
    return tracked(fresh);
}

void openssl_free(void* block, const char*, int) { release(block); }

// Priority 101 runs ahead of constructors with the default priority, which may already use
// OpenSSL. CRYPTO_set_mem_functions refuses once OpenSSL has allocated, and the program stops,
// since its blocks would go unwatched.
__attribute__((constructor(101))) void install() {
    // backtrace loads its unwinder on first use; do that now, not inside a free.
    std::array<void*, 2> warm{};
    (void)backtrace(warm.data(), static_cast<int>(warm.size()));
    if (CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) == 0) {
        std::fputs("freed block probe: OpenSSL allocated before its memory functions were set\n", stderr);
        std::abort();
    }
}

void* allocate(std::size_t n) {
    // A request for zero bytes must still yield a non-null pointer, which malloc(0) does not
    // promise, so one byte is asked for.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return tracked(p);
    throw std::bad_alloc();
}

void* allocate_nothrow(std::size_t n) noexcept { return tracked(std::malloc(n == 0 ? 1 : n)); }

void* allocate_aligned(std::size_t n, std::align_val_t align) {
    const auto a = static_cast<std::size_t>(align);
    // Rounds up to a multiple of the alignment, as aligned_alloc expects: 20 bytes at alignment 16
    // become (20 + 15) / 16 * 16 = 32, and 0 bytes at 64 become 64.
    const std::size_t rounded = (std::max<std::size_t>(n, 1) + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, rounded)) return tracked(p);
    throw std::bad_alloc();
}

}  // namespace

void arm(std::initializer_list<std::span<const std::uint8_t>> list) {
    // Comes first so that no scan reads the needles while they are rewritten. It also means that a
    // refused list throws with the probe disarmed.
    disarm();
    if (list.size() > kMaxNeedles) throw std::length_error("too many needles");
    needle_count = 0;
    for (const auto& n : list) {
        if (n.size() < 8 || n.size() > kMaxNeedleBytes) throw std::length_error("needle length");
        std::memcpy(needles[needle_count].bytes.data(), n.data(), n.size());
        needles[needle_count].len = n.size();
        ++needle_count;
    }
    hit_count.store(0);
    forget_live_blocks();
    armed.store(true, std::memory_order_release);
}

void arm_number(std::span<const std::uint8_t> big_endian) {
    std::array<std::uint8_t, kMaxNeedleBytes> reversed{};
    if (big_endian.size() > reversed.size()) throw std::length_error("needle length");
    std::reverse_copy(big_endian.begin(), big_endian.end(), reversed.begin());
    arm({big_endian, std::span<const std::uint8_t>(reversed.data(), big_endian.size())});
}

// The hit count and the stacks are kept, so both can still be read afterwards; the next arm resets
// the count.
void disarm() {
    armed.store(false, std::memory_order_release);
    while (scanning.load(std::memory_order_acquire) != 0) {
    }
    for (std::size_t i = 0; i < needle_count; ++i) OPENSSL_cleanse(needles[i].bytes.data(), needles[i].len);
    needle_count = 0;
    forget_live_blocks();
}

std::size_t hits() { return hit_count.load(); }

bool seen_when_left_behind(std::span<const std::uint8_t> secret) {
    const std::size_t before = hit_count.load();
    // Taken straight from malloc and returned through release, the path operator delete uses. The
    // answer is false while the probe is disarmed or the calling thread is paused.
    if (void* copy = std::malloc(std::max<std::size_t>(secret.size(), 1))) {
        std::memcpy(copy, secret.data(), secret.size());
        release(copy);
    }
    // Not the case's own: its count and the stacks it kept stay as they were.
    return hit_count.exchange(before) > before;
}

std::size_t live_copies(std::span<const std::uint8_t> needle) {
    LiveBlocks& live = live_blocks();
    // A block is given back only once it is out of the set, so none goes while it is read.
    const std::lock_guard lock(live.mutex);
    // Counts blocks, not occurrences: two copies within one block add one.
    std::size_t copies = 0;
    for (void* block : live.blocks) {
        if (memmem(block, malloc_usable_size(block), needle.data(), needle.size()) != nullptr) ++copies;
    }
    return copies;
}

std::string hit_stacks() {
    const Pause pause;
    std::string out;
    const std::size_t kept = std::min(hits(), kKeptStacks);
    for (std::size_t i = 0; i < kept; ++i) {
        out += "freed copy " + std::to_string(i + 1) + ":\n";
        // Returns one malloc block holding the array and its strings, so a single free is enough.
        // On null just the heading is printed.
        char** names = backtrace_symbols(stacks[i].data(), stack_depths[i]);
        for (int f = 0; names != nullptr && f < stack_depths[i]; ++f) out += std::string("  ") + names[f] + "\n";
        std::free(names);
    }
    return out;
}

Pause::Pause() { ++paused; }
Pause::~Pause() { --paused; }

}  // namespace velmora::test::probe

// The whole program's heap goes through the probe.
void* operator new(std::size_t n) { return velmora::test::probe::allocate(n); }
void* operator new[](std::size_t n) { return velmora::test::probe::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return velmora::test::probe::allocate_nothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return velmora::test::probe::allocate_nothrow(n); }
void* operator new(std::size_t n, std::align_val_t a) { return velmora::test::probe::allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return velmora::test::probe::allocate_aligned(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    // The aligned path reports failure by throwing, which must not leave this noexcept form, so it
    // becomes null.
    try {
        return velmora::test::probe::allocate_aligned(n, a);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept {
    return operator new(n, a, t);
}
// Every form of delete ends in release, whatever size or alignment it is told: the blocks come
// from malloc or aligned_alloc, and free takes both.
void operator delete(void* p) noexcept { velmora::test::probe::release(p); }
void operator delete[](void* p) noexcept { velmora::test::probe::release(p); }
void operator delete(void* p, std::size_t) noexcept { velmora::test::probe::release(p); }
void operator delete[](void* p, std::size_t) noexcept { velmora::test::probe::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { velmora::test::probe::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { velmora::test::probe::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { velmora::test::probe::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { velmora::test::probe::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { velmora::test::probe::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { velmora::test::probe::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { velmora::test::probe::release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    velmora::test::probe::release(p);
}
