/*
 * Supplies the send loop's untemplated helpers: log lines worded by direction, and the test that
 * tells a key's usage refusal from other firmware errors.
 */
#include "session/mechanisms/cipher/des3_usage_retry.hpp"

#include "platform/log.hpp"

namespace velmora::session::des3_detail {

namespace {

using platform::LogLevel;

// Forwards to the platform log with the Triple-DES target fixed; fmt checks the format against the
// arguments at compile time.
template <class... Args>
void des3_log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    platform::log(level, kDes3LogTarget, format, std::forward<Args>(args)...);
}

}  // namespace

void log_received(Direction d) {
    if (d == Direction::Encrypt) {
        des3_log(LogLevel::trace, "Received DES3 encryption response from the HSM");
    } else {
        des3_log(LogLevel::trace, "Received DES3 decryption response from the HSM");
    }
}

void log_processing(Direction d) {
    if (d == Direction::Encrypt) {
        des3_log(LogLevel::trace, "Processing DES3 encryption response");
    } else {
        des3_log(LogLevel::trace, "Processing DES3 decryption response");
    }
}

// Takes the length only, so no plaintext reaches the log.
void log_payload(Direction d, std::size_t length) {
    if (d == Direction::Encrypt) {
        des3_log(LogLevel::debug, "DES3 encryption cipher text length: {}", length);
    } else {
        des3_log(LogLevel::debug, "DES3 decryption plain text length: {}", length);
    }
}

// The error text is passed as an argument, so braces in it are not read as format fields.
void log_tracker_error(const provider::OperationTrackerError& error) {
    des3_log(LogLevel::err, "{}", error.display());
}

bool is_too_many_records(const core::FirmwareError& error) noexcept {
    return error.kind() == core::FirmwareErrorKind::TooManyRecords;
}

}  // namespace velmora::session::des3_detail
