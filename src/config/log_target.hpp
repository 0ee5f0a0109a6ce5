#pragma once
// How components emit log records. A record's target (printed in its log line) is
// the name of the spdlog logger that emits it: take the logger for a target from
// `target_logger` and log through it. Every such logger shares the process's one
// sink, installed by velmora::common::install_log_sink.

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace velmora::config {

// The logger whose records carry `target`; created on first use with the sinks and
// level of the default logger.
[[nodiscard]] std::shared_ptr<spdlog::logger> target_logger(std::string_view target);

// Text from outside (names, paths, values read from files or the environment) made
// safe for one log line: control characters are escaped (\n, \r, \t, \u{7f}, ...), so
// such text can never start a line of its own or fake one.
[[nodiscard]] std::string log_safe(std::string_view text);

}  // namespace velmora::config
