/*
 * Checks that the ML-DSA verification calculator answers zero and writes one trace line for each
 * call.
 */
#include "session/mechanisms/sign/mldsa/mldsa_length.hpp"

#include <cstddef>
#include <memory>

#include <gtest/gtest.h>

#include "session/records/tests/length_calculator_cases.hpp"

namespace velmora::session {
namespace mldsa_length_test {

using namespace length_calculator_cases;

TEST(LengthCalculators, MlDsaVerifyHasNoOutput) {
    // Every call builds a new calculator, so the cases share no state.
    const auto verify = [](std::size_t input, bool is_final) {
        return ask(std::make_unique<MlDsaVerifyExpectedLengthCalculator>(), input, is_final);
    };
    // The two cases vary both the input length and the final flag: 4627 bytes at the end and 10
    // bytes midway both give 0, and only the flag changes the traced text.
    expect_cases({
        {"final", [=] { return verify(4627, true); }, ok(0), {"trace|Expected output length: 0, is_final: true"}},
        {"not final", [=] { return verify(10, false); }, ok(0), {"trace|Expected output length: 0, is_final: false"}},
    });
}

}  // namespace mldsa_length_test
}  // namespace velmora::session
