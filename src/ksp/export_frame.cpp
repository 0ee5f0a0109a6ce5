/*
 * Implements the non-template half of the export frame: the guarded log set-up, the DEBUG and
 * panic lines, and the step from an error object to a status. run_export calls the set-up first,
 * then the log helpers around the body, and error_to_status only when the body returned an error.
 * The log helpers swallow their own exceptions, so a lost DEBUG line leaves the export's status as
 * it was.
 */
#include "ksp/export_frame.hpp"

#include <cstdio>

#include "common/logging.hpp"
#include "config/log_safe.hpp"
#include "ksp/provider_errors.hpp"
#include "platform/log.hpp"

namespace velmora::ksp {

namespace {

void install_process_logging() { common::install_log_sink(); }

}  // namespace

namespace detail {

bool run_bootstrap_once(std::once_flag& flag, void (*step)(), const char* failure_line) noexcept {
    bool ok = true;
    try {
        // Concurrent callers with the same flag wait here while one runs the step; after a
        // success, later calls skip it and return true.
        std::call_once(flag, step);
    } catch (...) {
        // The flag stays unset after a throw; a later call tries again.
        ok = false;
        std::fputs(failure_line, stderr);
        std::fflush(stderr);
    }
    return ok;
}

void log_invoked(std::string_view name, std::string_view target) noexcept {
    try {
        platform::log(platform::LogLevel::debug, target, "{} is invoked", name);
    } catch (...) {
    }
}

void log_outcome(std::string_view name, std::string_view target, SECURITY_STATUS status) noexcept {
    try {
        if (status == platform::ERROR_SUCCESS) {
            platform::log(platform::LogLevel::debug, target, "{} completed successfully, returning {}", name, status);
        } else {
            // Failures stay at DEBUG here because error_to_status has already written the ERROR
            // line for an error object; a body that returns a bare status gets no ERROR line.
            platform::log(platform::LogLevel::debug, target, "{} failed, returning {}", name, status);
        }
    } catch (...) {
    }
}

// Called from the catch block of the noexcept run_export, where an escaping exception would end
// the process.
void log_panicked(std::string_view name, std::string_view target) noexcept {
    try {
        platform::log(platform::LogLevel::err, target, "{} panicked, returning NTE_FAIL", name);
    } catch (...) {
    }
}

}  // namespace detail

bool ensure_log_bootstrap(const char* failure_line) noexcept {
    // One flag serves DllMain, GetKeyStorageInterface and the exports, so whichever comes first
    // installs the sink.
    static std::once_flag once;
    return detail::run_bootstrap_once(once, &install_process_logging, failure_line);
}

// May throw while formatting or logging; run_export then answers NTE_FAIL instead of the error's
// status.
SECURITY_STATUS error_to_status(std::string_view target, const KspError& error) {
    // Error texts carry the caller's names and the HSMs' attributes: escaped for the line.
    platform::log(platform::LogLevel::err, target, "{}", config::log_safe(error.display()));
    // A carried OpenProviderError decides the status; error.status() is used only without one.
    if (const OpenProviderError* inner = error.open_provider_error()) return open_provider_error_to_status(*inner);
    return error.status();
}

SECURITY_STATUS unsupported_export(std::string_view name) noexcept {
    constexpr std::string_view target = "velmora_ksp::velmora_ksp::unimplemented";
    (void)ensure_log_bootstrap();
    detail::log_invoked(name, target);
    detail::log_outcome(name, target, platform::NTE_NOT_SUPPORTED);
    return platform::NTE_NOT_SUPPORTED;
}

}  // namespace velmora::ksp
