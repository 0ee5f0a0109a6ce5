/*
 * Checks which failures lead to a retry, under which RetryAction, and that a refused failure is
 * explained in a log record. Connection failures are judged by their kind and any firmware facts
 * that come with them, answers by the firmware facts. The same facts can give different results on
 * the two paths.
 */
#include "config/retry_decision.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace velmora::config {
namespace retry_decision_test {

// Minimal error whose text reappears at the end of the refusal record, which lets the tests
// compare whole messages.
class TextError final : public core::Error {
public:
    explicit TextError(std::string text) : text_(std::move(text)) {}
    [[nodiscard]] std::string display() const override { return text_; }
    [[nodiscard]] std::string debug() const override { return text_; }

private:
    std::string text_;
};

using FK = FirmwareErrorFacts::Kind;
using CK = ConnectionFailureKind;

TEST(RetryDecision, ConnectionFailures) {
    struct Case {
        CK kind;
        std::optional<FirmwareErrorFacts> firmware;
        std::optional<RetryAction> action;
    };
    // Apart from Throttled, a ServerResponseError is retried here only when kind and number match
    // as a pair: InternalError with 2 or InvalidSession with 139, but not InternalError with 3 or
    // InvalidSession with 2.
    const Case cases[] = {
        {CK::E2eResponseProcessingError, std::nullopt, RetryAction::E2eResponseProcessing},
        {CK::Disconnected, std::nullopt, RetryAction::ConnectionError},
        {CK::ServerResponseError, FirmwareErrorFacts{FK::Throttled, 0}, RetryAction::Throttled},
        {CK::ServerResponseError, FirmwareErrorFacts{FK::InternalError, 2}, RetryAction::E2eServerError},
        {CK::ServerResponseError, FirmwareErrorFacts{FK::InvalidSession, 139}, RetryAction::E2eServerError},
        {CK::ServerResponseError, FirmwareErrorFacts{FK::InternalError, 3}, std::nullopt},
        {CK::ServerResponseError, FirmwareErrorFacts{FK::InvalidSession, 2}, std::nullopt},
        {CK::ServerResponseError, FirmwareErrorFacts{FK::Other, 2}, std::nullopt},
        {CK::Other, std::nullopt, std::nullopt},  // e.g. a time-out: not retried here
    };
    const TextError error("Timeout while talking to the HSM.");
    for (const Case& c : cases) {
        test_support::LogCapture logs;
        EXPECT_EQ(retry_action_for_connection_failure(c.kind, c.firmware, error), c.action);
        auto records = logs.take();
        if (c.action) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].target, "velmora_provider::common::retry");
            EXPECT_EQ(records[0].level, spdlog::level::debug);
            EXPECT_EQ(records[0].message, "Request will not be retried due to connection error: Timeout while talking to the HSM.");
        }
    }
}

TEST(RetryDecision, Answers) {
    const TextError firmware("The HSM could not process the response.");
    test_support::LogCapture logs;
    EXPECT_EQ(retry_action_for_answer(FirmwareErrorFacts{FK::Throttled, 0}, &firmware), RetryAction::Throttled);
    // Without a firmware error there is nothing to retry or explain, so the error may be null and
    // no record is made.
    EXPECT_EQ(retry_action_for_answer(std::nullopt, nullptr), std::nullopt);
    EXPECT_TRUE(logs.take().empty());

    // This pair is retried as E2eServerError when it arrives as a connection failure; in an answer
    // it is final.
    EXPECT_EQ(retry_action_for_answer(FirmwareErrorFacts{FK::InternalError, 2}, &firmware), std::nullopt);
    auto records = logs.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Request will not be retried due to firmware error: The HSM could not process the response.");
}

}  // namespace retry_decision_test
}  // namespace velmora::config
