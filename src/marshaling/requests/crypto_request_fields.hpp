#pragma once
// Pieces the cryptographic request builders share: the class-4 descriptor, the key
// handle input, padding to 8 bytes and the call-mode check.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "marshaling/byte_order.hpp"
#include "marshaling/request_descriptor.hpp"
#include "marshaling/requests/request_sizes.hpp"
#include "marshaling/return_codes.hpp"

namespace velmora::marshaling {

// Longest data a cipher request carries.
inline constexpr std::uint32_t kMaxCipherData = 0x7FF0;

namespace rc {
inline constexpr ReturnCode kBadArgument = 0x40000206;
inline constexpr ReturnCode kDataLengthInvalid = 0x40000180;
inline constexpr ReturnCode kDataTooLong = 0x40000188;
inline constexpr ReturnCode kMacDataTooLong = 0x4000020F;
inline constexpr ReturnCode kHostMemory = 0x40000203;
inline constexpr ReturnCode kBlockAllocation = 0x40000101;
inline constexpr ReturnCode kAttributeFetchUnavailable = 0x4000008C;
}  // namespace rc

namespace crypto_fields {

using ByteView = std::span<const std::uint8_t>;
using OptBytes = std::optional<ByteView>;

using detail::pad8;

// Call mode 1 needs the caller's companion; only whether one is given is checked (this
// system always builds in mode 0).
[[nodiscard]] constexpr bool call_mode_ok(std::uint32_t call_mode, bool has_companion) noexcept {
    return call_mode != 1 || has_companion;
}

// A cryptographic descriptor: class 4, time-out 10, masked session, key handle in param_e.
[[nodiscard]] inline RequestDescriptor crypto_descriptor(std::uint16_t opcode, std::uint32_t session_handle,
                                                         std::uint64_t key_handle, std::uint32_t call_mode) {
    RequestDescriptor d;
    d.opcode = opcode;
    d.cls = kClassCrypto;
    d.timeout = kTimeoutCrypto;
    d.session = session_handle & kSessionHandleMask;
    d.param_e = key_handle;
    d.call_mode = call_mode;
    return d;
}

// The key handle as the 8-byte big-endian input every cryptographic command carries.
[[nodiscard]] inline std::array<std::uint8_t, 8> key_handle_bytes(std::uint64_t key_handle) noexcept {
    std::array<std::uint8_t, 8> b{};
    put_be<std::uint64_t>(b, 0, key_handle);
    return b;
}

// An input slot of `len` bytes taken from `bytes` when present; a missing address with a
// non-zero length is left for the assembler to refuse.
inline void add_sized_input(RequestDescriptor& d, OptBytes bytes, std::uint32_t len, std::uint32_t word) {
    d.add_input(bytes ? *bytes : ByteView{}, word);
    d.in_lens[d.in_count - 1U] = len;
}

[[nodiscard]] inline std::uint32_t input_total(const RequestDescriptor& d) noexcept {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < d.in_count; ++i) sum += d.in_lens[i];
    return sum;
}
[[nodiscard]] inline std::uint32_t output_total(const RequestDescriptor& d) noexcept {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < d.out_count; ++i) sum += d.out_lens[i];
    return sum;
}

}  // namespace crypto_fields
}  // namespace velmora::marshaling
