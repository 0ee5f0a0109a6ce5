/*
 * Predicts how many bytes a CMAC signing call will return, by adding the announced input to what
 * the shared pending buffer already holds and checking the sum against the limit.
 */
#include "session/mechanisms/sign/mac/cmac_length.hpp"

#include <string_view>

#include <fmt/format.h>

#include "e2e/length_validation.hpp"
#include "platform/log.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/length_calculators.hpp"

namespace velmora::session {

using platform::LogLevel;

namespace {

constexpr std::string_view kCmacSignLogTarget = "velmora_provider::ark1::session::cmac::cmac_sign";

}  // namespace

std::string CmacSignExpectedLengthCalculator::debug() const {
    return fmt::format("CmacSignExpectedLengthCalculator {{ maximum_input_length: {}, pending_buffer: {} }}",
                       maximum_input_length_, pending_debug(pending_buffer_));
}

boost::asio::awaitable<std::expected<std::size_t, session::MacStreamError>>
CmacSignExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    const auto total = co_await calc_total(pending_buffer_, input_length);
    // One error covers two cases: calc_total yields no value, or the total is over the limit. With
    // the default limit, 15900 bytes held and 200 announced make 16100, over 16000.
    if (!total || !e2e::validate_data_length(*total, maximum_input_length_)) {
        co_return std::unexpected(calc_data_len_range<session::MacStreamError>());
    }
    // Only the final call yields the MAC, so earlier calls announce 0 bytes.
    const std::size_t out = is_final ? 16 : 0;
    platform::log(LogLevel::trace, kCmacSignLogTarget,
                  "Expected cmac signature length: {}, Expected input length: {}, is_final: {}", out, input_length,
                  is_final);
    co_return out;
}

}  // namespace velmora::session
