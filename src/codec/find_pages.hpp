#pragma once
// The number of keys a search answer says it holds. The page parsers drop it; a search
// that must not return a cut list reads it itself and compares.

#include <cstdint>
#include <optional>

#include "marshaling/packet.hpp"

namespace velmora::codec {

// The count after the answer's response header; nothing when the answer is too short.
[[nodiscard]] std::optional<std::uint32_t> find_answer_reported_count(const marshaling::HsmResponse& response) noexcept;

}  // namespace velmora::codec
