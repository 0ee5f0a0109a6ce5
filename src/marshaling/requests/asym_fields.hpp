#pragma once
// Pieces the asymmetric-key request builders (RSA, ECDSA, EdDSA, ML-DSA, EC point
// multiplication) share: their return codes, the class-4 descriptor, padding and the
// big-endian key handle input.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "marshaling/byte_order.hpp"
#include "marshaling/request_descriptor.hpp"
#include "marshaling/requests/request_sizes.hpp"
#include "marshaling/return_codes.hpp"

namespace velmora::marshaling::asym {

using ByteView = std::span<const std::uint8_t>;
// An argument that may be missing (a null address in the request library's terms).
using OptBytes = std::optional<ByteView>;
// A place where the caller expects an output; never read while building.
using OptOutput = std::optional<std::span<std::uint8_t>>;

// Return codes of these builders beyond the framing layer's own.
inline constexpr ReturnCode kRcInvalidParameter = 0x40000206;
inline constexpr ReturnCode kRcDataLengthRange = 0x40000180;
inline constexpr ReturnCode kRcBlockModeInvalid = 0x40000185;
inline constexpr ReturnCode kRcInvalidHashLength = 0x40000188;
inline constexpr ReturnCode kRcSignatureTooLong = 0x44400085;

inline constexpr std::uint32_t kCallModeWithCompanion = 1;

// Call mode 1 needs the caller's companion; only whether one is given is checked (this
// system always builds in mode 0).
[[nodiscard]] constexpr bool companion_missing(std::uint32_t call_mode, bool has_companion) noexcept {
    return call_mode == kCallModeWithCompanion && !has_companion;
}

using detail::pad8;

// The value whose little-endian bytes are `v` in big-endian order (fixed-part fields
// the library stores byte-swapped).
[[nodiscard]] constexpr std::uint16_t swapped16(std::uint16_t v) noexcept {
    return static_cast<std::uint16_t>((v << 8) | (v >> 8));
}

[[nodiscard]] inline std::array<std::uint8_t, 8> be64(std::uint64_t v) noexcept {
    std::array<std::uint8_t, 8> out{};
    put_be<std::uint64_t>(out, 0, v);
    return out;
}

// A cryptographic descriptor: class 4, time-out 10, masked session, key handle in param_e.
[[nodiscard]] inline RequestDescriptor crypto_descriptor(std::uint16_t opcode, std::uint32_t session_handle,
                                                         std::uint64_t key_handle) {
    RequestDescriptor d;
    d.opcode = opcode;
    d.cls = kClassCrypto;
    d.timeout = kTimeoutCrypto;
    d.session = session_handle & kSessionHandleMask;
    d.param_e = key_handle;
    return d;
}

// One input slot of `len` bytes taken from `bytes` (the assembler refuses a slot whose
// bytes are shorter than its length).
inline bool add_input(RequestDescriptor& d, ByteView bytes, std::uint64_t len, std::uint64_t word) {
    if (d.in_count >= kMaxBuffers) return false;
    d.in_bufs[d.in_count] = bytes;
    d.in_lens[d.in_count] = static_cast<std::uint32_t>(len);
    d.in_words[d.in_count] = static_cast<std::uint32_t>(word);
    ++d.in_count;
    return true;
}

inline bool add_output(RequestDescriptor& d, OptOutput where, std::uint64_t len, std::uint64_t word) {
    if (d.out_count >= kMaxBuffers) return false;
    if (where) d.out_bufs[d.out_count] = *where;
    d.out_lens[d.out_count] = static_cast<std::uint32_t>(len);
    d.out_words[d.out_count] = static_cast<std::uint32_t>(word);
    ++d.out_count;
    return true;
}

using detail::input_sum;

// Digest size of a vendor hash code: 1 and 7 -> 16, 2 -> 20, 3 and 8 -> 32, 4 and 9 -> 48,
// 5 and 10 -> 64, 6 and 11 -> 28; 0 for any other code.
[[nodiscard]] constexpr std::uint32_t digest_length_of(std::uint32_t hash_code) noexcept {
    switch (hash_code) {
        case 1:
        case 7: return 16;
        case 2: return 20;
        case 3:
        case 8: return 32;
        case 4:
        case 9: return 48;
        case 5:
        case 10: return 64;
        case 6:
        case 11: return 28;
        default: return 0;
    }
}

}  // namespace velmora::marshaling::asym
