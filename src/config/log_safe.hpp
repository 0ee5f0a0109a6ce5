#pragma once
// Text from outside (names, paths, values read from files or the environment) made
// safe for one log line: control characters, the C1 controls and the line and paragraph
// separators are escaped (\n, \r, \t, \u{7f}, \u{85}, \u{2028}, ...), the backslash as \\ so
// that no text reads as another's escape, and a byte that is no UTF-8 character as
// \x{ff}; such text can never start a line of its own or fake one.

#include <string>
#include <string_view>

namespace velmora::config {

[[nodiscard]] std::string log_safe(std::string_view text);

}  // namespace velmora::config
