/*
 * Checks a running total against a maximum the caller supplies, logging both numbers at error
 * level before it returns the error.
 */
#include "e2e/length_validation.hpp"

#include "e2e/log_targets.hpp"
#include "platform/log.hpp"

namespace velmora::e2e {

using platform::LogLevel;

std::string display(LengthValidationError e) {
    switch (e) {
        case LengthValidationError::DataLengthExceeded:
            return "DataLengthExceeded";
        case LengthValidationError::SignatureLengthExceeded:
            return "SignatureLengthExceeded";
    }
    // Reached only by a value outside the enumerators, which yields an empty string.
    return {};
}

std::expected<void, LengthValidationError> validate_data_length(std::uint64_t length, std::uint64_t maximum) {
    // The sum arrives ready-made, so one that wrapped past 64 bits would look small and pass here.
    if (length <= maximum) return {};
    platform::log(LogLevel::err, kLengthValidationLogTarget,
                  "Data length {} for this operation is larger than expected {}", length, maximum);
    return std::unexpected(LengthValidationError::DataLengthExceeded);
}

std::expected<void, LengthValidationError> validate_signature_length(std::uint64_t length, std::uint64_t maximum) {
    if (length <= maximum) return {};
    // Same log target as the data check: only the wording tells them apart.
    platform::log(LogLevel::err, kLengthValidationLogTarget,
                  "Signature length {} for this operation is larger than expected {}", length, maximum);
    return std::unexpected(LengthValidationError::SignatureLengthExceeded);
}

}  // namespace velmora::e2e
