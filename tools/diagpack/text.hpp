#pragma once
// Text helpers for names and values read from the system.

#include <string>
#include <string_view>

namespace velmora::diagpack {

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view text);

// `s` without leading and trailing spaces, tabs and carriage returns.
[[nodiscard]] std::string_view trim(std::string_view s) noexcept;

}  // namespace velmora::diagpack
