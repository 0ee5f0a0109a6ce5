/*
 * Checks how failures from the HSM connection and the firmware become key export and key format
 * errors, and which of them leave a log line. The table-driven cases pair a source error with the
 * start of the expected debug text and a flag for logging. Each case starts its own log capture,
 * runs one conversion and compares everything captured. Lost connections turn into device errors
 * and are logged, while failures with no mapping of their own are boxed as internal provider
 * errors without a log line.
 */
#include <gtest/gtest.h>

#include "session/mechanisms/wrap_derive/key_export_conversions.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {

using test_support::IsError;

namespace key_export_conversions_test {

using core::FirmwareError;
using core::FirmwareErrorKind;
using core::HsmConnectionError;
using C = core::HsmConnectionErrorKind;
using test_support::LogCapture;

TEST(KeyExportErrorFromHsmConnectionError, DeviceCasesAreLoggedOthersBoxedSilently) {
    struct Case {
        const char* what;
        HsmConnectionError error;
        // Only the start is compared, because a boxed error continues with the text of the error
        // inside it. The open parenthesis in "Provider(InternalError(" shows that something is
        // boxed there.
        std::string_view debug_prefix;
        bool logged;
    };
    // Throttled and DeviceFailure arrive in the same server response wrapper, so the firmware kind
    // inside decides: the first becomes a logged device error, the second is boxed.
    const Case cases[] = {
        {"connecting", HsmConnectionError(C::ConnectingInProgress), "Device(Disconnected)", true},
        {"disconnected", HsmConnectionError(C::Disconnected), "Device(Disconnected)", true},
        {"login", HsmConnectionError::login(FirmwareError(FirmwareErrorKind::TokenNotPresent), "10.0.0.1:2225"),
         "Device(Disconnected)", true},
        // Throttled is the device's, as for every other operation.
        {"throttled", HsmConnectionError::server_response_error(FirmwareError(FirmwareErrorKind::Throttled)),
         "Device(Throttled)", true},
        {"other firmware answer",
         HsmConnectionError::server_response_error(FirmwareError::with_code(FirmwareErrorKind::DeviceFailure, 152)),
         "Provider(InternalError(", false},
        {"state transition",
         HsmConnectionError::invalid_state_transition(core::HsmConnectionState::Ready, core::HsmConnectionState::Ready),
         "Provider(InternalError(", false},
        {"failed to send", HsmConnectionError::with_text(C::FailedToSend, "socket closed"), "Provider(InternalError(",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = c.error.display();
        // The capture starts anew for each case and before the conversion, so its lines belong to
        // this case alone.
        LogCapture logs;
        // The operation name passed here is the one that appears in the logged sentence.
        const KeyExportError e = key_export_error_from_hsm_connection_error(c.error, "key_export");
        EXPECT_TRUE(e.debug().starts_with(c.debug_prefix)) << e.debug();
        if (c.logged) {
            // Comparing the whole list also proves that exactly one line was written, at error
            // level and ending in the source error's own text.
            EXPECT_EQ(logs.lines(), std::vector<std::string>{"error|Failed to send key_export request to HSM. " + text});
        } else {
            EXPECT_TRUE(logs.lines().empty());
            // Nothing was logged for this failure, so the boxed error must still carry the full
            // text.
            EXPECT_EQ(e.display(), c.error.display()) << "the connection error is boxed whole";
        }
    }
}

TEST(KeyExportErrorFromFirmwareError, OnlyTheUnextractableAnswerIsTheKeys) {
    {
        // The block ends this capture before the loop below starts its own.
        LogCapture logs;
        const KeyExportError e = key_export_error_from_firmware_error(FirmwareError(FirmwareErrorKind::UnextractableKey));
        EXPECT_THAT(e, IsError(KeyExportErrorKind::KeyUnextractable,
                               "The key's attributes do not allow it to be extracted."));
        // A key that may not be extracted is a result of its attributes, so it stays out of the
        // error metric and is logged at info level only.
        EXPECT_FALSE(e.should_track_error_metric());
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"info|Key does not have the extractable attribute set to true"});
    }
    // These kinds have no mapping of their own on export: each is boxed with its display text
    // unchanged and nothing is logged.
    for (const FirmwareErrorKind kind : {FirmwareErrorKind::InvalidObject, FirmwareErrorKind::DeviceFailure}) {
        LogCapture logs;
        const FirmwareError firmware(kind);
        const KeyExportError e = key_export_error_from_firmware_error(firmware);
        EXPECT_TRUE(e.debug().starts_with("Provider(InternalError(")) << e.debug();
        EXPECT_EQ(e.display(), firmware.display());
        EXPECT_TRUE(logs.lines().empty());
    }
}

// Unlike the export conversion, this one takes no operation name, since its log sentence is fixed
// to the unwrap request. It yields a KeyFormatError but sorts the connection failures listed here
// the same way.
TEST(KeyExportUnwrapErrorFromHsmConnectionError, LostConnectionsAreTheDevicesOthersBoxed) {
    struct Case {
        const char* what;
        HsmConnectionError error;
        std::string_view debug_prefix;
        bool logged;
    };
    const Case cases[] = {
        {"connecting", HsmConnectionError(C::ConnectingInProgress), "Device(Disconnected)", true},
        {"disconnected", HsmConnectionError(C::Disconnected), "Device(Disconnected)", true},
        {"login", HsmConnectionError::login(FirmwareError(FirmwareErrorKind::TokenNotPresent), "10.0.0.1:2225"),
         "Device(Disconnected)", true},
        {"failed to send", HsmConnectionError::with_text(C::FailedToSend, "socket closed"), "Provider(InternalError(",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = c.error.display();
        LogCapture logs;
        const KeyFormatError e = key_export_unwrap_error_from_hsm_connection_error(c.error);
        EXPECT_TRUE(e.debug().starts_with(c.debug_prefix)) << e.debug();
        if (c.logged) {
            // The source error's text follows the fixed sentence, so the line still tells a login
            // failure from a plain disconnect although both convert to Device(Disconnected).
            EXPECT_EQ(logs.lines(), std::vector<std::string>{"error|Failed to send unwrap request to HSM for key format. " + text});
        } else {
            EXPECT_TRUE(logs.lines().empty());
        }
    }
}

}  // namespace key_export_conversions_test
}  // namespace velmora::session
