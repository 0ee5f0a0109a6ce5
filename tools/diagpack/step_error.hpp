#pragma once
// Failures of diagpack's steps. Only the message is ever shown, so that is all they hold.

#include <expected>
#include <string>
#include <string_view>

namespace velmora::diagpack {

struct StepError {
    std::string message;
};

template <class T>
using StepResult = std::expected<T, StepError>;

// The operating system's text for an errno value.
[[nodiscard]] StepError system_error(int errnum);

inline std::unexpected<StepError> step_failure(std::string_view message) {
    return std::unexpected(StepError{std::string(message)});
}

}  // namespace velmora::diagpack
