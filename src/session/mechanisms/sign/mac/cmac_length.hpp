/*
 * Declares a calculator that shares a pending buffer with its CMAC signing stream and answers
 * length queries from the buffer's current fill, without adding to it.
 */
#pragma once
// The expected-length calculator of CMAC signing.

#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "session/records/crypto_operation_errors.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

inline constexpr std::size_t kCmacSignMaxInputLength = 16000;

class CmacSignExpectedLengthCalculator final : public ExpectedLengthCalculator<session::MacStreamError> {
public:
    // The buffer must be the one the stream appends to, since a separate one would leave earlier
    // pieces out of the total. The limit can be lowered or raised per instance.
    explicit CmacSignExpectedLengthCalculator(PendingBuffer pending_buffer,
                                              std::size_t maximum_input_length = kCmacSignMaxInputLength)
        : maximum_input_length_(maximum_input_length), pending_buffer_(std::move(pending_buffer)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::MacStreamError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    std::size_t maximum_input_length_;
    PendingBuffer pending_buffer_;
};

}  // namespace velmora::session
