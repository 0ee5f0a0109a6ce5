#pragma once
// Captures every record this test binary emits (platform::log hands records to the
// default logger's sinks with the target as logger name).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace velmora::config::testing {

struct CapturedRecord {
    std::string target;
    spdlog::level::level_enum level;
    std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<CapturedRecord> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(records_, {});
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                            std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<CapturedRecord> records_;
};

// The one sink of the binary, installed as the default logger's sink.
inline std::shared_ptr<CaptureSink> capture_sink() {
    static std::shared_ptr<CaptureSink> sink = [] {
        auto s = std::make_shared<CaptureSink>();
        auto logger = std::make_shared<spdlog::logger>("", s);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
        return s;
    }();
    return sink;
}

// Installed before any test runs.
inline const bool kCaptureInstalled = (capture_sink(), true);

}  // namespace velmora::config::testing
