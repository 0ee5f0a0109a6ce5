/*
 * Answers how many output bytes an ML-DSA verification will produce, which is zero whatever the
 * input, and traces each question.
 */
#include "session/mechanisms/sign/mldsa/mldsa_length.hpp"

#include <string_view>

#include "platform/log.hpp"
#include "session/mechanisms/sign/mldsa/mldsa_errors.hpp"

namespace velmora::session {

using platform::LogLevel;

namespace {

constexpr std::string_view kMldsaVerifyLogTarget = "velmora_provider::ark1::session::mldsa::verify::verify_with_mldsa";

}  // namespace

std::string MlDsaVerifyExpectedLengthCalculator::debug() const { return "MlDsaVerifyExpectedLengthCalculator"; }

// The input length is ignored and nothing is awaited, so the coroutine finishes without suspending
// and does not return an error of its own.
boost::asio::awaitable<std::expected<std::size_t, session::MldsaVerifyError>>
MlDsaVerifyExpectedLengthCalculator::expected_output_length(std::size_t /*input_length*/, bool is_final) {
    // A verification has no output.
    platform::log(LogLevel::trace, kMldsaVerifyLogTarget, "Expected output length: {}, is_final: {}", 0, is_final);
    co_return 0;
}

}  // namespace velmora::session
