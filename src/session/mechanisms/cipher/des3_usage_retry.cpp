#include "session/mechanisms/cipher/des3_usage_retry.hpp"

#include "platform/log.hpp"

namespace velmora::session::des3_detail {

namespace {

using platform::LogLevel;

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

void log_payload(Direction d, std::size_t length) {
    if (d == Direction::Encrypt) {
        des3_log(LogLevel::debug, "DES3 encryption cipher text length: {}", length);
    } else {
        des3_log(LogLevel::debug, "DES3 decryption plain text length: {}", length);
    }
}

void log_refused_by_server(std::uint32_t n) {
    des3_log(LogLevel::trace, "Server responded with TooManyRecords. Retrying with counter at {}", n);
}

void log_refused_in_answer(Direction d, std::uint32_t n) {
    if (d == Direction::Encrypt) {
        des3_log(LogLevel::trace, "Encrypt failed with TooManyRecords. Retry count {}", n);
    } else {
        des3_log(LogLevel::trace, "Decrypt failed with TooManyRecords. Retry count {}", n);
    }
}

void log_reset(std::uint64_t handle, std::uint32_t n) {
    des3_log(LogLevel::warn, "Key with hsm handle {} reached its usage limit; reset {} of {}", handle, n + 1,
             kDes3SendsPerAttempt);
}

void log_exhausted(Direction d, std::uint64_t handle) {
    if (d == Direction::Encrypt) {
        des3_log(LogLevel::err, "Encryption failed with TooManyRecords for key with hsm handle: {}.", handle);
    } else {
        des3_log(LogLevel::err, "Decryption failed with TooManyRecords for key with hsm handle: {}.", handle);
    }
}

void log_tracker_error(const provider::OperationTrackerError& error) {
    des3_log(LogLevel::err, "{}", error.display());
}

bool is_too_many_records(const core::FirmwareError& error) noexcept {
    return error.kind() == core::FirmwareErrorKind::TooManyRecords;
}

}  // namespace velmora::session::des3_detail
