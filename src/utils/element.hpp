#pragma once
// Fixed-layout records read from the start of response payloads.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <new>
#include <span>
#include <type_traits>

#include "platform/log.hpp"
#include "utils/conversion.hpp"

namespace velmora::utils {

inline constexpr const char* kElementLogTarget = "velmora_utils::element";

namespace detail {
inline std::expected<void, ConversionError> check_element_bytes(std::span<const std::uint8_t> bytes, std::size_t size) {
    platform::log(platform::LogLevel::trace, kElementLogTarget, "Byte slice length: {}, expect element size {}",
                  bytes.size(), size);
    if (bytes.empty()) return std::unexpected(ConversionError::empty_slice());
    if (bytes.size() != size) return std::unexpected(ConversionError::invalid_length_of_slice(size, bytes.size()));
    return {};
}
}  // namespace detail

// A view of the record T filling exactly `bytes`, in place. EmptySlice for no bytes,
// InvalidLengthOfSlice for any other length than sizeof(T), BadAlignment when the bytes do
// not start on a multiple of alignof(T).
template <class T>
    requires std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>
[[nodiscard]] std::expected<const T*, ConversionError> element_from_bytes(std::span<const std::uint8_t> bytes) {
    if (auto ok = detail::check_element_bytes(bytes, sizeof(T)); !ok) return std::unexpected(std::move(ok.error()));
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) != 0) {
        return std::unexpected(ConversionError::bad_alignment(alignof(T)));
    }
    return std::launder(reinterpret_cast<const T*>(bytes.data()));
}

// The same checks without the alignment one; the record is copied out.
template <class T>
    requires std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>
[[nodiscard]] std::expected<T, ConversionError> element_copy_from_bytes(std::span<const std::uint8_t> bytes) {
    if (auto ok = detail::check_element_bytes(bytes, sizeof(T)); !ok) return std::unexpected(std::move(ok.error()));
    T value;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
}

}  // namespace velmora::utils
