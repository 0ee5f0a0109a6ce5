#include "platform/log.hpp"

#include <spdlog/sinks/sink.h>

namespace velmora::platform {

void log_message(LogLevel level, std::string_view target, std::string_view message) {
    const auto logger = spdlog::default_logger();
    if (!logger || !logger->should_log(level)) return;
    const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), level,
                                       spdlog::string_view_t(message.data(), message.size()));
    // A failing sink must never turn a log call into a failure of the caller.
    try {
        for (const auto& sink : logger->sinks()) {
            if (sink->should_log(level)) sink->log(msg);
        }
        if (level >= logger->flush_level()) logger->flush();
    } catch (...) {
    }
}

}  // namespace velmora::platform
