/*
 * Declares the verification side's implementation of the expected-length interface; it has no data
 * members, so one answer cannot depend on an earlier one.
 */
#pragma once
// The expected-length calculator of ML-DSA verification.

#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "session/mechanisms/sign/mldsa/mldsa_errors.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

class MlDsaVerifyExpectedLengthCalculator final : public ExpectedLengthCalculator<session::MldsaVerifyError> {
public:
    [[nodiscard]] std::string debug() const override;
    // Asynchronous and able to fail because the base interface is, although this calculator needs
    // neither.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::MldsaVerifyError>> expected_output_length(
        std::size_t input_length, bool is_final) override;
};

}  // namespace velmora::session
