#include "core/device_errors.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace velmora::core {
namespace {

using test_support::LogCapture;
using C = HsmConnectionErrorKind;
using E = E2eErrorKind;

// An operation error with the two variants a connection failure can become.
enum class SignErrorKind : std::uint8_t { Device, Provider, Session };
class SignError final : public CatalogError<SignError, SignErrorKind> {
public:
    using CatalogError::CatalogError;
    static std::span<const Row> table() noexcept {
        using Kind = SignErrorKind;
        static constexpr Row rows[] = {VELMORA_SHARED_ROW(Device), VELMORA_SHARED_ROW(Provider),
                                       VELMORA_SHARED_ROW(Session)};
        return rows;
    }
};

// Stands in for an error of the dispatcher layer, which travels boxed.
class StubDispatcherError final : public VelmoraInnerError {
public:
    StubDispatcherError(std::string text, bool counts, bool retryable)
        : text_(std::move(text)), counts_(counts), retryable_(retryable) {}
    std::string display() const override { return text_; }
    std::string debug() const override { return "RequestTimeout(..)"; }
    bool should_track_error_metric() const noexcept override { return counts_; }
    bool is_retryable() const noexcept override { return retryable_; }
    std::unique_ptr<VelmoraInnerError> clone() const override { return std::make_unique<StubDispatcherError>(*this); }

private:
    std::string text_;
    bool counts_;
    bool retryable_;
};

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
    EXPECT_EQ(e.kind(), C::Disconnected);
    EXPECT_TRUE(logs.contains(
        "error|Disconnected with server. Message: Tls disconnected. Reason: HSM actively closed the connection."));
}

