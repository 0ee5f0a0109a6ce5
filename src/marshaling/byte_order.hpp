#pragma once
// Explicit byte-order reads and writes; the wire formats are never taken from memory casts.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace velmora::marshaling {

// On a little-endian host a little-endian field is its bytes as they lie: one copy instead
// of a loop per byte (every header of every exchange is read and written this way).
template <class T>
constexpr void put_le(std::span<std::uint8_t> out, std::size_t off, T v) noexcept {
    static_assert(std::is_unsigned_v<T>);
    if constexpr (std::endian::native == std::endian::little) {
        if (!std::is_constant_evaluated()) {
            std::memcpy(out.data() + off, &v, sizeof(T));
            return;
        }
    }
    for (std::size_t i = 0; i < sizeof(T); ++i) out[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A big-endian field the same way, its bytes swapped in a register: the per-byte loop
// stayed a loop in the optimised build.
template <class T>
constexpr void put_be(std::span<std::uint8_t> out, std::size_t off, T v) noexcept {
    static_assert(std::is_unsigned_v<T>);
    if constexpr (std::endian::native == std::endian::little) {
        if (!std::is_constant_evaluated()) {
            const T swapped = std::byteswap(v);
            std::memcpy(out.data() + off, &swapped, sizeof(T));
            return;
        }
    }
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[off + i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

template <class T>
[[nodiscard]] constexpr T get_le(std::span<const std::uint8_t> in, std::size_t off) noexcept {
    static_assert(std::is_unsigned_v<T>);
    if constexpr (std::endian::native == std::endian::little) {
        if (!std::is_constant_evaluated()) {
            T v;
            std::memcpy(&v, in.data() + off, sizeof(T));
            return v;
        }
    }
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | (static_cast<T>(in[off + i]) << (8 * i)));
    return v;
}

template <class T>
[[nodiscard]] constexpr T get_be(std::span<const std::uint8_t> in, std::size_t off) noexcept {
    static_assert(std::is_unsigned_v<T>);
    if constexpr (std::endian::native == std::endian::little) {
        if (!std::is_constant_evaluated()) {
            T v;
            std::memcpy(&v, in.data() + off, sizeof(T));
            return std::byteswap(v);
        }
    }
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | static_cast<T>(in[off + i]));
    return v;
}

// Appends the big-endian bytes of `v`.
template <class T>
void append_be(std::vector<std::uint8_t>& out, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i))));
}

}  // namespace velmora::marshaling
