// The Triple-DES retry loop with scripted attempts and a strategy that never waits: how
// many attempts each outcome leads to, what it logs, and where the attempt cap stops it.

#include "session/mechanisms/cipher/des3_request_retry.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/tests/session_fixtures.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace des3_request_retry_test {

using config::RetryAction;
using fixtures::FixedRetry;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;
using provider::Des3CbcError;
using provider::Des3CbcErrorKind;
namespace level = spdlog::level;

// One 8-byte DES block. The retry test looks at whether an attempt succeeded, not at these bytes.
const marshaling::Bytes kOut{9, 8, 7, 6, 5, 4, 3, 2};

enum class Step { Accepted, Throttled, Refused };

// Builds what one attempt hands to the retry loop: its result and the action that tells the loop
// whether to try again. An empty action means the outcome is final, for a success as well as for a
// failure.
Des3Attempt<Des3CbcError> attempt_of(Step step) {
    switch (step) {
        case Step::Accepted: return {kOut, std::nullopt};
        case Step::Throttled:
            // The action goes beside the error, and the loop's log lines name it ("due to
            // Throttled").
            return {std::unexpected(core::to_operation_error<Des3CbcError>(core::DeviceError(core::DeviceErrorKind::Throttled))),
                    RetryAction::Throttled};
        // Leaves the switch for the shared return below, so the function returns a value on every
        // path.
        case Step::Refused: break;
    }
    return {std::unexpected(core::arguments_bad<Des3CbcError>()), std::nullopt};
}
constexpr Step accepted = Step::Accepted;
constexpr Step throttled = Step::Throttled;
constexpr Step refused = Step::Refused;

TEST(Des3RequestRetry, AttemptsFollowTheRetryActionAndTheStrategy) {
    // A marker and not a count: the loop below turns it into a null strategy.
    constexpr std::uint64_t kNoStrategy = UINT64_MAX;
    const struct {
        const char* name;
        std::uint64_t retries;  // kNoStrategy: the session has none
        // Must hold at least one step, since the index below is capped at size() - 1. With
        // {throttled, accepted}, attempts 0 and 1 take their own step and later ones would take
        // `accepted`.
        std::vector<Step> script;  // the last one repeats
        bool succeeds;
        std::size_t attempts;
        std::vector<std::pair<level::level_enum, std::string>> lines;  // each logged exactly once
    } cases[] = {
        {"success at once", 2, {accepted}, true, 1, {}},
        {"a failure not to be retried", 2, {refused}, false, 1, {}},
        {"throttled once, then accepted", 2, {throttled, accepted}, true, 2,
         {{level::warn, "Request failed due to Throttled. Waiting 0ms for retry"}}},
        {"no strategy", kNoStrategy, {throttled}, false, 1, {{level::trace, "No retries configured"}}},
        {"two retries, always throttled", 2, {throttled}, false, 3,
         {{level::warn, "Retries exhausted after 3 attempt(s) due to Some(Throttled). Will not retry further."}}},
        {"the cap ends it before a 255th wait", 1000, {throttled}, false, 255,
         {{level::warn, "Max retry #255 reached. Will not retry further"}}},
    };
    // A new fixture for each row starts the session, the captured logs and the wait list from
    // nothing, so the counts below belong to one row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture fx;
        test_support::LogCapture& logs = fx.fx.logs;
        auto session = c.retries == kNoStrategy ? fx.session_with(nullptr) : fx.session_with(std::make_unique<FixedRetry>(c.retries));
        ScriptedIo waits;
        std::size_t attempts = 0;
        // The lambda is a coroutine that reaches its captures by reference, so `attempt`,
        // `attempts` and the row must outlive the run. They do, because fx.run hands back the
        // finished result before the iteration ends.
        Des3AttemptFn<Des3CbcError> attempt = [&]() -> boost::asio::awaitable<Des3Attempt<Des3CbcError>> {
            const Step step = c.script[std::min(attempts, c.script.size() - 1)];
            ++attempts;
            co_return attempt_of(step);
        };
        auto result = fx.run(des3_request_with_retry<Des3CbcError>(session->internal(), attempt, waits.io()));
        EXPECT_EQ(result.has_value(), c.succeeds);
        // The first attempt is not a retry: 2 allowed retries give 3 attempts and 2 waits. With
        // 1000 allowed, the cap stops the loop at 255 attempts and 254 waits.
        EXPECT_EQ(attempts, c.attempts);
        // One wait between two attempts, none after the last.
        EXPECT_EQ(waits.waits().size(), c.attempts - 1);
        // Rows with an empty list make no claim about the log.
        for (const auto& [lvl, line] : c.lines) EXPECT_EQ(logs.count(lvl, line), 1U) << line;
    }
}

}  // namespace des3_request_retry_test
}  // namespace velmora::session
