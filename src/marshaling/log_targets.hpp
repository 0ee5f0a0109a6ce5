#pragma once
// Log targets of the framing layer.

namespace velmora::marshaling {

inline constexpr const char* kLogCommon = "velmora_marshaling::common";
inline constexpr const char* kLogHeader = "velmora_marshaling::packet_header";
inline constexpr const char* kLogBinding = "velmora_marshaling::binding";

}  // namespace velmora::marshaling
