#pragma once
// The memory the exports hand to the caller, which VelmoraKspFreeBuffer releases, and the
// bookkeeping of key enumerations filed under their state's address. Five tables, each
// behind its own mutex; no two are ever held together, nor with a context lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/records/hsm_key.hpp"

namespace velmora::ksp {

class BufferRegistry {
public:
    [[nodiscard]] static BufferRegistry& instance();

    // A zero-filled block from the process heap, not yet registered. Null when memory is out.
    [[nodiscard]] static void* allocate(std::size_t size, std::size_t alignment) noexcept;
    // Releases a block from allocate that was never registered.
    static void release(void* block, std::size_t size, std::size_t alignment) noexcept;

    void register_buffer(void* address, std::size_t size, std::size_t alignment);
    void register_wide_buffer(void* address, std::size_t units);
    // An NCryptKeyName: its first field points at a registered name buffer that goes with it.
    void register_key_name_record(void* address);

    // Releases a handed-out block and everything filed under it. False (nothing touched)
    // when the address was never handed out or was already freed; null is a success.
    bool free_buffer(void* address);
    [[nodiscard]] bool is_handed_out(const void* address) const;

    // Key enumeration states: an 8-byte zero-filled registered block with its remaining keys.
    [[nodiscard]] void* create_enum_state(std::vector<session::HsmKey> keys);
    [[nodiscard]] bool enum_state_exists(const void* state) const;
    // An enumeration belongs to the provider entry that started it; `owner` stands for the
    // entry (its session) and is held weakly, so a later entry never inherits the state.
    void set_enum_state_owner(const void* state, std::weak_ptr<const void> owner);
    [[nodiscard]] bool enum_state_owned_by(const void* state, const std::shared_ptr<const void>& owner) const;
    [[nodiscard]] std::optional<session::HsmKey> take_last_enum_key(const void* state);
    [[nodiscard]] bool enum_name_seen(const void* state, std::string_view name) const;
    void mark_enum_name_seen(const void* state, std::string_view name);
    void set_enum_key_file_names(const void* state, std::map<std::vector<std::uint8_t>, std::string> names);
    [[nodiscard]] std::optional<std::string> enum_key_file_name(const void* state,
                                                                const std::vector<std::uint8_t>& reference) const;

private:
    BufferRegistry() = default;
    struct Impl;
    [[nodiscard]] Impl& impl() const;
};

}  // namespace velmora::ksp
