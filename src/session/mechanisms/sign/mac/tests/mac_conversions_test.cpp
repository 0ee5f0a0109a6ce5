// How the HMAC streams read the HSM's firmware errors (each mapped error logged with its
// own text, the rest boxed whole), and the error of a MAC of the wrong length.

#include "session/mechanisms/sign/mac/mac_conversions.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/records/crypto_operation_errors.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {

namespace mac_conversions_test {

using core::FirmwareError;
using core::FirmwareErrorKind;

// Marks a row whose error has no mapping on that side. The check then derives the expected texts
// from the row's own firmware error.
constexpr const char* kBoxed = "";

// Runs every firmware error through both conversions, because signing and verification may read
// the same error differently: InvalidInputData is boxed for one and Data(DataInvalid) for the
// other.
TEST(MacConversions, HmacFirmwareErrors) {
    using K = FirmwareErrorKind;
    struct Row {
        FirmwareError error;
        std::string sign;    // debug form of the signing error; kBoxed: boxed whole
        std::string verify;  // the same for verification
    };
    // Rows that give no code use 0.
    const auto fw = [](K kind, std::uint32_t code = 0) { return FirmwareError::with_code(kind, code); };
    const Row rows[] = {
        {fw(K::FunctionFailed, 0x30000080), "Provider(FunctionFailed)", "Provider(FunctionFailed)"},
        {fw(K::DeviceFailure, 152), "Device(DeviceError)", "Device(DeviceError)"},
        {fw(K::InvalidLength, 183), "Data(DataLenRange)", "Data(DataLenRange)"},
        {fw(K::UserNotLoggedIn), "Authentication(UserNotLoggedIn)", "Authentication(UserNotLoggedIn)"},
        {fw(K::InvalidObject, 168), "KeyUsage(KeyHandleInvalid)", "KeyUsage(KeyHandleInvalid)"},
        {fw(K::InvalidKey), "KeyUsage(KeyHandleInvalid)", "KeyUsage(KeyHandleInvalid)"},
        {fw(K::KeyNotFound, 198), "KeyUsage(KeyHandleInvalid)", "KeyUsage(KeyHandleInvalid)"},
        {fw(K::InvalidKeyLength), "KeyUsage(KeySizeRange)", "KeyUsage(KeySizeRange)"},
        {fw(K::KeySize), "KeyUsage(KeySizeRange)", "KeyUsage(KeySizeRange)"},
        {fw(K::KeyTypeInconsistent, 280), "KeyUsage(KeyTypeInconsistent)", "KeyUsage(KeyTypeInconsistent)"},
        // Only a verification reads bad input data; a refused function is nobody's.
        {fw(K::InvalidInputData, 129), kBoxed, "Data(DataInvalid)"},
        {fw(K::KeyNotPermitted, 281), kBoxed, kBoxed},
        // Still throttled once the driver's retries are spent: the device's throttling.
        {fw(K::Throttled, 187), "Device(Throttled)", "Device(Throttled)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error.debug());
        // The two conversions' results are reduced to this one shape, so a single check serves
        // both sides.
        struct Side {
            std::string debug;
            std::string display;
            bool metric;
            std::vector<std::string> lines;
        };
        const auto check = [&row](const Side& got, const std::string& expected) {
            // A boxed error keeps the firmware error's own display text and metric flag and logs
            // nothing.
            if (expected == kBoxed) {
                EXPECT_EQ(got.debug, "Provider(InternalError(" + row.error.debug() + "))");
                EXPECT_EQ(got.display, row.error.display());
                EXPECT_EQ(got.metric, row.error.should_track_error_metric());
                EXPECT_TRUE(got.lines.empty());
            } else {
                // A mapped error logs exactly one line at error level, carrying the firmware's
                // text, which the mapped kind alone no longer shows.
                EXPECT_EQ(got.debug, expected);
                EXPECT_EQ(got.lines, std::vector<std::string>{"error|" + row.error.display()});
            }
        };
        {
            // Each side has its own capture in its own scope; with a shared one, the line logged
            // for signing would be counted again for verification.
            test_support::LogCapture logs;
            const auto e = hmac_sign_error_from(row.error);
            check(Side{e.debug(), e.display(), e.should_track_error_metric(), logs.lines()}, row.sign);
        }
        {
            test_support::LogCapture logs;
            const auto e = hmac_verify_error_from(row.error);
            check(Side{e.debug(), e.display(), e.should_track_error_metric(), logs.lines()}, row.verify);
        }
    }
}

// A 31-byte MAC where 32 were expected must raise the error metric and must not be retried.
TEST(MacConversions, AMacOfTheWrongLengthCountsAgainstTheConnection) {
    const auto e = mac_length_error(31, 32);
    EXPECT_EQ(e.display(), "HSM returned a MAC of 31 bytes where 32 bytes were expected");
    EXPECT_TRUE(e.should_track_error_metric());
    EXPECT_FALSE(e.is_retryable());
    // Boxing the error as an internal provider error, and then as a stream error, must not lose
    // the metric flag.
    const auto boxed = core::to_operation_error<MacStreamError>(core::ProviderError::internal(e));
    EXPECT_TRUE(boxed.should_track_error_metric());
}

}  // namespace mac_conversions_test
}  // namespace velmora::session
