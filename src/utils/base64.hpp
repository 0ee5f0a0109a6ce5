#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::utils {

// Standard alphabet, padded to four.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> in);

// Canonical base64 only: padded to four, no stray bits after the last byte. A failure says
// which symbol or which rule.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view in);

}  // namespace velmora::utils
