#pragma once
// Return codes of the request library used by this layer. They share the number
// space of the HSM's own codes, which is why they stay plain 32-bit values.

#include <cstdint>

namespace velmora::marshaling {

using ReturnCode = std::uint32_t;

namespace rc {
inline constexpr ReturnCode kSuccess = 0;
inline constexpr ReturnCode kInvalidInputData = 0x81;       // 129, also the HSM's own
inline constexpr ReturnCode kResponseBufferTooSmall = 183;  // HSM
inline constexpr ReturnCode kInvalidMode = 0x40000048;
inline constexpr ReturnCode kOutOfMemory = 0x4000004A;
inline constexpr ReturnCode kInvalidMessage = 0x4000004B;
inline constexpr ReturnCode kMessageTooLong = 0x40000117;
inline constexpr ReturnCode kInvalidArguments = 0x4000021C;
inline constexpr ReturnCode kInputTooLong = 0x40000232;
inline constexpr ReturnCode kInvalidValue = 0x44400084;
inline constexpr ReturnCode kClusterOperationIncomplete = 0x30000081;
}  // namespace rc

}  // namespace velmora::marshaling
