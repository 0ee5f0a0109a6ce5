#include <gtest/gtest.h>

#include "core/device_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "core/operation_error_blocks.hpp"
#include "core/tests/error_chain_stubs.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"
#include "e2e/channel_errors.hpp"

namespace velmora::e2e {
namespace channel_errors_test {

using test_support::IsError;

using namespace velmora::core;

using test_support::LogCapture;

using C = HsmConnectionErrorKind;

using E = E2eErrorKind;

using chain_stubs::SignError;
using chain_stubs::StubDispatcherError;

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
         "Handshake failed. Message: short"},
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
        EXPECT_THAT(conn, IsError(c.kind, c.text));
        if (!c.log.empty()) {
            EXPECT_TRUE(logs.contains("error|" + c.log));
            for (const auto& r : logs.records()) {
                EXPECT_EQ(r.target, "velmora_provider::ark1::hsm_connection::error") << r.message;
            }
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error->should_track_error_metric(), c.counts);
        EXPECT_EQ(c.error->is_retryable(), c.transient);
    }
}

}  // namespace channel_errors_test
}  // namespace velmora::e2e
