/*
 * Writes the log lines of the templated streaming tasks, debug for progress and warn for a result
 * whose receiver is gone, so the header itself needs no logging include.
 */
#include "session/records/streaming.hpp"

#include "platform/log.hpp"

namespace velmora::session::streaming_detail {

using platform::LogLevel;

void log_piece_received() {
    platform::log(LogLevel::debug, kStreamingLogTarget, "Message received, going to call update closure");
}

void log_input_ended() {
    platform::log(LogLevel::debug, kStreamingLogTarget, "No message anymore, going to call final closure");
}

void log_update_undelivered() {
    platform::log(LogLevel::warn, kStreamingLogTarget, "UX000: Unable to process update: {}", kChannelClosedText);
}

// Logged whether the final step was skipped or ran in vain.
void log_final_undelivered() {
    platform::log(LogLevel::warn, kStreamingLogTarget, "UX000: Unable to finalize operation: {}",
                  kChannelClosedText);
}

}  // namespace velmora::session::streaming_detail
