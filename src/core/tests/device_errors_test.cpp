#include <gtest/gtest.h>

#include "core/device_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "core/operation_error_blocks.hpp"
#include "core/tests/error_chain_stubs.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::core {
namespace {

using test_support::IsError;

using test_support::LogCapture;
using C = HsmConnectionErrorKind;

using chain_stubs::SignError;
using chain_stubs::StubDispatcherError;

struct ChainCase {
    const char* what;
    HsmConnectionError connection;
    std::string op_debug_prefix;
    std::string op_text;
    bool counts;
    bool retryable;
};

TEST(ConnectionErrorChain, ConnectionErrorEndsAsOperationError) {
    const std::string timeout_text = "Timeout trying to handle the request. Error: Timeout trying to receive response from server";
    const ChainCase cases[] = {
        {"peer closed", HsmConnectionError::disconnected_with_server("Tls disconnected. Reason: HSM actively closed the connection."),
         "Device(Disconnected)", "Communication with the device was lost during the execution of the function.", true, false},
        {"connecting", HsmConnectionError(C::ConnectingInProgress), "Device(Disconnected)",
         "Communication with the device was lost during the execution of the function.", true, false},
        {"login", HsmConnectionError::login(InnerErrorBox(FirmwareError(FirmwareErrorKind::PinIncorrect)), "hsm-2"),
         "Device(Disconnected)", "Communication with the device was lost during the execution of the function.", true, false},
        {"throttled answer", HsmConnectionError::server_response_error(FirmwareError(FirmwareErrorKind::Throttled)),
         "Device(Throttled)", "The device has throttled the request.", true, true},
        // A full audit log is the HSM's state, not throttling: counted, not retried.
        {"audit log full answer", HsmConnectionError::server_response_error(FirmwareError(FirmwareErrorKind::AuditLogFull)),
         "Provider(InternalError(ServerResponseError(AuditLogFull)))",
         "Received error from the server. Error: HSM ERROR: Firmware log buffer is full. Retrieve logs to free up buffer",
         true, false},
        {"other firmware answer",
         HsmConnectionError::server_response_error(FirmwareError::with_code(FirmwareErrorKind::KeyNotFound, 198)),
         "Provider(InternalError(ServerResponseError(KeyNotFound(198))))",
         "Received error from the server. Error: Key not found, or you don't have permission to key. Internal error code: 0x000000C6",
         false, false},
        {"timeout", HsmConnectionError::boxing(C::Timeout, StubDispatcherError(timeout_text, true, false)),
         "Provider(InternalError(Timeout(", "Timeout while talking to the HSM. " + timeout_text, true, false},
        {"failed to send",
         HsmConnectionError::with_text(C::FailedToSend, "Failed to send request to the Server. Error: Socket error. Reason: x"),
         "Provider(InternalError(FailedToSend(",
         "Failed to send request to the HSM. Failed to send request to the Server. Error: Socket error. Reason: x", true, true},
        {"invalid ca path", HsmConnectionError::with_text(C::E2eInvalidCACertPath, "C:\\ca.pem"),
         "Provider(InternalError(E2eInvalidCACertPath(", "Could not read config-referenced file at location: \"C:\\\\ca.pem\"",
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string connection_text = c.connection.display();
        LogCapture logs;
        const auto op = to_operation_error<SignError>(c.connection);
        EXPECT_TRUE(op.debug().starts_with(c.op_debug_prefix)) << op.debug();
        EXPECT_EQ(op.display(), c.op_text);
        EXPECT_EQ(op.should_track_error_metric(), c.counts);
        EXPECT_EQ(op.is_retryable(), c.retryable);
        EXPECT_TRUE(logs.contains("error|" + connection_text));
    }
}

TEST(ConnectionErrorChain, DisconnectLogsTheDispatcherMessage) {
    LogCapture logs;
    const auto e = HsmConnectionError::disconnected_with_server("Tls disconnected. Reason: HSM actively closed the connection.");
    EXPECT_THAT(e, IsError(C::Disconnected));
    EXPECT_TRUE(logs.contains(
        "error|Disconnected with server. Message: Tls disconnected. Reason: HSM actively closed the connection."));
}

TEST(ConnectionErrorAnswers, DelegatedAnswersFollowThePayload) {
    const struct {
        const char* what;
        std::unique_ptr<VelmoraInnerError> error;
        bool counts;
        bool transient;
    } cases[] = {
        {"login asks the login error",
         std::make_unique<HsmConnectionError>(
             HsmConnectionError::login(InnerErrorBox(FirmwareError(FirmwareErrorKind::LoginPending)), "h")),
         false, true},
        {"state transition", std::make_unique<HsmConnectionError>(HsmConnectionError::invalid_state_transition(
                                 HsmConnectionState::Ready, HsmConnectionState::Connecting)),
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error->should_track_error_metric(), c.counts);
        EXPECT_EQ(c.error->is_retryable(), c.transient);
    }
}

}  // namespace
}  // namespace velmora::core
