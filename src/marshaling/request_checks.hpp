#pragma once
// Argument checks and fixed tables the request builders use before they lay out a command.

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "marshaling/return_codes.hpp"

namespace velmora::marshaling {

// Digest size in bytes of hash types 7..11 (SHA-1, -224, -256, -384, -512); 0 otherwise.
[[nodiscard]] std::uint32_t hash_type_digest_size(std::uint32_t hash_type) noexcept;
[[nodiscard]] bool is_hash_type(std::uint32_t hash_type) noexcept;
// False for 1..6, true otherwise.
[[nodiscard]] bool is_not_low_type(std::uint32_t type) noexcept;
// 0, 16, 20, 28, 32, 48, 64.
[[nodiscard]] bool digest_length_is_valid(std::uint16_t len) noexcept;
// 0 when `len` is the ML-KEM encapsulation-key size of parameter set 1, 3 or 5; else 129.
[[nodiscard]] ReturnCode mlkem_public_key_length_check(std::uint32_t param_set, std::uint32_t len) noexcept;
// Public, private and secret key, and 0xFFFFFFFF (any class).
[[nodiscard]] bool is_key_class(std::uint32_t cls) noexcept;
[[nodiscard]] bool is_supported_key_type(std::uint32_t key_type) noexcept;
// Clears the top two bits of every handle in place.
void mask_handles(std::span<std::uint32_t> handles) noexcept;
// A key-creating command whose cluster operation did not complete (0x30000081).
[[nodiscard]] bool is_incomplete_key_creation(std::uint16_t opcode, std::uint32_t code) noexcept;
// Checks the 16-byte key-hash argument: kind (u8), hash type (u8), 6 bytes, length (u64, host order).
[[nodiscard]] bool key_hash_argument_is_valid(std::span<const std::uint8_t, 16> arg) noexcept;

// Records that carry only bits 0-26 of an object handle.
inline constexpr std::uint64_t kHandle27Mask = 0x07FF'FFFF;
// The handle for such a record; a handle with higher bits set would name another
// object once cut, so it is refused (0x4000021C) before anything is sent.
[[nodiscard]] std::expected<std::uint64_t, ReturnCode> handle_for_27_bit_record(std::uint64_t handle) noexcept;

}  // namespace velmora::marshaling
