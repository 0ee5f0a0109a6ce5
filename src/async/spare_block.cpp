#include "async/spare_block.hpp"

#include <cstdlib>
#include <new>
#include <utility>

namespace velmora::async::spare_block_detail {

namespace {

// The blocks one thread keeps: one per size.
struct Pocket {
    static constexpr std::size_t kSizes = 4;
    struct Kept {
        void* block = nullptr;
        std::size_t size = 0;
        void (*hand_on)(void*) noexcept = nullptr;  // to the slot of the type that freed it
    };
    Kept kept[kSizes];
};

// On the heap and in this file alone, so that the library's thread-local block stays small
// (see random.cpp). Its end hands the thread's blocks on; a block freed later on that
// thread goes to its slot or the heap at once.
struct PocketHolder {
    Pocket* pocket = nullptr;
    bool ended = false;
    ~PocketHolder() {
        ended = true;
        Pocket* p = std::exchange(pocket, nullptr);
        if (p == nullptr) return;
        for (auto& k : p->kept) {
            if (k.block != nullptr) k.hand_on(k.block);
        }
        p->~Pocket();
        std::free(p);
    }
};
thread_local PocketHolder t_pocket;

}  // namespace

void* take_kept(std::size_t size) noexcept {
    Pocket* p = t_pocket.pocket;
    if (p == nullptr) return nullptr;
    for (auto& k : p->kept) {
        if (k.block != nullptr && k.size == size) return std::exchange(k.block, nullptr);
    }
    return nullptr;
}

bool keep(void* block, std::size_t size, void (*hand_on)(void*) noexcept) noexcept {
    PocketHolder& holder = t_pocket;
    if (holder.ended) return false;
    if (holder.pocket == nullptr) {
        void* raw = std::malloc(sizeof(Pocket));
        if (raw == nullptr) return false;
        holder.pocket = ::new (raw) Pocket;
    }
    Pocket::Kept* room = nullptr;
    for (auto& k : holder.pocket->kept) {
        if (k.block == nullptr) {
            if (room == nullptr) room = &k;
        } else if (k.size == size) {
            return false;
        }
    }
    if (room == nullptr) return false;
    *room = {block, size, hand_on};
    return true;
}

}  // namespace velmora::async::spare_block_detail
