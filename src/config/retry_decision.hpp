#pragma once
// Whether a failed HSM request is worth another attempt, and why. The decision
// depends on the failure alone, never on the kind of request. The layers that own
// HSM answers and connection errors describe their outcome with the facts below.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/inner_error.hpp"

namespace velmora::config {

enum class RetryAction : std::uint8_t { Throttled = 0, ConnectionError = 1, E2eResponseProcessing = 2, E2eServerError = 3 };

// "Throttled", "ConnectionError", "E2eResponseProcessing", "E2eServerError".
[[nodiscard]] std::string_view retry_action_name(RetryAction action) noexcept;

// What the decision needs of a firmware error: its class and, for InternalError and
// InvalidSession, the raw status word it carries.
struct FirmwareErrorFacts {
    enum class Kind { Throttled, InternalError, InvalidSession, Other };
    Kind kind = Kind::Other;
    std::uint32_t code = 0;
};

// The HSM's own codes that mean the end-to-end channel broke on the HSM side.
inline constexpr std::uint32_t kErrBadRecord = 2;
inline constexpr std::uint32_t kRetInvalidSession = 139;

// The variants of a connection failure the decision tells apart.
enum class ConnectionFailureKind { E2eResponseProcessingError, Disconnected, ServerResponseError, Other };

// A connection failure; `firmware` is the firmware error of a ServerResponseError and
// `error` the failure itself, whose display text goes into the log line when the
// request is not retried.
[[nodiscard]] std::optional<RetryAction> retry_action_for_connection_failure(ConnectionFailureKind kind,
                                                                             std::optional<FirmwareErrorFacts> firmware,
                                                                             const core::Error& error);

// An answer of the HSM: `firmware` is its firmware error (none for a success) and
// `firmware_error` that error, for the log line.
[[nodiscard]] std::optional<RetryAction> retry_action_for_answer(std::optional<FirmwareErrorFacts> firmware,
                                                                 const core::Error* firmware_error);

}  // namespace velmora::config
