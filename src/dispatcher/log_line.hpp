#pragma once
// A line that a state machine of this layer hands to its task to log: the machines decide
// what is logged, the tasks write it.

#include <cstddef>
#include <initializer_list>
#include <iterator>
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

// The lines of one action; one fits without a heap block. Actions move several times per
// packet and most carry no line: moving an empty list costs a test, and a single line is
// moved into place rather than through the general range assignment.
class LogLines {
public:
    LogLines() noexcept = default;
    LogLines(const LogLines&) = default;
    LogLines& operator=(const LogLines&) = default;
    // The test of an empty list stays at the call: the list is moved with every action.
    LogLines(LogLines&& other) noexcept {
        if (!other.lines_.empty()) take(other);
    }
    LogLines& operator=(LogLines&& other) noexcept {
        if (this != &other && !(lines_.empty() && other.lines_.empty())) {
            lines_.clear();
            take(other);
        }
        return *this;
    }
    ~LogLines() = default;

    void push_back(LogLine line) { lines_.push_back(std::move(line)); }
    void clear() noexcept { lines_.clear(); }
    [[nodiscard]] bool empty() const noexcept { return lines_.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return lines_.size(); }
    [[nodiscard]] const LogLine& operator[](std::size_t i) const noexcept { return lines_[i]; }
    [[nodiscard]] auto begin() const noexcept { return lines_.begin(); }
    [[nodiscard]] auto end() const noexcept { return lines_.end(); }

    friend bool operator==(const LogLines& a, const LogLines& b) { return a.lines_ == b.lines_; }

private:
    // Into an empty list; `other` is left empty.
    [[gnu::noinline]] void take(LogLines& other) noexcept {
        if (other.lines_.empty()) return;
        if (other.lines_.size() == 1) {
            lines_.push_back(std::move(other.lines_.front()));
        } else {
            lines_ = std::move(other.lines_);
        }
        other.lines_.clear();
    }

    boost::container::small_vector<LogLine, 1> lines_;
};

namespace detail {
template <class Lines>
void write_each(const Lines& lines) {
    for (const LogLine& line : lines) {
        if (platform::log_enabled(line.level)) platform::log_message(line.level, line.target, line.text.view());
    }
}
}  // namespace detail

// Writes the lines in order, each under its own target. Most actions carry none: that
// test stays at the call.
template <class Lines>
inline void write_lines(const Lines& lines) {
    if (!std::empty(lines)) detail::write_each(lines);
}
inline void write_lines(std::initializer_list<LogLine> lines) { write_lines<std::initializer_list<LogLine>>(lines); }

}  // namespace velmora::dispatcher
