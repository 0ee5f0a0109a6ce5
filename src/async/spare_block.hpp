#pragma once
// An allocator that keeps one freed block of its type for the next allocation. For the
// small states made and dropped once or more per call (a caller's loop queue, a task's
// state): the block of the last one freed waits in one slot, which any thread fills and
// takes, instead of going back to the heap and being taken from it again. Their last
// count is often let go of on another thread than the one that makes the next.

#include <atomic>
#include <cstddef>
#include <memory>

namespace velmora::async {

template <class T>
struct SpareBlockAllocator {
    using value_type = T;
    SpareBlockAllocator() noexcept = default;
    template <class U>
    SpareBlockAllocator(const SpareBlockAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

    T* allocate(std::size_t n) {
        if (n == 1) {
            if (void* kept = spare.exchange(nullptr, std::memory_order_acquire)) return static_cast<T*>(kept);
        }
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        void* empty = nullptr;
        if (n == 1 && spare.load(std::memory_order_relaxed) == nullptr &&
            spare.compare_exchange_strong(empty, p, std::memory_order_release, std::memory_order_relaxed)) {
            return;
        }
        std::allocator<T>().deallocate(p, n);
    }
    friend bool operator==(const SpareBlockAllocator&, const SpareBlockAllocator&) noexcept { return true; }

    static inline std::atomic<void*> spare{nullptr};
};

}  // namespace velmora::async
