#pragma once
// Collects the log records written while it lives, at every level, by replacing spdlog's
// default logger (platform::log hands records to its sinks, the target as logger name) and
// putting the previous one back at the end. Captures nest: the newest one receives.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/details/os.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "support/wait.hpp"

namespace velmora::test_support {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
    bool operator==(const LogRecord&) const = default;
};

// "trace", "debug", "info", "warning", "error", "critical".
inline std::string_view level_name(spdlog::level::level_enum level) {
    const auto name = spdlog::level::to_string_view(level);
    return {name.data(), name.size()};
}

inline void PrintTo(const LogRecord& r, std::ostream* os) {
    *os << level_name(r.level) << " [" << r.target << "] \"" << r.message << "\"";
}

class LogCapture {
public:
    LogCapture()
        : previous_(spdlog::default_logger()),
          sink_(std::make_shared<Sink>()),
          logger_(std::make_shared<spdlog::logger>("capture", sink_)) {
        logger_->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger_);
    }
    // A thread that still logs may be using the logger without owning it (the level check
    // reads the default logger unowned): it is emptied and kept, never destroyed.
    ~LogCapture() {
        spdlog::set_default_logger(previous_);
        (void)sink_->take();
        static auto* retired = new std::vector<std::shared_ptr<spdlog::logger>>();
        static std::mutex retired_mutex;
        std::lock_guard lock(retired_mutex);
        retired->push_back(std::move(logger_));
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every record so far, oldest first.
    [[nodiscard]] std::vector<LogRecord> records() const { return sink_->snapshot(); }
    // Every record so far; the capture starts empty again.
    std::vector<LogRecord> take() { return sink_->take(); }
    void clear() { (void)sink_->take(); }

    // Records at `level` whose message contains `fragment`.
    [[nodiscard]] std::size_t count(spdlog::level::level_enum level, std::string_view fragment) const {
        return matching(records(), level, fragment);
    }
    [[nodiscard]] bool contains(spdlog::level::level_enum level, std::string_view fragment) const {
        return count(level, fragment) > 0;
    }

    // Records as "level|message", e.g. "error|Failed to map ...".
    [[nodiscard]] std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(line_of(r));
        return out;
    }
    // The lines the calling thread wrote: an export's own, without the workers' background
    // records (keep-alives, refreshes) that may fall between.
    [[nodiscard]] std::vector<std::string> lines_of_this_thread() const {
        std::vector<std::string> out;
        for (const auto& [r, thread] : sink_->snapshot_with_threads()) {
            if (thread == spdlog::details::os::thread_id()) out.push_back(line_of(r));
        }
        return out;
    }
    // A record whose "level|message" is exactly `line`.
    [[nodiscard]] bool contains(std::string_view line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // A record at the level named `level` ("trace" .. "critical").
    [[nodiscard]] bool any_at(std::string_view level) const {
        const auto all = records();
        return std::any_of(all.begin(), all.end(),
                           [&](const LogRecord& r) { return level_name(r.level) == level; });
    }

    // Waits until `times` records at `level` contain `fragment`: for records written by
    // other threads. Woken by each record; false once `limit` passed without them.
    bool wait_for(spdlog::level::level_enum level, std::string_view fragment, std::size_t times = 1,
                  std::chrono::milliseconds limit = kSafetyLimit) const {
        return sink_->wait_until([&](const std::vector<LogRecord>& all) { return matching(all, level, fragment) >= times; },
                                 limit);
    }
    // Waits until `holds` answers true, asked again after each record: for a step of another
    // thread whose last sign is a log record. `holds` may read this capture. False once
    // `limit` passed first.
    template <class P>
    bool wait_until(P holds, std::chrono::milliseconds limit = kSafetyLimit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::size_t seen = sink_->written();
            if (holds()) return true;
            if (!sink_->wait_past(seen, deadline)) return holds();
        }
    }

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<LogRecord> snapshot() {
            std::lock_guard lock(mutex_);
            return records_;
        }
        std::vector<std::pair<LogRecord, std::size_t>> snapshot_with_threads() {
            std::lock_guard lock(mutex_);
            std::vector<std::pair<LogRecord, std::size_t>> out;
            for (std::size_t i = 0; i < records_.size(); ++i) out.emplace_back(records_[i], threads_[i]);
            return out;
        }
        std::vector<LogRecord> take() {
            std::lock_guard lock(mutex_);
            threads_.clear();
            return std::exchange(records_, {});
        }
        template <class P>
        bool wait_until(P pred, std::chrono::milliseconds limit) {
            std::unique_lock lock(mutex_);
            return written_.wait_for(lock, limit, [&] { return pred(std::as_const(records_)); });
        }

        // Records written so far, the taken ones included.
        std::size_t written() {
            std::lock_guard lock(mutex_);
            return written_count_;
        }
        bool wait_past(std::size_t seen, std::chrono::steady_clock::time_point deadline) {
            std::unique_lock lock(mutex_);
            return written_.wait_until(lock, deadline, [&] { return written_count_ > seen; });
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            ++written_count_;
            records_.push_back(LogRecord{msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                                         std::string(msg.payload.data(), msg.payload.size())});
            threads_.push_back(msg.thread_id);
            written_.notify_all();
        }
        void flush_() override {}

    private:
        std::vector<LogRecord> records_;
        std::vector<std::size_t> threads_;  // the writer of each record
        std::size_t written_count_ = 0;
        std::condition_variable written_;
    };

    static std::string line_of(const LogRecord& r) {
        std::string line(level_name(r.level));
        line += '|';
        line += r.message;
        return line;
    }
    static std::size_t matching(const std::vector<LogRecord>& all, spdlog::level::level_enum level,
                                std::string_view fragment) {
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const LogRecord& r) {
            return r.level == level && r.message.find(fragment) != std::string::npos;
        }));
    }

    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace velmora::test_support
