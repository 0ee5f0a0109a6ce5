#pragma once
// Memory kept for one operation that is made again and again, one at a time, and often
// made on one thread and freed on another. A thread's recycled blocks are shared by all its
// operations and drained by the blocks it makes for other threads, which free them there:
// such an operation would then mostly come from the heap.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace velmora::async {

// Room for one block of at most `Size` bytes, inside its owner: for an owner that outlives
// whatever is made in it.
template <std::size_t Size>
class KeptRoom {
public:
    // The room, or null when it is taken or too small. Whatever takes it sees the last
    // user's block given back in full.
    [[nodiscard]] void* take(std::size_t size) noexcept {
        if (size > sizeof(room_) || taken_.exchange(true, std::memory_order_acquire)) return nullptr;
        return room_;
    }
    [[nodiscard]] bool holds(const void* p) const noexcept { return p == static_cast<const void*>(room_); }
    // After what was made in it is destroyed.
    void give_back() noexcept { taken_.store(false, std::memory_order_release); }

    // As an operation's memory (MemoryAllocator): blocks that do not fit, or come while the
    // room is taken, come from the heap.
    [[nodiscard]] void* allocate(std::size_t size) {
        if (void* p = take(size)) return p;
        return ::operator new(size);
    }
    void deallocate(void* p) noexcept {
        if (holds(p)) {
            give_back();
            return;
        }
        ::operator delete(p);
    }

private:
    alignas(std::max_align_t) unsigned char room_[Size];
    std::atomic<bool> taken_{false};
};

// A kept room on the heap, for operations that may outlive the owner that keeps it (a
// queue destroyed at shutdown frees them after the owner is gone): it lives while its
// owner or a block made in it does. Blocks that do not fit, or come while the room is
// taken, come from the heap.
template <std::size_t Size>
class KeptBlock {
public:
    [[nodiscard]] static KeptBlock* make() { return new KeptBlock; }
    // The owner's hold.
    void drop() noexcept { release(); }

    [[nodiscard]] void* allocate(std::size_t size) {
        if (void* p = room_.take(size)) {
            holds_.fetch_add(1, std::memory_order_relaxed);
            return p;
        }
        return ::operator new(size);
    }
    void deallocate(void* p) noexcept {
        if (room_.holds(p)) {
            room_.give_back();
            release();
            return;
        }
        ::operator delete(p);
    }

private:
    KeptBlock() = default;
    void release() noexcept {
        if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    KeptRoom<Size> room_;
    std::atomic<std::uint32_t> holds_{1};
};

// The owner's hold on a kept block.
template <std::size_t Size>
class KeptMemory {
public:
    KeptMemory() : block_(KeptBlock<Size>::make()) {}
    KeptMemory(const KeptMemory&) = delete;
    KeptMemory& operator=(const KeptMemory&) = delete;
    ~KeptMemory() { block_->drop(); }
    [[nodiscard]] KeptBlock<Size>* get() const noexcept { return block_; }

private:
    KeptBlock<Size>* block_;
};

// An operation's allocator over memory kept for it (a KeptBlock, or a KeptRoom inside an
// owner the operation never outlives: one that holds its owner, as Asio frees an
// operation's memory before the handler it moved out).
template <class T, class Memory>
struct MemoryAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = MemoryAllocator<U, Memory>;
    };
    explicit MemoryAllocator(Memory* m) noexcept : memory(m) {}
    template <class U>
    MemoryAllocator(const MemoryAllocator<U, Memory>& other) noexcept : memory(other.memory) {}  // NOLINT(google-explicit-constructor)
    [[nodiscard]] T* allocate(std::size_t n) {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        return static_cast<T*>(memory->allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { memory->deallocate(p); }
    friend bool operator==(const MemoryAllocator& a, const MemoryAllocator& b) noexcept { return a.memory == b.memory; }
    Memory* memory;
};

template <class T, std::size_t Size>
using KeptAllocator = MemoryAllocator<T, KeptBlock<Size>>;
template <class T, std::size_t Size>
using RoomAllocator = MemoryAllocator<T, KeptRoom<Size>>;

}  // namespace velmora::async
