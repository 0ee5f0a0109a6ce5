#pragma once
// The process's log sink. Every record (spdlog log message; its logger name is the
// record's target, see platform/log.hpp) is filtered by one process-wide level,
// formatted into one line on the emitting thread and queued on a bounded channel; a
// dedicated log thread writes the lines to standard error or to a rolling file.
//
// Life cycle: install_log_sink once per process (lines only queue), configure_logging
// when the runtime starts (fixes the level once, chooses the output, starts the log
// thread), stop_logging when the last runtime reference goes (the thread writes what
// was queued before the stop and ends; later lines queue again).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>

#include "common/config_file.hpp"
#include "common/rolling_file.hpp"
#include "config/log_details.hpp"

namespace velmora::common {

inline constexpr std::size_t kLogChannelCapacity = 1000;
inline constexpr std::chrono::milliseconds kLogQueueWait{10};

// UTC, rounded to the nearest millisecond (half away from zero): "2025-01-31T12:00:00Z",
// "2025-01-31T12:00:00.12Z". Empty when the time has no four-digit year.
[[nodiscard]] std::string log_timestamp(std::chrono::system_clock::time_point t);

// What a line shows besides the record itself.
struct LogLineFields {
    std::string timestamp;
    config::LogLevel level = config::LogLevel::Info;
    std::uint32_t process_id = 0;
    std::uint64_t thread_number = 0;
    std::string_view target;
    std::string id;            // empty, or a decimal id
    std::string cluster_name;  // empty, or the name in debug form
    std::string_view message;
};

// "<timestamp> <LEVEL> [<pid>] ThreadId(<n>) [<target>][<id>][<cluster>] <message>\n"
[[nodiscard]] std::string format_log_line(const LogLineFields& fields);

// A positive number unique to the calling thread within the process.
[[nodiscard]] std::uint64_t current_thread_number() noexcept;

// The sink behind the default logger.
class VelmoraSink final : public spdlog::sinks::sink {
public:
    // Where a line's process id and thread number come from; tests inject fixed ones.
    struct Identity {
        std::function<std::uint32_t()> process_id;
        std::function<std::uint64_t()> thread_number;
    };

    VelmoraSink();
    explicit VelmoraSink(Identity identity) : identity_(std::move(identity)) {}

    // The formatted line of one record, or nothing when its level is filtered out.
    [[nodiscard]] std::optional<std::string> line_for(const spdlog::details::log_msg& msg) const;

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override {}
    void set_pattern(const std::string& /*pattern*/) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter> /*formatter*/) override {}

private:
    Identity identity_;
};

// Installs the sink as the only sink of spdlog's default logger. Once per process;
// later calls do nothing.
void install_log_sink();

// Applies the `logging` section; see the file comment. The level is set only by the
// first successful call; while a log thread runs nothing changes.
[[nodiscard]] std::expected<void, ConfigFileError> configure_logging(const std::optional<config::LogDetails>& logging);

// Configures with a clock of the caller's choice for the rolling file (tests).
[[nodiscard]] std::expected<void, ConfigFileError> configure_logging(const std::optional<config::LogDetails>& logging,
                                                                     LogClock clock);

// Ends the log thread after it has written everything queued before the stop.
void stop_logging();

// Queues one formatted line (ending in a line feed). While a log thread runs, waits
// at most 10 ms for room; with no log thread it never waits. A line that finds no
// room goes to standard error behind "VelmoraLogger is full. Unable to log: ". In a child
// forked while a log thread ran (the thread stayed in the parent), the line goes straight
// to standard error.
void send_to_log_thread(std::string line);

// Writes text to standard error on the calling thread without ever raising SIGPIPE: a
// host whose standard error is a pipe nobody reads must not die of a log line.
void write_to_stderr(std::string_view text) noexcept;

// The level in force: the configured one, or info while none is set.
[[nodiscard]] config::LogLevel current_log_level() noexcept;
[[nodiscard]] bool log_thread_running();

namespace testing {
// Forgets the configured level and drops queued lines, so tests start from a fresh logger.
void reset_logger();
// Lines currently waiting in the channel.
[[nodiscard]] std::size_t queued_lines();
// Sends since the last reset that found the channel full and waited for room.
[[nodiscard]] std::uint64_t full_queue_waits();
// The next log thread writes to `output` instead of the configured one: outputs that
// fail are not otherwise at hand.
void replace_next_output(std::unique_ptr<LogOutput> output);
// The next configure_logging finds no thread to start, as when the system has none left.
void refuse_next_thread_start();
}  // namespace testing

}  // namespace velmora::common
