// The retry verdict on what one send returned.

#include "connection/retry_action.hpp"

#include <gtest/gtest.h>

#include "codec/json_extension.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::connection {
namespace retry_action_test {

using test_support::IsError;

using config::RetryAction;
using core::FirmwareError;
using core::FirmwareErrorKind;
using core::HsmConnectionError;
using core::HsmConnectionErrorKind;

// A response that did arrive, whatever its status. The default header belongs to an ordinary
// command, so the payload is not treated as a JSON reply unless a case asks for it.
SendResult answer(std::uint32_t status, std::uint8_t msg_type = 0x57, std::uint16_t opcode = 0x21C,
                  std::string_view payload = {}) {
    marshaling::HsmResponse r;
    r.header.status = status;
    r.header.msg_type = msg_type;
    r.header.opcode = opcode;
    r.payload.assign(payload.begin(), payload.end());
    return r;
}

// Sets both the message type and the opcode of the JSON extension. With the default status 0 the
// verdict depends on the text; a failing status decides before the text is read.
SendResult json_reply(std::string_view json, std::uint32_t status = 0) {
    return answer(status, codec::kJsonExtensionMsgType, codec::kJsonExtensionOpcode, json);
}

SendResult failure(HsmConnectionError e) { return std::unexpected(std::move(e)); }

// A firmware failure that reaches the caller as an error, in contrast to answer(), where the code
// is still a status in the header.
SendResult firmware(FirmwareErrorKind kind, std::uint32_t code) {
    return failure(HsmConnectionError::server_response_error(FirmwareError::with_code(kind, code)));
}

TEST(RetryAction, VerdictOnEachOutcome) {
    constexpr const char* kNoLine = "";
    // Beginnings of the two debug lines; the reason that follows varies. The firmware line belongs
    // to a response that was received, the connection line to an outcome that is itself an error,
    // even when that error wraps a firmware error.
    constexpr const char* kFirmwareLine = "Request will not be retried due to firmware error: ";
    constexpr const char* kConnectionLine = "Request will not be retried due to connection error: ";
    struct Case {
        const char* name;
        SendResult outcome;
        // No value means no retry, which is the verdict for success as well as for a failure that
        // is final.
        std::optional<RetryAction> action;
        const char* debug_line;
    };
    // Neighbouring codes show that the kind alone does not decide: InternalError is retried with
    // code 2 but not with 3, and InvalidSession with 139 but not with 140. Status 187 gives
    // Throttled even when the JSON beside it is unreadable. A readable JSON reply with some other
    // error is not retried and writes no line.
    const Case cases[] = {
        {"success", answer(0), std::nullopt, kNoLine},
        {"busy", answer(187), RetryAction::Throttled, kNoLine},
        {"audit log full", answer(261), std::nullopt, kFirmwareLine},
        {"other firmware error", answer(168), std::nullopt, kFirmwareLine},
        {"JSON reply over its limit", json_reply(R"({"request_id":"1","body":{"operation":"Error","result":{"kind":"ThroughputLimitExceeded"}}})"),
         RetryAction::Throttled, kNoLine},
        {"JSON reply over its limit, object form",
         json_reply(R"({"request_id":"1","body":{"operation":"Error","result":{"kind":{"ThroughputLimitExceeded":null}}}})"),
         RetryAction::Throttled, kNoLine},
        {"JSON reply with another error", json_reply(R"({"request_id":"1","body":{"operation":"Error","result":{"kind":"ObjectNotFound"}}})"),
         std::nullopt, kNoLine},
        {"JSON reply with a result", json_reply(R"({"request_id":"1","body":{"operation":"DestroyObject","result":null}})"),
         std::nullopt, kNoLine},
        {"JSON reply unreadable", json_reply("not json"), std::nullopt, kFirmwareLine},
        {"JSON reply without request id", json_reply(R"({"body":{"operation":"Error","result":{"kind":"ThroughputLimitExceeded"}}})"),
         std::nullopt, kFirmwareLine},
        {"unreadable payload of another command", answer(0, 0x57, 1, "not json"), std::nullopt, kNoLine},
        {"JSON reply with a failing status", json_reply("not json", 187), RetryAction::Throttled, kNoLine},
        {"answer not decrypted",
         failure(HsmConnectionError::boxing(HsmConnectionErrorKind::E2eResponseProcessingError,
                                            HsmConnectionError(HsmConnectionErrorKind::Disconnected))),
         RetryAction::E2eResponseProcessing, kNoLine},
        {"disconnected", failure(HsmConnectionError(HsmConnectionErrorKind::Disconnected)), RetryAction::ConnectionError,
         kNoLine},
        {"throttled error", firmware(FirmwareErrorKind::Throttled, 187), RetryAction::Throttled, kNoLine},
        {"audit log full error", failure(HsmConnectionError::server_response_error(FirmwareError(FirmwareErrorKind::AuditLogFull))),
         std::nullopt, kConnectionLine},
        {"bad record", firmware(FirmwareErrorKind::InternalError, 2), RetryAction::E2eServerError, kNoLine},
        {"other internal error", firmware(FirmwareErrorKind::InternalError, 3), std::nullopt, kConnectionLine},
        {"invalid session 139", firmware(FirmwareErrorKind::InvalidSession, 139), RetryAction::E2eServerError, kNoLine},
        {"invalid session 140", firmware(FirmwareErrorKind::InvalidSession, 140), std::nullopt, kConnectionLine},
        {"time-out", failure(HsmConnectionError::boxing(HsmConnectionErrorKind::Timeout,
                                                         HsmConnectionError(HsmConnectionErrorKind::Disconnected))),
         std::nullopt, kConnectionLine},
        {"send failed", failure(HsmConnectionError::with_text(HsmConnectionErrorKind::FailedToSend, "gone")), std::nullopt,
         kConnectionLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so a line from an earlier case cannot satisfy or spoil this
        // one.
        test_support::LogCapture logs;
        EXPECT_EQ(get_retry_action(c.outcome), c.action);
        const bool firmware_line = logs.contains(spdlog::level::debug, kFirmwareLine);
        const bool connection_line = logs.contains(spdlog::level::debug, kConnectionLine);
        // Going through string_view compares the text; two plain char pointers would compare
        // addresses. Both lines are checked in each case, so kNoLine demands that neither was
        // written.
        EXPECT_EQ(firmware_line, std::string_view(c.debug_line) == kFirmwareLine);
        EXPECT_EQ(connection_line, std::string_view(c.debug_line) == kConnectionLine);
    }
}

// Covers the overloads for secret responses, with a table that follows the one above except where
// the payload would matter.
TEST(RetryAction, VerdictOnEachSecretOutcome) {
    using SecretResult = std::expected<marshaling::SecretHsmResponse, HsmConnectionError>;
    // Turns a plain outcome into its secret counterpart so that the builders above can be reused.
    // An error is passed through unchanged, and only a received response is converted.
    const auto secret = [](const SendResult& plain) -> SecretResult {
        if (!plain) return std::unexpected(plain.error());
        return marshaling::to_secret_response(*plain);
    };
    constexpr const char* kNoLine = "";
    constexpr const char* kFirmwareLine = "Request will not be retried due to firmware error: ";
    constexpr const char* kConnectionLine = "Request will not be retried due to connection error: ";
    // The same reply that counts as throttled in the plain table. Here it yields no retry with
    // status 0, and Throttled only when the status itself is 187.
    constexpr const char* kThroughput =
        R"({"request_id":"1","body":{"operation":"Error","result":{"kind":"ThroughputLimitExceeded"}}})";
    struct Case {
        const char* name;
        SecretResult outcome;
        std::optional<RetryAction> action;
        const char* debug_line;
    };
    const Case cases[] = {
        {"success", secret(answer(0, 0x56, 0x2F, "key material")), std::nullopt, kNoLine},
        {"busy", secret(answer(187)), RetryAction::Throttled, kNoLine},
        {"audit log full", secret(answer(261)), std::nullopt, kFirmwareLine},
        {"other firmware error", secret(answer(168)), std::nullopt, kFirmwareLine},
        // Only the status is read: a JSON-extension header does not make the payload a reply.
        {"JSON-extension header, payload over its limit", secret(json_reply(kThroughput)), std::nullopt, kNoLine},
        {"JSON-extension header, busy status", secret(json_reply(kThroughput, 187)), RetryAction::Throttled, kNoLine},
        {"disconnected", secret(failure(HsmConnectionError(HsmConnectionErrorKind::Disconnected))),
         RetryAction::ConnectionError, kNoLine},
        {"throttled error", secret(firmware(FirmwareErrorKind::Throttled, 187)), RetryAction::Throttled, kNoLine},
        {"audit log full error",
         secret(failure(HsmConnectionError::server_response_error(FirmwareError(FirmwareErrorKind::AuditLogFull)))),
         std::nullopt, kConnectionLine},
        {"bad record", secret(firmware(FirmwareErrorKind::InternalError, 2)), RetryAction::E2eServerError, kNoLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture logs;
        EXPECT_EQ(get_retry_action(c.outcome), c.action);
        // The overload for a bare response can be asked only when there is one. It must agree with
        // the verdict on the whole outcome.
        if (c.outcome) {
            EXPECT_EQ(get_retry_action(*c.outcome), c.action) << "the answer alone";
        }
        const bool firmware_line = logs.contains(spdlog::level::debug, kFirmwareLine);
        const bool connection_line = logs.contains(spdlog::level::debug, kConnectionLine);
        EXPECT_EQ(firmware_line, std::string_view(c.debug_line) == kFirmwareLine);
        EXPECT_EQ(connection_line, std::string_view(c.debug_line) == kConnectionLine);
    }
}

// The header status is 0, so the error comes from the cut-off JSON alone: firmware_error_of
// reports a reply it cannot parse as a processing failure instead of taking it for success.
TEST(RetryAction, UnreadableJsonReplyIsAProcessingFailure) {
    const auto r = json_reply("{");
    const auto e = firmware_error_of(*r);
    ASSERT_TRUE(e);
    EXPECT_THAT(*e, IsError(FirmwareErrorKind::HsmResponseProcessing));
}

}  // namespace retry_action_test
}  // namespace velmora::connection
