#pragma once
// Heap blocks this process takes, for the benchmarks linked with allocation_count.cpp, which
// counts every call of the C allocator (operator new, OpenSSL and Asio's frames end there).
// Counted in stripes, one per thread modulo their number, so that many callers do not all
// write one cache line.

#include <atomic>
#include <cstdint>

namespace velmora::bench {

namespace allocation_count_detail {

inline constexpr unsigned kStripes = 64;

struct alignas(64) Stripe {
    std::atomic<std::uint64_t> n{0};
};

inline Stripe stripes[kStripes];
inline std::atomic<unsigned> next_stripe{0};

inline unsigned stripe() noexcept {
    // Constant-initialised: the allocator may run before this thread's dynamic set-up.
    thread_local unsigned mine = kStripes;
    if (mine == kStripes) mine = next_stripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return mine;
}

}  // namespace allocation_count_detail

struct AllocationCount {
    static void note() noexcept {
        using namespace allocation_count_detail;
        stripes[stripe()].n.fetch_add(1, std::memory_order_relaxed);
    }

    [[nodiscard]] static std::uint64_t total() noexcept {
        std::uint64_t sum = 0;
        for (const auto& s : allocation_count_detail::stripes) sum += s.n.load(std::memory_order_relaxed);
        return sum;
    }
};

}  // namespace velmora::bench