TEST(E2eErrorChain, EndToEndErrorsBecomeConnectionErrors) {
    const struct {
        E2eError error;
        C kind;
        std::string text;
        std::string log;  // error-level line written by the conversion, if any
    } cases[] = {
        {E2eError(E::InvalidCACertPath, {Field::text("/x/ca.pem")}), C::E2eInvalidCACertPath,
         "Could not read config-referenced file at location: \"/x/ca.pem\"", ""},
        {E2eError::server_connection(StubDispatcherError("Server is disconnected. Error: gone", true, false)),
         C::Disconnected, "HSM is disconnected",
         "Server connection hit an error during e2e negotiation. Internal Error: Server is disconnected. Error: gone"},
        {E2eError::handshake_step_request_failed("bad", 2), C::E2eInitializeError,
         "Failed to initialize E2E with the HSM. E2E handshake step. Request type failed: 2. Reason: bad", ""},
        {E2eError::handshake_step_response_failed("short", 3), C::Disconnected, "HSM is disconnected",
         "Handshake failed. Message: E2E handshake step. Response type failed: 3. Reason: short"},
        {E2eError(E::E2eInitializeFailed), C::E2eInitializeError,
         "Failed to initialize E2E with the HSM. E2E Encryption Initialization failed", ""},
        {E2eError(E::E2eInitializeResponseFailed), C::Disconnected, "HSM is disconnected",
         "Could not process E2e initialization response."},
        {E2eError(E::EncryptFailed), C::E2eRequestProcessingError,
         "E2e failed to process the request. Failed to encrypt using E2e session keys.", ""},
        {E2eError(E::DecryptFailed), C::E2eResponseProcessingError,
         "E2e failed to process the HSM response. Failed to decrypt using e2e.", ""},
        {E2eError(E::Disconnected, {Field::text("eof")}), C::Disconnected, "HSM is disconnected",
         "E2e disconnected. Message: eof"},
        {E2eError::server_response_error(FirmwareError(FirmwareErrorKind::Throttled)), C::ServerResponseError,
         "Received error from the server. Error: The HSM could not queue the request for processing.", ""},
        {E2eError(E::E2eResponseLengthExceeded), C::E2eInternalError,
         "Internal E2e error received. E2E response received with length larger than allowed maximum.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.debug());
        LogCapture logs;
        const auto conn = hsm_connection_error_from(c.error);
        EXPECT_EQ(conn.kind(), c.kind);
        EXPECT_EQ(conn.display(), c.text);
        if (!c.log.empty()) {
            EXPECT_TRUE(logs.contains("error|" + c.log));
        } else {
            EXPECT_FALSE(logs.any_at("error"));
        }
    }
}

TEST(E2eErrorChain, ThrottledAnswerTravelsToDeviceThrottled) {
    LogCapture logs;
    const auto op = to_operation_error<SignError>(
        hsm_connection_error_from(E2eError::server_response_error(FirmwareError(FirmwareErrorKind::Throttled))));
    EXPECT_EQ(op.debug(), "Device(Throttled)");
    EXPECT_TRUE(op.is_retryable());
}

TEST(ConnectionErrorAnswers, DelegatedAnswersFollowThePayload) {
    const struct {
        const char* what;
        std::unique_ptr<VelmoraInnerError> error;
        bool counts;
        bool transient;
    } cases[] = {
        {"e2e tls cert file does not count",
         std::make_unique<E2eError>(E::InvalidTlsVersion,
                                    Fields{Field::value(E2eTlsContextError(E2eTlsContextErrorKind::CertFile,
                                                                           {Field::text("ca.pem"), Field::text("x")}))}),
         false, false},
        {"e2e tls min version counts",
         std::make_unique<E2eError>(E::InvalidTlsVersion,
                                    Fields{Field::value(E2eTlsContextError(E2eTlsContextErrorKind::MinTlsVersion,
                                                                           {Field::text("TLSv1.3"), Field::text("x")}))}),
         true, false},
        {"e2e server connection asks the dispatcher error",
         std::make_unique<E2eError>(E2eError::server_connection(StubDispatcherError("x", false, true))), false, true},
        {"login asks the login error",
         std::make_unique<HsmConnectionError>(
             HsmConnectionError::login(InnerErrorBox(FirmwareError(FirmwareErrorKind::LoginPending)), "h")),
         false, true},
        {"state transition", std::make_unique<HsmConnectionError>(HsmConnectionError::invalid_state_transition(
                                 HsmConnectionState::Ready, HsmConnectionState::Connecting)),
         true, false},
        {"mitigation boxes its cause",
         std::make_unique<PersistentKeyMitigationError>(PersistentKeyMitigationError::about_key(
             PersistentKeyMitigationErrorKind::ProcessResponse, FirmwareError(FirmwareErrorKind::ObjectNotSynced), 7)),
         true, true},
        {"pool terminated", std::make_unique<ConnectionPoolTerminated>(), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error->should_track_error_metric(), c.counts);
        EXPECT_EQ(c.error->is_retryable(), c.transient);
    }
}

TEST(ConnectionErrorText, PayloadOrderAndSources) {
    const auto transition =
        HsmConnectionError::invalid_state_transition(HsmConnectionState::Ready, HsmConnectionState::Connecting);
    EXPECT_EQ(transition.display(), "Can not transition from Ready to Connecting.");
    const auto login = HsmConnectionError::login(InnerErrorBox(FirmwareError(FirmwareErrorKind::UserLocked)), "hsm-1");
    EXPECT_TRUE(login.display().starts_with("The HSM hsm-1 could not be authenticated"));
    EXPECT_EQ(login.source(), nullptr);  // the login error is held by value

    const auto timeout = HsmConnectionError::boxing(C::Timeout, StubDispatcherError("t", true, false));
    ASSERT_NE(timeout.source(), nullptr);
    EXPECT_EQ(timeout.source()->display(), "t");

    const auto mitigation = PersistentKeyMitigationError::about_key(PersistentKeyMitigationErrorKind::RequestCreation,
                                                                    FirmwareError(FirmwareErrorKind::KeySize), 42);
    EXPECT_EQ(mitigation.display(),
              "Failed to create mitigation request for persistent key with handle: 42. Reason: Incorrect key length.");
    EXPECT_EQ(E2eChannelError(E2eChannelErrorKind::TlsRecordLengthIsZero).display(), "TlsRecordLengthIsZero");
    EXPECT_EQ(ServerVersionRequestError(ServerVersionRequestErrorKind::UnexpectedHeaderGenerationError,
                                        {Field::text("bad \"hdr\"")})
                  .display(),
              "Unexpected error. Error: \"bad \\\"hdr\\\"\"");
}

}  // namespace
}  // namespace velmora::core
