#pragma once
// Limits on what streamed operations gather before anything is sent: the total data
// and the total signature collected by successive update steps.

#include <cstdint>
#include <expected>
#include <string>

namespace velmora::e2e {

enum class LengthValidationError : std::uint8_t { DataLengthExceeded, SignatureLengthExceeded };

[[nodiscard]] std::string display(LengthValidationError e);

// `length` is the total once the chunk at hand is added. A total equal to the maximum passes.
[[nodiscard]] std::expected<void, LengthValidationError> validate_data_length(std::uint64_t length,
                                                                              std::uint64_t maximum);
[[nodiscard]] std::expected<void, LengthValidationError> validate_signature_length(std::uint64_t length,
                                                                                   std::uint64_t maximum);

}  // namespace velmora::e2e
