#pragma once
// Request builders of two small object commands: tombstone object (mark a persistent
// key deleted on one HSM) and generate random (random bytes from the HSM). Each takes
// its command's argument record and returns its BuildResult.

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
struct TombstoneObjectArgs {
    std::uint32_t session_handle = 0;
    std::uint64_t key_handle = 0;
};
[[nodiscard]] BuildResult build_tombstone_object_request(const TombstoneObjectArgs& args, AssembledRequest& result);

// Generate random (0x05, class 2): no input, one output of `length` bytes, param_b the length.
struct GenerateRandomArgs {
    std::uint32_t session_handle = 0;
    std::span<std::uint8_t> output{};  // where the caller takes the random bytes
    std::uint32_t length = 0;
};
[[nodiscard]] BuildResult build_generate_random_request(const GenerateRandomArgs& args, AssembledRequest& result);

}  // namespace velmora::marshaling
