#pragma once
// Time since the system booted, suspended periods included.

#include <cstdint>

namespace velmora::platform {

// Whole milliseconds since boot; 0 if the clock cannot be read.
[[nodiscard]] std::uint64_t milliseconds_since_boot() noexcept;

}  // namespace velmora::platform
