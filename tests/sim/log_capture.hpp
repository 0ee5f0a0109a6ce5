/*
 * Installs a logger with an in-memory sink as spdlog's default on construction, at trace level,
 * and reinstalls the old default on destruction. Log calls append to the sink, and queries work on
 * a copy taken under the sink's mutex. Nested captures must end in reverse order, or the wrong
 * default logger is left behind.
 */
#pragma once
// Collects the log records written while it lives (every level), so tests can look for
// the lines the code must write. Replaces spdlog's default logger and puts it back.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace velmora::sim {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    LogCapture() : previous_(spdlog::default_logger()), sink_(std::make_shared<Sink>()) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<LogRecord> records() const { return sink_->snapshot(); }

    // Records at `level` whose message contains `fragment`.
    [[nodiscard]] std::size_t count(spdlog::level::level_enum level, std::string_view fragment) const {
        const auto all = records();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const LogRecord& r) {
            // The level must be equal, not merely at least as severe: a warning does not count
            // when errors are asked for.
            return r.level == level && r.message.find(fragment) != std::string::npos;
        }));
    }
    [[nodiscard]] bool contains(spdlog::level::level_enum level, std::string_view fragment) const {
        return count(level, fragment) > 0;
    }
    void clear() { sink_->clear(); }

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<LogRecord> snapshot() {
            std::lock_guard lock(mutex_);
            return records_;
        }
        void clear() {
            std::lock_guard lock(mutex_);
            records_.clear();
        }

    protected:
        // base_sink calls this with mutex_ already held, so locking it here would deadlock. The
        // message only views its text, hence the copies into strings.
        void sink_it_(const spdlog::details::log_msg& msg) override {
            records_.push_back(LogRecord{msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                                         std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

    private:
        std::vector<LogRecord> records_;
    };

    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace velmora::sim
