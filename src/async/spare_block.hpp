#pragma once
// An allocator that keeps freed blocks of its type for the next allocations. For the small
// states made and dropped once or more per call (a caller's loop queue, a task's state):
// the block of the last one freed waits for the next instead of going back to the heap and
// being taken from it again. Each thread keeps one block of each size first (a few sizes,
// shared by every type of that size), so that callers on many threads do not all take and
// fill one slot; one more block of each type waits in a slot any thread fills and takes, as
// their last count is often let go of on another thread than the one that makes the next.
// What a thread keeps goes to those slots (or the heap) as it ends.

#include <atomic>
#include <cstddef>
#include <memory>

namespace velmora::async {

namespace spare_block_detail {

// The calling thread's block of `size`, or null. Only for types of the default alignment:
// a block of another type of the same size comes from the same plain operator new.
[[nodiscard]] void* take_kept(std::size_t size) noexcept;
// Keeps `block` for the calling thread; false when it keeps one of this size already, has
// no room, or is ending. What a thread keeps goes to `hand_on` as it ends.
[[nodiscard]] bool keep(void* block, std::size_t size, void (*hand_on)(void*) noexcept) noexcept;

}  // namespace spare_block_detail

template <class T>
struct SpareBlockAllocator {
    using value_type = T;
    SpareBlockAllocator() noexcept = default;
    template <class U>
    SpareBlockAllocator(const SpareBlockAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

    T* allocate(std::size_t n) {
        if (n == 1) {
            if constexpr (kPocketed) {
                if (void* mine = spare_block_detail::take_kept(sizeof(T))) return static_cast<T*>(mine);
            }
            if (void* kept = spare.exchange(nullptr, std::memory_order_acquire)) return static_cast<T*>(kept);
        }
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n != 1) {
            std::allocator<T>().deallocate(p, n);
            return;
        }
        if constexpr (kPocketed) {
            if (spare_block_detail::keep(p, sizeof(T), &give_to_slot)) return;
        }
        give_to_slot(p);
    }
    friend bool operator==(const SpareBlockAllocator&, const SpareBlockAllocator&) noexcept { return true; }

    static inline std::atomic<void*> spare{nullptr};

private:
    static constexpr bool kPocketed = alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;

    static void give_to_slot(void* p) noexcept {
        void* empty = nullptr;
        if (spare.load(std::memory_order_relaxed) == nullptr &&
            spare.compare_exchange_strong(empty, p, std::memory_order_release, std::memory_order_relaxed)) {
            return;
        }
        std::allocator<T>().deallocate(static_cast<T*>(p), 1);
    }
};

}  // namespace velmora::async
