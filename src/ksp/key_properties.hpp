#pragma once
// Reading and setting the properties of a key handle: the checks in the exports' order,
// the key record's lock, and for a generated key one attribute read on an HSM.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/error_payload.hpp"
#include "ksp/key_errors.hpp"
#include "ksp/ksp_context.hpp"
#include "platform/cng.hpp"

namespace velmora::ksp {

inline constexpr std::string_view kGetKeyPropertyTarget = "velmora_ksp::velmora_ksp::provider::get_key_property";
inline constexpr std::string_view kSetKeyPropertyTarget = "velmora_ksp::velmora_ksp::provider::set_key_property";

// The property's value. A generated key's properties come from its private half, or
// from its public half when it has none.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, GetKeyPropertyError> get_key_property(
    KspContext& context, std::uint64_t provider, std::uint64_t key, const char16_t* property, platform::DWORD flags,
    bool has_result);

// Changes the templates of a key being created. A generated key has no settable
// property: NTE_NOT_SUPPORTED, as for a name nobody serves.
[[nodiscard]] std::expected<void, SetKeyPropertyError> set_key_property(KspContext& context, std::uint64_t provider,
                                                                      std::uint64_t key, const char16_t* property,
                                                                      const std::uint8_t* input, platform::DWORD size);

// Hands a value to the caller: its size always, its bytes when there is a buffer. A
// buffer too small gets nothing and the size it needs. `empty_is_query` treats a zero
// length like a null buffer.
template <class E>
[[nodiscard]] std::expected<void, E> hand_out(std::span<const std::uint8_t> value, std::uint8_t* output,
                                              platform::DWORD output_size, platform::DWORD* result, bool empty_is_query) {
    const auto size = static_cast<platform::DWORD>(value.size());
    *result = size;
    if (output == nullptr || (empty_is_query && output_size == 0)) return {};
    if (output_size < size) {
        return std::unexpected(E(E::Kind::BufferTooSmall, core::payload(std::uint64_t{output_size}, std::uint64_t{size})));
    }
    std::copy(value.begin(), value.end(), output);
    return {};
}

}  // namespace velmora::ksp
