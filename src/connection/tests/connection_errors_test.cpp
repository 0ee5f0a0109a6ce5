#include <gtest/gtest.h>

#include "connection/connection_errors.hpp"
#include "support/log_capture.hpp"

namespace velmora::connection {
namespace connection_errors_test {

using namespace velmora::core;

TEST(ConnectionErrorAnswers, DelegatedAnswersFollowThePayload) {
    const struct {
        const char* what;
        std::unique_ptr<VelmoraInnerError> error;
        bool counts;
        bool transient;
    } cases[] = {
        {"pool terminated", std::make_unique<ConnectionPoolTerminated>(), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error->should_track_error_metric(), c.counts);
        EXPECT_EQ(c.error->is_retryable(), c.transient);
    }
}

}  // namespace connection_errors_test
}  // namespace velmora::connection
