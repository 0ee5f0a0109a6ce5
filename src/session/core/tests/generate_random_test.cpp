// Random generation through the request driver over scripted answers: the size limits,
// what each answer becomes, the metric it records and the lines it writes.

#include "session/core/generate_random.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/random_commands.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_matchers.hpp"

namespace velmora::session {
namespace generate_random_test {

using test_support::IsError;

using ::testing::Contains;
using spdlog::level::err;
using fixtures::answer;
using fixtures::FixedRetry;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;
using Bytes = std::vector<std::uint8_t>;

// Statuses for the scripted answers; an answer with status 0 is a success.
constexpr std::uint32_t kBadArgumentsStatus = 130;
constexpr std::uint32_t kKeyNotFoundStatus = 198;
constexpr std::uint32_t kUserNotLoggedInStatus = 160;
constexpr std::uint32_t kFunctionFailedStatus = 192;
constexpr std::uint32_t kDeviceFailureStatus = 152;
constexpr std::uint32_t kThrottledStatus = 187;
constexpr std::uint32_t kUserAlreadyLoggedInStatus = 156;

Bytes bytes_of(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

// Holds one session whose retry policy is FixedRetry(2) and one scripted HSM side. The session is
// built from fx_, so fx_ has to stay declared before it.
class GenerateRandomTest : public ::testing::Test {
protected:
    // Runs the whole request to its end on the fixture, so tests get a plain result and can look
    // at the logs and sent requests right after.
    std::expected<Bytes, GenerateRandomError> generate(std::size_t count) {
        return fx_.run(generate_random(session_->internal(), count, io_.io()));
    }
    // Keeps only the records of this feature's log target at the given level, so lines from the
    // driver or the session do not disturb the checks.
    std::vector<std::string> lines(spdlog::level::level_enum level) const {
        return fx_.fx.messages(kGenerateRandomLogTarget, level);
    }

    SessionFixture fx_;
    std::shared_ptr<BreltonSession> session_ = fx_.session_with(std::make_unique<FixedRetry>(2));
    ScriptedIo io_;
};

// Zero bytes is a success with an empty result, while 8857 is the first size refused, one above
// the limit of 8856.
TEST_F(GenerateRandomTest, SizesOutsideTheLimitAskNoHsm) {
    const struct {
        std::size_t count;
        std::string error;  // empty: no bytes, no error
    } cases[] = {
        {0, ""},
        {8857, "Requested 8857 random bytes, more than the maximum of 8856"},
        {70000, "Requested 70000 random bytes, more than the maximum of 8856"},
    };
    // A success is scripted although no request is expected, so a request sent by mistake would be
    // answered and then show up in sent_to().
    io_.script({ScriptedIo::reply(answer(0))});
    for (const auto& c : cases) {
        auto result = generate(c.count);
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value());
            EXPECT_TRUE(result->empty());
        } else {
            EXPECT_THAT(result, IsError(GenerateRandomErrorKind::RequestTooLarge, c.error));
        }
        // The starting line is written for refused sizes too. Contains is used because the fixture
        // is shared and lines of earlier rows are still there.
        EXPECT_THAT(lines(spdlog::level::info), Contains(fmt::format("Starting to generate {} random bytes.", c.count)));
    }
    // Checked once after the loop, since the script is set only once and one stray request from
    // any row would remain visible.
    EXPECT_TRUE(io_.sent_to().empty());
}

// Covers answers with a defined outcome. A wrong length is found after the HSM reported success,
// so it records no error metric; a refusal records one, even when a retry then succeeds.
TEST_F(GenerateRandomTest, AnswersBecomeBytesOrErrors) {
    const struct {
        std::string name;
        std::size_t count;
        std::vector<marshaling::HsmResponse> answers;  // in order; the last repeats
        // In a length mismatch the requested size comes first: (32, 31) means 32 asked for and 31
        // received.
        std::string result;                            // debug form of the error; empty: the last answer's bytes
        std::size_t error_metrics;
    } cases[] = {
        {"the largest request", kMaxRandomBytes, {answer(0, bytes_of(kMaxRandomBytes, 1))}, "", 0},
        {"a short answer", 32, {answer(0, bytes_of(31, 1))}, "ResponseLengthMismatch(32, 31)", 0},
        {"a long answer", 32, {answer(0, bytes_of(33, 1))}, "ResponseLengthMismatch(32, 33)", 0},
        {"bad arguments", 32, {answer(kBadArgumentsStatus)}, "BadArguments", 1},
        {"nobody logged in", 32, {answer(kUserNotLoggedInStatus)}, "UserNotLoggedIn", 1},
        {"function failed", 32, {answer(kFunctionFailedStatus)}, "Provider(FunctionFailed)", 1},
        {"device failure", 32, {answer(kDeviceFailureStatus)}, "Device(DeviceError)", 1},
        {"throttled, then answered", 16, {answer(kThrottledStatus), answer(0, bytes_of(16, 9))}, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each row keeps metrics and log lines from adding up. The scripted
        // side is shared, so each row sets its own script before it runs.
        SessionFixture fx;
        auto session = fx.session_with(std::make_unique<FixedRetry>(2));
        std::vector<ScriptedIo::Step> steps;
        for (const auto& a : c.answers) steps.push_back(ScriptedIo::reply(a));
        io_.script(steps);
        auto result = fx.run(generate_random(session->internal(), c.count, io_.io()));
        // Each scripted answer is used by exactly one request: the plain refusals are not retried,
        // and the throttled one is retried once, giving two requests.
        EXPECT_EQ(io_.sent_to().size(), c.answers.size());
        EXPECT_EQ(fx.errors_on("hsm-a"), c.error_metrics);
        if (c.result.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error().debug();
            // The bytes must come from the answer that succeeded, which is the last one in the
            // list.
            EXPECT_EQ(*result, c.answers.back().payload);
            EXPECT_THAT(fx.fx.messages(kGenerateRandomLogTarget, spdlog::level::debug),
                        Contains(fmt::format("Successfully generated {} random bytes", c.count)));
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().debug(), c.result);
        }
        // These outcomes reach the caller as errors of their own kind and leave nothing at error
        // level, unlike the unexpected ones tested further down.
        EXPECT_TRUE(fx.fx.messages(kGenerateRandomLogTarget, err).empty());
    }
}

TEST_F(GenerateRandomTest, TheRequestCarriesTheChosenConnectionsHandleAndTheCount) {
    io_.script({ScriptedIo::reply(answer(0, bytes_of(8, 0)))});
    ASSERT_TRUE(generate(8).has_value());
    const auto requests = io_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The expected request is built by the codec itself, so the comparison covers the whole
    // request and not just the handle and the count.
    const auto expected = codec::create_generate_random_request(0x3A, 8);  // the fake's cryptographic handle
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(requests[0], *expected);
}

// Firmware errors with no meaning for random generation are wrapped twice: the result holds a
// provider error of kind InternalError, which holds the firmware error. Each layer is checked for
// null before the next is read, and the original kind must survive.
TEST(GenerateRandom, AnUnexpectedFirmwareErrorIsInternal) {
    const struct {
        std::string name;
        std::uint32_t status;
        core::FirmwareErrorKind kind;
    } cases[] = {
        {"key not found", kKeyNotFoundStatus, core::FirmwareErrorKind::KeyNotFound},
        {"user already logged in is no success here", kUserAlreadyLoggedInStatus,
         core::FirmwareErrorKind::UserAlreadyLoggedIn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture fx;
        ScriptedIo io;
        auto session = fx.session_with(std::make_unique<FixedRetry>(2));
        io.script({ScriptedIo::reply(answer(c.status))});
        auto result = fx.run(generate_random(session->internal(), 32, io.io()));
        ASSERT_THAT(result, IsError(GenerateRandomErrorKind::Provider));
        const auto* provider_part = result.error().payload_as<core::ProviderError>();
        ASSERT_NE(provider_part, nullptr);
        EXPECT_EQ(provider_part->kind(), core::ProviderErrorKind::InternalError);
        const auto* fw = provider_part->payload_as<core::FirmwareError>();
        ASSERT_NE(fw, nullptr);
        EXPECT_EQ(fw->kind(), c.kind);
        // ElementsAre demands exactly one error line, carrying the firmware error's own text.
        EXPECT_THAT(fx.fx.messages(kGenerateRandomLogTarget, err),
                    ::testing::ElementsAre("Received unexpected FirmwareError " + fw->display()));
        // One metric and one request together show that such a refusal is not retried.
        EXPECT_EQ(fx.errors_on("hsm-a"), 1u);
        EXPECT_EQ(io.sent_to().size(), 1u);
    }
}

// Throttled on every retry: the last answer is as unexpected as any other unknown refusal.
TEST(GenerateRandom, AThrottledAnswerPastItsRetriesIsLoggedAsUnexpected) {
    SessionFixture fx;
    ScriptedIo io;
    auto session = fx.session_with(std::make_unique<FixedRetry>(2));
    // The single scripted answer repeats, so each attempt is throttled and the retries run out.
    io.script({ScriptedIo::reply(answer(kThrottledStatus))});
    auto result = fx.run(generate_random(session->internal(), 32, io.io()));
    ASSERT_FALSE(result.has_value());
    // The line is written once for the final answer and not for each attempt; a throttled answer
    // followed by a good one writes none.
    EXPECT_THAT(fx.fx.messages(kGenerateRandomLogTarget, err),
                ::testing::ElementsAre(::testing::StartsWith("Received unexpected FirmwareError ")));
}

TEST_F(GenerateRandomTest, NoConnectionIsInternal) {
    // Dropped before the call, so the driver finds no connection to choose. The scripted success
    // would be used if a request went out all the same.
    session_->internal().provider_connection.reset();
    io_.script({ScriptedIo::reply(answer(0))});
    auto result = generate(32);
    ASSERT_FALSE(result.has_value());
    // A lost provider is reported as Internal, apart from the Provider and Device kinds that stand
    // for an answer from the HSM.
    EXPECT_EQ(result.error().debug(), "Internal(ProviderDisconnected)");
    // The log line is compared with this error's own text, so a change of its wording needs no
    // change here.
    const GetHsmConnectionError gone(provider::GetHsmConnectionErrorKind::ProviderDisconnected);
    EXPECT_THAT(lines(err), ::testing::ElementsAre("No available connections for the request: " + gone.display()));
    EXPECT_TRUE(io_.sent_to().empty());
}

}  // namespace generate_random_test
}  // namespace velmora::session
