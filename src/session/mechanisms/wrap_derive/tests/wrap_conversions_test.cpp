/*
 * Checks how a firmware refusal of a wrap becomes a wrap error and whether it is logged. A table
 * pairs each firmware kind with the expected error, and one loop converts each under a fresh log
 * capture. Kinds with a row of their own log the firmware text once at error level; the rest are
 * boxed as an internal provider error that keeps the text and logs nothing.
 */
#include <gtest/gtest.h>

#include "session/mechanisms/wrap_derive/wrap_conversions.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {

namespace wrap_conversions_test {

using core::FirmwareError;
using F = core::FirmwareErrorKind;
using test_support::LogCapture;

TEST(WrapErrorFromFirmwareError, NamedRefusalsAreLoggedOthersBoxedSilently) {
    // Different kinds may share one result: InvalidKeyLength and KeySize both become KeySizeRange.
    const struct {
        F firmware;
        std::string debug;  // nothing logged when empty: the boxed firmware error
    } cases[] = {
        {F::FunctionFailed, "Provider(FunctionFailed)"},
        {F::KeyNotPermitted, "KeyUsage(KeyFunctionNotPermitted)"},
        {F::DeviceFailure, "Device(DeviceError)"},
        {F::UserNotLoggedIn, "Authentication(UserNotLoggedIn)"},
        {F::InvalidObject, "KeyUsage(KeyHandleInvalid)"},
        {F::InvalidKey, "KeyUsage(KeyHandleInvalid)"},
        {F::KeyNotFound, "KeyUsage(KeyHandleInvalid)"},
        {F::InvalidKeyLength, "KeyUsage(KeySizeRange)"},
        {F::KeySize, "KeyUsage(KeySizeRange)"},
        {F::KeyTypeInconsistent, "KeyUsage(KeyTypeInconsistent)"},
        {F::WrappingKeyInconsistent, "KeyUsage(KeyTypeInconsistent)"},
        {F::UnextractableKey, "KeyUnextractable"},
        {F::Policy, "MismatchWrapTemplate"},
        {F::WrappingKeyInvalid, "WrappingKeyInvalid"},
        {F::TemplateInconsistent, ""},
        {F::UnwrappingKeyInvalid, ""},
    };
    for (const auto& c : cases) {
        const FirmwareError firmware(c.firmware);
        SCOPED_TRACE(firmware.debug());
        LogCapture logs;
        const WrapKeyError e = wrap_error_from_firmware_error(firmware);
        if (c.debug.empty()) {
            // Only the start is compared, since the boxed firmware error follows inside the
            // parentheses.
            EXPECT_TRUE(e.debug().starts_with("Provider(InternalError(")) << e.debug();
            // Nothing is logged on this path, so the displayed text is where the firmware's reason
            // survives.
            EXPECT_EQ(e.display(), firmware.display());
            EXPECT_TRUE(logs.lines().empty());
        } else {
            EXPECT_EQ(e.debug(), c.debug);
            EXPECT_EQ(logs.lines(), std::vector<std::string>{"error|" + firmware.display()});
        }
    }
}

}  // namespace wrap_conversions_test
}  // namespace velmora::session
