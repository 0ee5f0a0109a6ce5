/*
 * Finds or creates the spdlog logger registered under a target name, and escapes control
 * characters in text bound for a log line.
 */
#include "config/log_target.hpp"

#include <fmt/format.h>

namespace velmora::config {

std::shared_ptr<spdlog::logger> target_logger(std::string_view target) {
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto base = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
    // The level is copied once, at creation. The default logger must exist by then, since `base`
    // is dereferenced.
    logger->set_level(base->level());
    // Two threads may create the same target at once; the registry keeps the first.
    try {
        spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex&) {
        // Losing the race means returning the registered logger, so both threads share one.
        if (auto existing = spdlog::get(name)) return existing;
    }
    return logger;
}

std::string log_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Unsigned, so that bytes from 0x80 up are not mistaken for controls below 0x20.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", u);
                } else {
                    out += c;
                }
        }
    }
    return out;
}

}  // namespace velmora::config
