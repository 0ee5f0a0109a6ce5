/*
 * Allocates the blocks callers receive, remembers their shape by address, and frees a registered
 * block once. A block is made by allocate, filed by one of the register functions and ended by
 * free_buffer, which first clears what other tables hold under that address. A key enumeration is
 * such a block used as an identity: its keys, seen names, name table and owner are filed under its
 * address. Each table is locked on its own and just for the single access, so a sequence of calls
 * is not atomic as a whole.
 */
#include "ksp/buffer_registry.hpp"

#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace velmora::ksp {

struct BufferRegistry::Impl {
    // Kept because the caller gives back a bare address, while the aligned delete needs the
    // alignment used at allocation.
    struct BlockShape {
        std::size_t size;
        std::size_t alignment;
    };
    // Puts each map next to the mutex that guards it; the map may be touched only while that mutex
    // is held.
    template <class Map>
    struct Guarded {
        mutable std::mutex mutex;
        Map map;
    };

    // Decides whether an address may be freed: free_buffer releases a block only after taking its
    // entry out of this map.
    Guarded<std::unordered_map<const void*, BlockShape>> handed_out;
    // Addresses of records whose first field points at a second registered block, to be freed
    // along with them.
    Guarded<std::unordered_set<const void*>> owning_records;
    // An entry marks the address as an enumeration state, even when its vector has run empty.
    Guarded<std::unordered_map<const void*, std::vector<session::HsmKey>>> enum_items;
    // std::less<> lets enum_name_seen search with a string_view without building a string first.
    Guarded<std::unordered_map<const void*, std::set<std::string, std::less<>>>> enum_seen_names;
    Guarded<std::unordered_map<const void*, std::map<std::vector<std::uint8_t>, std::string>>> enum_name_table;
    Guarded<std::unordered_map<const void*, std::weak_ptr<const void>>> enum_owners;
};

BufferRegistry& BufferRegistry::instance() {
    // Never destroyed: blocks handed out may be freed while the process exits.
    static BufferRegistry* registry = new BufferRegistry();
    return *registry;
}

// The tables are created on first use and, like the registry, never destroyed, so they still work
// during process exit.
BufferRegistry::Impl& BufferRegistry::impl() const {
    static Impl* state = new Impl();
    return *state;
}

void* BufferRegistry::allocate(std::size_t size, std::size_t alignment) noexcept {
    // A size of 0 still asks for one byte, so that each live block has an address of its own to
    // serve as map key.
    void* block = ::operator new(size == 0 ? 1 : size, std::align_val_t(alignment), std::nothrow);
    if (block != nullptr) std::memset(block, 0, size);
    return block;
}

// The alignment must be the one given to allocate; the size plays no part in the release.
void BufferRegistry::release(void* block, std::size_t /*size*/, std::size_t alignment) noexcept {
    ::operator delete(block, std::align_val_t(alignment));
}

// An address already present gets its shape overwritten. The alignment recorded here is the one
// free_buffer will delete with.
void BufferRegistry::register_buffer(void* address, std::size_t size, std::size_t alignment) {
    std::lock_guard lock(impl().handed_out.mutex);
    impl().handed_out.map[address] = Impl::BlockShape{size, alignment};
}

// Converts UTF-16 units to bytes: 11 units are filed as 22 bytes. The block must have been
// allocated with alignment 2.
void BufferRegistry::register_wide_buffer(void* address, std::size_t units) { register_buffer(address, units * 2, 2); }

void BufferRegistry::register_key_name_record(void* address) {
    {
        // Marked as owning before it is filed as handed out. In the other order, a free arriving
        // in between would release the record and leave its name buffer behind.
        std::lock_guard lock(impl().owning_records.mutex);
        impl().owning_records.map.insert(address);
    }
    register_buffer(address, 24, 8);
}

