#pragma once
// Log records with a target (the emitting module's path, e.g. "velmora_utils::slice").
//
// Records go to the sinks of spdlog's default logger as they are at emission time, with
// the target as the record's logger name, so whoever installs the process's logging
// later (by replacing the default logger) receives the records of every layer, targets
// included. The default logger's level is the gate: a disabled record is never formatted.

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace velmora::platform {

using LogLevel = spdlog::level::level_enum;

// Whether a record of this level would currently be written. Every layer asks this for each
// record it might write, so the registry is looked up once per process rather than through
// three library calls each time; the default logger itself is still read at every call.
// Inlined at every record: most records are off, and a call per look costs more than the look.
[[nodiscard]] [[gnu::always_inline]] inline bool log_enabled(LogLevel level) noexcept {
    static spdlog::details::registry& registry = spdlog::details::registry::instance();
    return registry.get_default_raw()->should_log(level);
}

// Hands an already formatted message to the default logger's sinks under the target.
void log_message(LogLevel level, std::string_view target, std::string_view message);

namespace detail {

// Out of line, so that the gate alone is inlined where a record is written.
template <class... Args>
[[gnu::noinline]] void log_formatted(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
                                     Args&&... args) {
    log_message(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace detail

template <class... Args>
[[gnu::always_inline]] inline void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
                                       Args&&... args) {
    if (!log_enabled(level)) return;
    detail::log_formatted<Args...>(level, target, format, std::forward<Args>(args)...);
}

}  // namespace velmora::platform
