#pragma once
// Request builders of two small object commands: tombstone object (mark a persistent
// key deleted on one HSM) and generate random (random bytes from the HSM). Each returns
// a return code, 0 on success.

#include <cstddef>
#include <cstdint>
#include <span>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/return_codes.hpp"

namespace velmora::marshaling {

inline constexpr std::uint16_t kOpTombstoneObject = 0x2D;
inline constexpr std::uint16_t kOpGenerateRandom = 0x05;
inline constexpr std::uint16_t kClassRandom = 0x0002;
inline constexpr std::size_t kObjectRecordSize = 32;

// Tombstone object (0x2D, req_type 1): a 32-byte record with the masked session at 12 and
// the key handle at 24. The record keeps only bits 0-26 of a handle, so a handle with
// higher bits set is refused (0x4000021C) rather than cut to another object's handle.
[[nodiscard]] ReturnCode build_tombstone_object_request(std::uint32_t session_handle, std::uint64_t key_handle,
                                                        AssembledRequest& result);

// Generate random (0x05, class 2): no input, one output of `length` bytes, param_b the length.
[[nodiscard]] ReturnCode build_generate_random_request(std::uint32_t session_handle, std::span<std::uint8_t> output,
                                                       std::uint32_t length, AssembledRequest& result);

}  // namespace velmora::marshaling
