/*
 * Pins down how an AES unwrap reports failures: firmware errors are logged and mapped to the
 * unwrap's own kinds, and errors of the common key creation flow are carried over. The
 * expectations compare debug texts, so they fix both the variant and the error inside it.
 */
#include <gtest/gtest.h>

#include "session/mechanisms/wrap_derive/aes_unwrap_conversions.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/key_operation_errors.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {

using test_support::IsError;

namespace aes_unwrap_conversions_test {

using core::FirmwareError;
using F = core::FirmwareErrorKind;
using test_support::LogCapture;

// Several firmware errors may share one result: InvalidObject and UnwrappingKeyInvalid both become
// KeyHandleInvalid, so only the log line still tells them apart.
TEST(AesUnwrapErrorFromFirmwareError, EveryAnswerIsLoggedThenMapped) {
    const struct {
        F firmware;
        std::string debug;  // empty: the firmware error boxed as ours
    } cases[] = {
        {F::FunctionFailed, "Provider(FunctionFailed)"},
        {F::KeyNotPermitted, "KeyUsage(KeyFunctionNotPermitted)"},
        {F::DeviceFailure, "Device(DeviceError)"},
        {F::UserNotLoggedIn, "Authentication(UserNotLoggedIn)"},
        {F::InvalidObject, "KeyUsage(KeyHandleInvalid)"},
        {F::UnwrappingKeyInvalid, "KeyUsage(KeyHandleInvalid)"},
        {F::KeyTypeInconsistent, "KeyUsage(KeyTypeInconsistent)"},
        {F::UnwrappingKeyInconsistent, "KeyUsage(KeyTypeInconsistent)"},
        {F::TokenNotPresent, "Device(Disconnected)"},
        {F::InvalidInputData, "Data(DataInvalid)"},
        {F::Throttled, "Device(Throttled)"},
        {F::WrappingKeyInvalid, ""},
    };
    for (const auto& c : cases) {
        const FirmwareError firmware(c.firmware);
        SCOPED_TRACE(firmware.debug());
        // A new capture for each row, so the comparison below proves exactly one line per
        // conversion.
        LogCapture logs;
        const UnwrapError e = aes_unwrap_error_from_firmware_error(firmware);
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"error|" + firmware.display()});
        if (c.debug.empty()) {
            // Only the start is compared, because the rest of the text is the boxed firmware
            // error.
            EXPECT_TRUE(e.debug().starts_with("Provider(InternalError(")) << e.debug();
        } else {
            EXPECT_EQ(e.debug(), c.debug);
        }
    }
    // For template errors only the outer kind is checked here, not which attribute error it holds.
    for (const F attribute : {F::AttributeValueInvalid, F::AttributeTypeInvalid, F::AttributeReadOnly,
                              F::TemplateInconsistent}) {
        EXPECT_THAT(aes_unwrap_error_from_firmware_error(FirmwareError(attribute)),
                    IsError(UnwrapErrorKind::Attribute));
    }
}

// ReadOnlyConnection changes its category and becomes a session error, while a device error
// arrives with variant and payload unchanged.
TEST(UnwrapErrorFromKeyCreation, SharedVariantsMoveAcrossReadOnlyIsTheSessions) {
    const KeyCreationError read_only(KeyCreationErrorKind::ReadOnlyConnection);
    EXPECT_EQ(unwrap_error_from_key_creation(read_only).debug(), "Session(SessionReadOnly)");
    const auto device = core::to_operation_error<KeyCreationError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
    EXPECT_EQ(unwrap_error_from_key_creation(device).debug(), "Device(Disconnected)");
}

}  // namespace aes_unwrap_conversions_test
}  // namespace velmora::session