// Entries filed under the address are erased before the block returns to the heap. Were it the
// other way round, a new enumeration given the same address could inherit old keys or names, or
// lose its own.
bool BufferRegistry::free_buffer(void* address) {
    if (address == nullptr) return true;
    Impl& s = impl();
    {
        std::vector<session::HsmKey> items;  // released after the mutex
        std::lock_guard lock(s.enum_items.mutex);
        if (auto it = s.enum_items.map.find(address); it != s.enum_items.map.end()) {
            items = std::move(it->second);
            s.enum_items.map.erase(it);
        }
    }
    {
        std::lock_guard lock(s.enum_seen_names.mutex);
        s.enum_seen_names.map.erase(address);
    }
    {
        std::lock_guard lock(s.enum_name_table.mutex);
        s.enum_name_table.map.erase(address);
    }
    {
        std::lock_guard lock(s.enum_owners.mutex);
        s.enum_owners.map.erase(address);
    }
    // The record's name is read under the lock that took the record out: a second free
    // of the same address, once past it, may release the block.
    bool owning = false;
    void* inner = nullptr;
    {
        std::lock_guard lock(s.owning_records.mutex);
        owning = s.owning_records.map.erase(address) > 0;
        if (owning) std::memcpy(&inner, address, sizeof inner);
    }
    // Called after the lock is gone, since the nested call takes the same mutexes and std::mutex
    // cannot be locked twice by one thread. A null name pointer is simply accepted.
    if (owning) (void)free_buffer(inner);
    Impl::BlockShape shape{};
    {
        std::lock_guard lock(s.handed_out.mutex);
        auto it = s.handed_out.map.find(address);
        // A repeated free ends here, as does the loser of two concurrent ones: whoever erased the
        // entry is the one that releases.
        if (it == s.handed_out.map.end()) return false;
        shape = it->second;
        s.handed_out.map.erase(it);
    }
    release(address, shape.size, shape.alignment);
    return true;
}

// True only for the moment of the call; another thread may free the block right after.
bool BufferRegistry::is_handed_out(const void* address) const {
    std::lock_guard lock(impl().handed_out.mutex);
    return impl().handed_out.map.contains(address);
}

// The block's content is not used here; its address is the handle. Being registered like any other
// buffer, it ends through free_buffer, which also drops the remaining keys.
void* BufferRegistry::create_enum_state(std::vector<session::HsmKey> keys) {
    void* state = allocate(8, 8);
    if (state == nullptr) throw std::bad_alloc();
    register_buffer(state, 8, 8);
    std::lock_guard lock(impl().enum_items.mutex);
    impl().enum_items.map[state] = std::move(keys);
    return state;
}

bool BufferRegistry::enum_state_exists(const void* state) const {
    std::lock_guard lock(impl().enum_items.mutex);
    return impl().enum_items.map.contains(state);
}

void BufferRegistry::set_enum_state_owner(const void* state, std::weak_ptr<const void> owner) {
    std::lock_guard lock(impl().enum_owners.mutex);
    impl().enum_owners.map[state] = std::move(owner);
}

bool BufferRegistry::enum_state_owned_by(const void* state, const std::shared_ptr<const void>& owner) const {
    std::lock_guard lock(impl().enum_owners.mutex);
    auto it = impl().enum_owners.map.find(state);
    // Compares control blocks in both directions, which works even after the owner has expired.
    // The weak pointer keeps its control block alive, so a later owner cannot get the same one. A
    // null owner is refused first, because it would equal an empty weak pointer.
    return owner != nullptr && it != impl().enum_owners.map.end() && !it->second.owner_before(owner) &&
           !owner.owner_before(it->second);
}

// Hands keys out from the back: a state made with A, B, C yields C, B, A. An exhausted state and
// an unknown one both give none; enum_state_exists tells them apart.
std::optional<session::HsmKey> BufferRegistry::take_last_enum_key(const void* state) {
    std::lock_guard lock(impl().enum_items.mutex);
    auto it = impl().enum_items.map.find(state);
    if (it == impl().enum_items.map.end() || it->second.empty()) return std::nullopt;
    session::HsmKey last = std::move(it->second.back());
    it->second.pop_back();
    return last;
}

bool BufferRegistry::enum_name_seen(const void* state, std::string_view name) const {
    std::lock_guard lock(impl().enum_seen_names.mutex);
    auto it = impl().enum_seen_names.map.find(state);
    return it != impl().enum_seen_names.map.end() && it->second.contains(name);
}

void BufferRegistry::mark_enum_name_seen(const void* state, std::string_view name) {
    std::lock_guard lock(impl().enum_seen_names.mutex);
    // Creates the set on the first name; marking the same name again changes nothing.
    impl().enum_seen_names.map[state].emplace(name);
}

// Replaces any earlier table of this state as a whole; nothing is merged.
void BufferRegistry::set_enum_key_file_names(const void* state, std::map<std::vector<std::uint8_t>, std::string> names) {
    std::lock_guard lock(impl().enum_name_table.mutex);
    impl().enum_name_table.map[state] = std::move(names);
}

std::optional<std::string> BufferRegistry::enum_key_file_name(const void* state,
                                                              const std::vector<std::uint8_t>& reference) const {
    std::lock_guard lock(impl().enum_name_table.mutex);
    auto it = impl().enum_name_table.map.find(state);
    if (it == impl().enum_name_table.map.end()) return std::nullopt;
    auto found = it->second.find(reference);
    if (found == it->second.end()) return std::nullopt;
    // Returned as a copy, so it stays usable after the lock is released and the state freed.
    return found->second;
}

}  // namespace velmora::ksp
