#pragma once
// The log lines a machine's actions handed to their task, collected in order.

#include <algorithm>
#include <string_view>
#include <vector>

#include "dispatcher/log_line.hpp"

namespace velmora::dispatcher::testing {

struct WrittenLines {
    std::vector<LogLine> lines;

    void add(const LogLines& more) { lines.insert(lines.end(), more.begin(), more.end()); }
    // A line at `level` whose text contains `fragment`.
    [[nodiscard]] bool contains(platform::LogLevel level, std::string_view fragment) const {
        return std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) {
            return l.level == level && l.text.view().find(fragment) != std::string_view::npos;
        });
    }
};

}  // namespace velmora::dispatcher::testing
