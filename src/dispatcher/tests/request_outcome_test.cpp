/*
 * Feeds settle_wait each way a wait can end and checks the answer or error kind it gives, along
 * with whether the RecvError line is logged. The last check passes the error of a dropped waiter
 * on through dispatcher_error_from_internal_error, which turns it into the kind the caller sees.
 */
#include "dispatcher/request_outcome.hpp"

#include <gtest/gtest.h>

#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::dispatcher {
namespace request_outcome_test {

using test_support::IsError;

using IK = DispatcherInternalError::Kind;

TEST(SettleWait, EachWayAWaitEndsReachesTheCaller) {
    marshaling::HsmResponse answer{};
    answer.payload = {1, 2, 3};
    struct Case {
        const char* name;
        // The outer optional is empty when the time limit passed first; the inner one is empty
        // when the waiter went away without an outcome.
        std::optional<std::optional<Outcome>> received;
        std::optional<IK> error;  // nothing: the answer
        bool receive_error_logged;
    };
    const std::vector<Case> cases = {
        {"answered", std::optional<Outcome>(answer), std::nullopt, false},
        {"failed by the socket tasks", std::optional<Outcome>(std::unexpected(DispatcherInternalError::disconnected("x"))),
         IK::Disconnected, false},
        {"time limit passed first", std::nullopt, IK::ResponseReceiveTimeout, false},
        {"waiter dropped without an outcome", std::optional<Outcome>(), IK::ChannelReceiveError, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so that a line logged by one case cannot count in the next.
        test_support::LogCapture logs;
        const auto settled = settle_wait(c.received);
        if (!c.error) {
            ASSERT_TRUE(settled.has_value());
            EXPECT_EQ(settled->payload, answer.payload);
        } else {
            ASSERT_THAT(settled, IsError(*c.error));
        }
        EXPECT_EQ(logs.count(spdlog::level::err, "Dispatcher failed to process request. Error: RecvError"),
                  c.receive_error_logged ? 1u : 0u);
    }
    // What the caller of a dropped waiter is told.
    EXPECT_THAT(dispatcher_error_from_internal_error(settle_wait(std::optional<Outcome>()).error()),
                IsError(DispatcherError::Kind::ReceiveFailure));
}

}  // namespace request_outcome_test
}  // namespace velmora::dispatcher
