#pragma once
// The operating-system facts written to osInfo.txt.

#include <optional>
#include <string>
#include <string_view>

#include "diagpack/settings.hpp"
#include "diagpack/step_error.hpp"

namespace velmora::diagpack {

// Value of `key` in os-release text (KEY=value lines, shell-style quoting), if present.
[[nodiscard]] std::optional<std::string> os_release_value(std::string_view text,
                                                          std::string_view key);

// "Platform: linux-<release>\nVersion: <PRETTY_NAME>\n".
[[nodiscard]] StepResult<std::string> os_info_text(const CollectorSettings& settings);

}  // namespace velmora::diagpack
