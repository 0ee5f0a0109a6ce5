// Metric updates after a failed request: which errors count against the connection, what
// each path records and logs, and that a connection without metrics only warns.

#include "session/core/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/connection_metrics.hpp"
#include "session/core/generate_random.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/tests/session_fixtures.hpp"

namespace velmora::session {
namespace metrics_test {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using core::DeviceError;
using core::DeviceErrorKind;
using core::KeyUsageError;
using core::KeyUsageErrorKind;
using core::ProviderError;
using fixtures::SessionFixture;

// Runs update_metrics on a fixture connection and compares the two traces it leaves: the errors
// counted on the node and the log lines, in order. metric_lines reduces the fixture's log capture
// to the lines that matter, so each test clears the capture after its set-up and before the
// update. The table test walks through error kinds on a connected member; the other test
// disconnects the member first, so the update has no metrics to write to.
constexpr std::string_view kMetricsTarget = "velmora_provider::ark1::hsm_connection::metrics";

// The records of the metric update and of the metrics record, in order.
std::vector<std::string> metric_lines(const test_support::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
        // The update's own lines are found by their log target, the metrics record's line by its
        // exact text. If that text changes, the line drops out here and the counting rows fail.
        if (r.target == kSessionUtilsLogTarget || r.message == "Adding error metric...") {
            // Level and message are joined so that one string comparison checks both, as in
            // "trace|Adding error metric...".
            out.push_back(std::string(test_support::level_name(r.level)) + "|" + r.message);
        }
    }
    return out;
}

TEST(UpdateMetrics, CountsOnlyWhatTheErrorSaysCounts) {
    const GenerateRandomError refused(GenerateRandomErrorKind::BadArguments);
    const struct {
        std::string name;
        // The rows use different operation errors, so each one builds its error inside its own
        // callable and the loop needs to know only the connection.
        std::function<boost::asio::awaitable<void>(connection::HsmConnection&)> update;
        std::string debug;
        bool counts;
    } cases[] = {
        {"an error of the request's own that does not count",
         [refused](connection::HsmConnection& c) { return update_metrics(refused, c); }, "BadArguments", false},
        {"a device error",
         [](connection::HsmConnection& c) {
             return update_metrics(core::to_operation_error<GenerateRandomError>(DeviceError(DeviceErrorKind::Disconnected)), c);
         },
         "Device(Disconnected)", true},
        {"key not found",
         [](connection::HsmConnection& c) {
             return update_metrics(core::to_operation_error<EcdsaSignError>(KeyUsageError(KeyUsageErrorKind::KeyNotFound)), c);
         },
         "KeyUsage(KeyNotFound)", false},
        {"key not synchronized",
         [](connection::HsmConnection& c) {
             return update_metrics(
                 core::to_operation_error<EcdsaSignError>(KeyUsageError(KeyUsageErrorKind::KeyNotSynchronized)), c);
         },
         "KeyUsage(KeyNotSynchronized)", true},
        {"an internal error whose inner error counts",
         [](connection::HsmConnection& c) {
             // An internal error is judged by the error it wraps: the device error in here counts,
             // while BadArguments wrapped the same way in the last row does not.
             return update_metrics(core::to_operation_error<EcdsaSignError>(
                                       ProviderError::internal(DeviceError(DeviceErrorKind::DeviceError))),
                                   c);
         },
         "Provider(InternalError(DeviceError))", true},
        {"an internal error whose inner error does not count",
         [refused](connection::HsmConnection& c) {
             return update_metrics(core::to_operation_error<EcdsaSignError>(ProviderError::internal(refused)), c);
         },
         "Provider(InternalError(BadArguments))", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each row starts the node's error count at zero, so the 0 or 1
        // expected below belongs to this row alone.
        SessionFixture fx;
        auto member = fx.member("hsm-a");
        fx.fx.logs.clear();
        fx.run(c.update(*member));
        EXPECT_EQ(fx.errors_on("hsm-a"), c.counts ? 1u : 0u);
        std::vector<std::string> expected{"trace|update metrics error: " + c.debug};
        // The match is exact and ordered: a counting error gives the update's line and then the
        // record's, any other just the first.
        if (c.counts) expected.push_back("trace|Adding error metric...");
        EXPECT_THAT(metric_lines(fx.fx.logs), ElementsAreArray(expected));
    }
}

TEST(UpdateMetrics, ADisconnectedConnectionOnlyWarns) {
    SessionFixture fx;
    auto member = fx.member("hsm-a");
    // The disconnect has to finish before the update starts, and the capture is cleared after it
    // so that its own lines are not compared.
    fx.run(member->disconnect());
    fx.fx.logs.clear();
    const auto error = core::to_operation_error<GenerateRandomError>(DeviceError(DeviceErrorKind::Throttled));
    fx.run(update_metrics(error, *member));
    EXPECT_THAT(metric_lines(fx.fx.logs),
                ElementsAre("trace|update metrics error: Device(Throttled)",
                            "warning|UX000: Failed to retrieve metrics: HSM is disconnected"));
    EXPECT_EQ(error.debug(), "Device(Throttled)") << "the caller's error is left as it was";
}

}  // namespace metrics_test
}  // namespace velmora::session
