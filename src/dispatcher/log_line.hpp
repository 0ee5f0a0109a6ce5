#pragma once
// A line that a state machine of this layer hands to its task to log: the machines decide
// what is logged, the tasks write it.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "platform/log.hpp"

namespace velmora::dispatcher {

// A line's text: a literal, kept as it is, or a text made for the line. The reader hands
// a literal line on with every packet, written or not at the level in force: it must cost
// no heap block.
class LogText {
public:
    LogText() noexcept = default;
    // Only a constant text, such as a literal, outlives the line without a copy.
    consteval LogText(const char* literal) noexcept : literal_(literal) {}  // NOLINT(google-explicit-constructor)
    LogText(std::string text) noexcept : owned_(std::move(text)) {}         // NOLINT(google-explicit-constructor)

    [[nodiscard]] std::string_view view() const noexcept {
        return owned_ ? std::string_view(*owned_) : std::string_view(literal_);
    }
    friend bool operator==(const LogText& a, const LogText& b) noexcept { return a.view() == b.view(); }

private:
    const char* literal_ = "";
    std::optional<std::string> owned_;
};

struct LogLine {
    platform::LogLevel level = platform::LogLevel::info;
    std::string_view target;
    LogText text;

    friend bool operator==(const LogLine&, const LogLine&) = default;
};

// The lines of one action; one fits without a heap block.
using LogLines = boost::container::small_vector<LogLine, 1>;

// Writes the lines in order, each under its own target.
template <class Lines>
void write_lines(const Lines& lines) {
    for (const LogLine& line : lines) {
        if (platform::log_enabled(line.level)) platform::log_message(line.level, line.target, line.text.view());
    }
}
inline void write_lines(std::initializer_list<LogLine> lines) { write_lines<std::initializer_list<LogLine>>(lines); }

}  // namespace velmora::dispatcher
