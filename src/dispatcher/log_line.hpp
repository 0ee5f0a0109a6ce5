#pragma once
// A line that a state machine of this layer hands to its task to log: the machines decide
// what is logged, the tasks write it.

#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace velmora::dispatcher {

struct LogLine {
    platform::LogLevel level = platform::LogLevel::info;
    std::string_view target;
    std::string text;

    friend bool operator==(const LogLine&, const LogLine&) = default;
};

// Writes the lines in order, each under its own target.
inline void write_lines(const std::vector<LogLine>& lines) {
    for (const auto& line : lines) {
        if (platform::log_enabled(line.level)) platform::log_message(line.level, line.target, line.text);
    }
}

}  // namespace velmora::dispatcher
