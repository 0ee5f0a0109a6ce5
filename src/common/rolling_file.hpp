#pragma once
// A log file that rolls over by UTC period: one file named exactly as its prefix
// (never), "<prefix>.YYYY-MM-DD" (daily) or "<prefix>.YYYY-MM-DD-HH" (hourly). Files
// are opened for appending and never deleted.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "config/log_details.hpp"

namespace velmora::common {

using LogClock = std::function<std::chrono::system_clock::time_point()>;

// Where log lines go: standard error or a rolling file.
class LogOutput {
public:
    virtual ~LogOutput() = default;
    // Writes the whole line; the error text on failure.
    [[nodiscard]] virtual std::expected<void, std::string> write(std::string_view line) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> flush() = 0;
};

class StderrOutput final : public LogOutput {
public:
    [[nodiscard]] std::expected<void, std::string> write(std::string_view line) override;
    [[nodiscard]] std::expected<void, std::string> flush() override;
};

// The name of the file that holds the period containing `t`.
[[nodiscard]] std::string rolling_file_name(std::string_view prefix, config::LogInterval interval,
                                            std::chrono::system_clock::time_point t);

class RollingFileWriter final : public LogOutput {
public:
    // Opens the current period's file, creating the directory with its parents when
    // the first attempt fails. The error is "failed to create log directory" or
    // "failed to create initial log file" with the system's reason.
    [[nodiscard]] static std::expected<RollingFileWriter, std::string> create(std::filesystem::path directory, std::string prefix,
                                                                              config::LogInterval interval, LogClock clock);

    RollingFileWriter(RollingFileWriter&& o) noexcept;
    RollingFileWriter& operator=(RollingFileWriter&&) = delete;
    RollingFileWriter(const RollingFileWriter&) = delete;
    ~RollingFileWriter() override;

    // Rolls over first when the current period has ended.
    [[nodiscard]] std::expected<void, std::string> write(std::string_view line) override;
    [[nodiscard]] std::expected<void, std::string> flush() override;

    [[nodiscard]] const std::filesystem::path& current_path() const noexcept { return current_; }

private:
    RollingFileWriter(std::filesystem::path directory, std::string prefix, config::LogInterval interval, LogClock clock)
        : directory_(std::move(directory)), prefix_(std::move(prefix)), interval_(interval), clock_(std::move(clock)) {}

    std::expected<int, std::string> open_for(std::chrono::system_clock::time_point t, std::filesystem::path& path) const;

    std::filesystem::path directory_;
    std::string prefix_;
    config::LogInterval interval_;
    LogClock clock_;
    int fd_ = -1;
    std::filesystem::path current_;
    std::chrono::system_clock::time_point next_rollover_ = std::chrono::system_clock::time_point::max();
};

}  // namespace velmora::common
