/*
 * Runs the data and signature length checks over the same four pairs of length and maximum, and
 * ties each verdict to its error value and its error-level log line.
 */
#include "e2e/length_validation.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace velmora::e2e {
namespace length_validation_test {

TEST(LengthValidation, BoundaryAndLogLine) {
    struct Case {
        std::uint64_t length, maximum;
        bool ok;
    };
    // The maximum itself is allowed: 64 of 64 passes and 65 fails, while a maximum of 0 lets only
    // length 0 through.
    for (const Case c : {Case{0, 0, true}, Case{1, 0, false}, Case{64, 64, true}, Case{65, 64, false}}) {
        // Each case gets a new capture, so the check for no records on an accepted length is not
        // upset by lines from a rejected one.
        test_support::LogCapture logs;
        const auto d = validate_data_length(c.length, c.maximum);
        const auto s = validate_signature_length(c.length, c.maximum);
        EXPECT_EQ(d.has_value(), c.ok);
        EXPECT_EQ(s.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(d.error(), LengthValidationError::DataLengthExceeded);
            EXPECT_EQ(s.error(), LengthValidationError::SignatureLengthExceeded);
            EXPECT_TRUE(logs.contains(spdlog::level::err,
                                      fmt::format("Data length {} for this operation is larger than expected {}",
                                                  c.length, c.maximum)));
            EXPECT_TRUE(logs.contains(spdlog::level::err,
                                      fmt::format("Signature length {} for this operation is larger than expected {}",
                                                  c.length, c.maximum)));
        } else {
            EXPECT_TRUE(logs.records().empty());
        }
    }
}

}  // namespace length_validation_test
}  // namespace velmora::e2e
