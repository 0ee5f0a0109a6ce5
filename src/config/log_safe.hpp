#pragma once
// Text from outside (names, paths, values read from files or the environment) made
// safe for one log line: control characters are escaped (\n, \r, \t, \u{7f}, ...), so
// such text can never start a line of its own or fake one.

#include <string>
#include <string_view>

namespace velmora::config {

[[nodiscard]] std::string log_safe(std::string_view text);

}  // namespace velmora::config
