#pragma once
// The frame every table function runs in, on the caller's thread: the entry DEBUG line,
// a boundary no exception crosses, one conversion of the export's error to its status,
// and the closing DEBUG line.

#include <concepts>
#include <exception>
#include <expected>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ksp/ksp_error.hpp"
#include "platform/cng.hpp"

namespace velmora::ksp {

using platform::SECURITY_STATUS;

// Installs the process's log sink once. DllMain runs it on the process attach and the
// first export runs it when that has not happened (a host that never calls DllMain).
// A failure writes `failure_line` to standard error and returns false.
bool ensure_log_bootstrap(const char* failure_line = "Velmora KSP log bootstrap failed\n") noexcept;

namespace detail {
// The guarded bootstrap itself, with its own flag and step so tests can make it fail.
bool run_bootstrap_once(std::once_flag& flag, void (*step)(), const char* failure_line) noexcept;

void log_invoked(std::string_view name, std::string_view target) noexcept;
void log_outcome(std::string_view name, std::string_view target, SECURITY_STATUS status) noexcept;
void log_panicked(std::string_view name, std::string_view target) noexcept;
}  // namespace detail

// Logs the error's text alone at ERROR and returns the status of its variant; a carried
// OpenProviderError goes through open_provider_error_to_status as well.
[[nodiscard]] SECURITY_STATUS error_to_status(std::string_view target, const KspError& error);

template <class T>
concept ExportBody = std::same_as<T, SECURITY_STATUS> || requires(T r) {
    { r.has_value() } -> std::convertible_to<bool>;
    { r.error() } -> std::convertible_to<const KspError&>;
};

// Runs one export. `body` returns std::expected<void, E> (E an export error) or, for the
// few exports without an error enumeration, the status itself.
template <class Body>
SECURITY_STATUS run_export(std::string_view name, std::string_view target, Body&& body) noexcept {
    (void)ensure_log_bootstrap();
    try {
        detail::log_invoked(name, target);
        using Result = std::invoke_result_t<Body>;
        static_assert(ExportBody<Result>);
        SECURITY_STATUS status = platform::ERROR_SUCCESS;
        if constexpr (std::is_same_v<Result, SECURITY_STATUS>) {
            status = std::forward<Body>(body)();
        } else {
            Result result = std::forward<Body>(body)();
            if (!result) status = error_to_status(target, result.error());
        }
        detail::log_outcome(name, target, status);
        return status;
    } catch (...) {
        detail::log_panicked(name, target);
        return platform::NTE_FAIL;
    }
}

// The ten functions the provider does not support: the two DEBUG lines and NTE_NOT_SUPPORTED.
SECURITY_STATUS unsupported_export(std::string_view name) noexcept;

}  // namespace velmora::ksp
