#pragma once
// The `logging` section of the configuration: terminal or rolling-file output, the
// lowest level written and the rotation of the log file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/json_document.hpp"

namespace velmora::config {

// Numbers are used in every comparison: higher is more severe.
enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
[[nodiscard]] std::string_view log_level_name(LogLevel level) noexcept;

// Accepts "1".."5" (at most one leading '+', leading zeros allowed: 1 is error, 5 is
// trace) or a level name in any ASCII case.
[[nodiscard]] std::optional<LogLevel> parse_log_level(std::string_view text) noexcept;

enum class LogInterval : std::uint8_t { Never = 0, Hourly = 1, Daily = 2 };

// "never", "hourly" or "daily" in any ASCII case.
[[nodiscard]] std::optional<LogInterval> parse_log_interval(std::string_view text) noexcept;

// Absolute on this platform: the path starts at the root directory.
[[nodiscard]] bool is_absolute_log_path(std::string_view path) noexcept;

struct TermLogDetails {
    LogLevel log_level = LogLevel::Error;
    bool operator==(const TermLogDetails&) const = default;
};

struct FileLogDetails {
    std::string log_file;
    LogLevel log_level = LogLevel::Info;
    LogInterval log_interval = LogInterval::Daily;
    bool operator==(const FileLogDetails&) const = default;
};

using LogDetails = std::variant<TermLogDetails, FileLogDetails>;

// Reads the `logging` value (not null). A rejected level, interval or relative log
// file path also emits its error record (target velmora_config::serde_helpers).
[[nodiscard]] json::Result<LogDetails> read_log_details(const json::Node& node);

}  // namespace velmora::config
