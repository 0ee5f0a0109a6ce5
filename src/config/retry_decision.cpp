/*
 * Maps the facts of a failed request to a reason for retrying, or to nullopt when it should not be
 * repeated. Connection failures and HSM answers have separate entry points, and both write a debug
 * record when they decline. Nothing is stored between calls, so counting attempts and waiting are
 * left to the caller.
 */
#include "config/retry_decision.hpp"

#include "platform/log.hpp"

namespace velmora::config {

namespace {

constexpr std::string_view kTarget = "velmora_provider::common::retry";

}  // namespace

std::string_view retry_action_name(RetryAction action) noexcept {
    switch (action) {
        case RetryAction::Throttled: return "Throttled";
        case RetryAction::ConnectionError: return "ConnectionError";
        case RetryAction::E2eResponseProcessing: return "E2eResponseProcessing";
        case RetryAction::E2eServerError: return "E2eServerError";
    }
    // Reached only by a value outside the four enumerators.
    return "Throttled";
}

std::optional<RetryAction> retry_action_for_connection_failure(ConnectionFailureKind kind,
                                                               std::optional<FirmwareErrorFacts> firmware,
                                                               const core::Error& error) {
    using FK = FirmwareErrorFacts::Kind;
    switch (kind) {
        case ConnectionFailureKind::E2eResponseProcessingError: return RetryAction::E2eResponseProcessing;
        case ConnectionFailureKind::Disconnected: return RetryAction::ConnectionError;
        case ConnectionFailureKind::ServerResponseError:
            // A ServerResponseError without firmware facts is not retried.
            if (firmware) {
                if (firmware->kind == FK::Throttled) return RetryAction::Throttled;
                // Class and code must match as a pair: InternalError with 2 or InvalidSession with
                // 139. InternalError with 139 falls through to nullopt.
                if (firmware->kind == FK::InternalError && firmware->code == kErrBadRecord) return RetryAction::E2eServerError;
                if (firmware->kind == FK::InvalidSession && firmware->code == kRetInvalidSession) return RetryAction::E2eServerError;
            }
            break;
        case ConnectionFailureKind::Other: break;
    }
    // Asking first avoids building the display text when debug records are off.
    if (platform::log_enabled(spdlog::level::debug)) {
        platform::log(spdlog::level::debug, kTarget, "Request will not be retried due to connection error: {}", error.display());
    }
    return std::nullopt;
}

std::optional<RetryAction> retry_action_for_answer(std::optional<FirmwareErrorFacts> firmware,
                                                   const core::Error* firmware_error) {
    if (!firmware) return std::nullopt;
    // Throttling is the one retryable answer. InternalError with code 2 yields nullopt here,
    // although the same facts inside a ServerResponseError yield E2eServerError.
    if (firmware->kind == FirmwareErrorFacts::Kind::Throttled) return RetryAction::Throttled;
    // A null `firmware_error` drops the log record but does not change the decision.
    if (firmware_error != nullptr && platform::log_enabled(spdlog::level::debug)) {
        platform::log(spdlog::level::debug, kTarget, "Request will not be retried due to firmware error: {}",
                      firmware_error->display());
    }
    return std::nullopt;
}

}  // namespace velmora::config
