/*
 * Checks the CMAC signing length calculator from a table: each row names the bytes already held,
 * the bytes being added and the length or error expected, with the log lines that go with it.
 */
#include "session/mechanisms/sign/mac/cmac_length.hpp"

#include <cstddef>
#include <memory>

#include <gtest/gtest.h>

#include "session/records/tests/length_calculator_cases.hpp"

namespace velmora::session {
namespace cmac_length_test {

using namespace length_calculator_cases;

TEST(LengthCalculators, CmacSignAnswersSixteenAtTheEnd) {
    // Builds a new calculator for each call, so no row depends on another.
    const auto cmac = [](std::size_t held, std::size_t input, bool is_final) {
        return ask(std::make_unique<CmacSignExpectedLengthCalculator>(pending(held)), input, is_final);
    };
    // The limit covers held and new bytes together: 15000 + 1000 is accepted, 15000 + 1001
    // refused. An overflowing total gets the same error but lists no log line.
    expect_cases({
        {"final", [=] { return cmac(10, 6, true); }, ok(16),
         {"trace|Expected cmac signature length: 16, Expected input length: 6, is_final: true"}},
        {"not final", [=] { return cmac(10, 6, false); }, ok(0),
         {"trace|Expected cmac signature length: 0, Expected input length: 6, is_final: false"}},
        {"16000 in total", [=] { return cmac(15000, 1000, true); }, ok(16),
         {"trace|Expected cmac signature length: 16, Expected input length: 1000, is_final: true"}},
        {"16001 in total", [=] { return cmac(15000, 1001, true); }, kDataLenRange,
         {"error|Data length 16001 for this operation is larger than expected 16000"}},
        {"total overflows", [=] { return cmac(1, kMax, true); }, kDataLenRange, {}},
    });
}

}  // namespace cmac_length_test
}  // namespace velmora::session
