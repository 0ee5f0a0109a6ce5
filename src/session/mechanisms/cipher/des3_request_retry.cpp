/*
 * Writes the log lines about Triple-DES retries to one target, progress at trace level and waits
 * or final stops as warnings; the functions keep no state and decide nothing.
 */
#include "session/mechanisms/cipher/des3_request_retry.hpp"

#include "platform/log.hpp"

namespace velmora::session::des3_retry_detail {

using platform::LogLevel;

void log_no_retries() { platform::log(LogLevel::trace, kDes3LogTarget, "No retries configured"); }

void log_calculating() { platform::log(LogLevel::trace, kDes3LogTarget, "Calculating duration to wait before retry"); }

void log_exhausted(std::uint8_t attempt, config::RetryAction action) {
    platform::log(LogLevel::warn, kDes3LogTarget,
                  "Retries exhausted after {} attempt(s) due to Some({}). Will not retry further.", attempt,
                  config::retry_action_name(action));
}

// The counter is a uint8_t, which fmt prints as a number and not as a character, so 255 appears as
// "#255".
void log_last_attempt(std::uint8_t attempt) {
    platform::log(LogLevel::warn, kDes3LogTarget, "Max retry #{} reached. Will not retry further", attempt);
}

// The cast drops fractions: 1,500,000 ns is logged as 1ms, and a wait below a millisecond as 0ms.
void log_waiting(config::RetryAction action, std::chrono::nanoseconds wait) {
    platform::log(LogLevel::warn, kDes3LogTarget, "Request failed due to {}. Waiting {}ms for retry",
                  config::retry_action_name(action), std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
}

}  // namespace velmora::session::des3_retry_detail
