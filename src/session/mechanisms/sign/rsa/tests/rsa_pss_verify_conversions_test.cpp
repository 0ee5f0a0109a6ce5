/*
 * Checks how failures on the way to an RSA-PSS verification are turned into the errors a caller
 * sees, by calling the conversion functions directly with hand-made errors. The sources are the
 * request builder, the HSM's answer, the connection lookup, the send and the key check. Tables
 * pair an input with the start or the whole of its debug text, and a log capture made afresh for
 * each logged conversion shows whether a line was written. The same input may convert differently
 * depending on the step that failed, so the expectations of one test do not carry over to another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_verify_conversions.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_verify_errors.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {

using test_support::IsError;

using provider::GetHsmConnectionError;
using provider::GetHsmConnectionErrorKind;
namespace rsa_pss_verify_conversions_test {

using core::Field;
using core::Fields;
using core::FirmwareError;
using core::FirmwareErrorKind;
using test_support::LogCapture;

// Gives the complete list of lines expected, not one to look for. Comparing it with everything
// captured fails on an extra line as well as on a missing one.
std::vector<std::string> logged(const std::string& line) { return {"error|" + line}; }

TEST(RsaPssVerifyErrorFromRequestError, LengthsAreLoggedSaltAndInternalAreNot) {
    using K = codec::CreateRsaPssVerifyRequestErrorKind;
    // Compared as a prefix, because an internal error goes on after "Provider(InternalError(" with
    // details that the table does not spell out.
    struct Case {
        codec::CreateRsaPssVerifyRequestError input;
        std::string debug_prefix;
        bool logs;
    };
    // Digest and data lengths become data errors, and signature lengths become signature errors,
    // whether the length is wrong (255 for 256) or too large for its buffer (70000). The salt of
    // 5000000000 is above 4294967295, the largest 32-bit value, and is carried in the error
    // itself.
    const Case cases[] = {
        {codec::CreateRsaPssVerifyRequestError(K::InvalidDigestLength, Fields{Field::number(31), Field::number(32)}),
         "Data(DataLenRange)", true},
        {codec::CreateRsaPssVerifyRequestError(K::DataBufferTooLarge, Fields{Field::number(70000)}),
         "Data(DataLenRange)", true},
        {codec::CreateRsaPssVerifyRequestError(K::InvalidSignatureLength, Fields{Field::number(255), Field::number(256)}),
         "Signature(SignatureDataLenRange)", true},
        {codec::CreateRsaPssVerifyRequestError(K::SignatureBufferTooLarge, Fields{Field::number(70000)}),
         "Signature(SignatureDataLenRange)", true},
        {codec::CreateRsaPssVerifyRequestError(K::SaltLengthTooLarge, Fields{Field::number(5000000000ULL)}),
         "InvalidSaltLength(5000000000)", false},
        {codec::CreateRsaPssVerifyRequestError(K::FfiUnhandledRc, Fields{Field::number(7)}), "Provider(InternalError(",
         false},
    };
    for (const Case& c : cases) {
        const std::string text = c.input.display();
        SCOPED_TRACE(text);
        // Created inside the loop, so the lines of an earlier row cannot count for this one.
        LogCapture logs;
        const RsaPssVerifyError e = rsa_pss_verify_error_from(c.input);
        EXPECT_TRUE(e.debug().starts_with(c.debug_prefix)) << e.debug();
        EXPECT_EQ(logs.lines(), c.logs ? logged(text) : std::vector<std::string>{});
        // An internal error must still display the builder's text unchanged.
        if (c.debug_prefix.starts_with("Provider")) {
            EXPECT_EQ(e.display(), text) << "boxed whole";
        }
    }
}

TEST(RsaPssVerifyErrorFromFirmwareError, EveryRowLogsOnce) {
    struct Case {
        FirmwareError input;
        std::string debug_prefix;
    };
    // Several firmware errors share one result: a missing object, an invalid key and a key that
    // was not found all become an invalid key handle. For invalid input the kind is not enough and
    // the code decides: 129 blames the data, 173 the signature.
    const Case cases[] = {
        {FirmwareError(FirmwareErrorKind::FunctionFailed), "Provider(FunctionFailed)"},
        {FirmwareError(FirmwareErrorKind::KeyNotPermitted), "KeyUsage(KeyFunctionNotPermitted)"},
        {FirmwareError(FirmwareErrorKind::DeviceFailure), "Device(DeviceError)"},
        {FirmwareError(FirmwareErrorKind::BadArguments), "ArgumentsBad"},
        {FirmwareError(FirmwareErrorKind::InvalidLength), "Data(DataLenRange)"},
        {FirmwareError(FirmwareErrorKind::UserNotLoggedIn), "Authentication(UserNotLoggedIn)"},
        {FirmwareError(FirmwareErrorKind::InvalidObject), "KeyUsage(KeyHandleInvalid)"},
        {FirmwareError(FirmwareErrorKind::InvalidKey), "KeyUsage(KeyHandleInvalid)"},
        {FirmwareError(FirmwareErrorKind::KeyNotFound), "KeyUsage(KeyHandleInvalid)"},
        {FirmwareError(FirmwareErrorKind::InvalidKeyLength), "KeyUsage(KeySizeRange)"},
        {FirmwareError(FirmwareErrorKind::KeySize), "KeyUsage(KeySizeRange)"},
        {FirmwareError(FirmwareErrorKind::KeyTypeInconsistent), "KeyUsage(KeyTypeInconsistent)"},
        {FirmwareError::with_code(FirmwareErrorKind::InvalidInputData, 129), "Data(DataInvalid)"},
        {FirmwareError::with_code(FirmwareErrorKind::InvalidInputData, 173), "Signature(SignatureInvalid)"},
        {FirmwareError(FirmwareErrorKind::Throttled), "Device(Throttled)"},
    };
    for (const Case& c : cases) {
        const std::string text = c.input.display();
        SCOPED_TRACE(text);
        LogCapture logs;
        const RsaPssVerifyError e = rsa_pss_verify_error_from_firmware_error(c.input);
        EXPECT_TRUE(e.debug().starts_with(c.debug_prefix)) << e.debug();
        // Whatever the category, the log gets one line with a fixed beginning and the firmware's
        // own text.
        EXPECT_EQ(logs.lines(), logged("Rsa Pcs Pss Verify failed with: " + text));
    }
}

TEST(RsaVerifyValidationErrorFrom, LostConnectionsAreDisconnectedTheRestUnexpected) {
    using K = core::HsmConnectionErrorKind;
    // Both disconnected kinds give the same device error, while a lookup that matches no HSM is
    // put down to the key handle.
    const struct {
        GetHsmConnectionErrorKind kind;
        const char* debug;
    } lookups[] = {
        {GetHsmConnectionErrorKind::ProviderDisconnected, "Device(Disconnected)"},
        {GetHsmConnectionErrorKind::HsmDisconnected, "Device(Disconnected)"},
        {GetHsmConnectionErrorKind::NoMatchingHsmFound, "KeyUsage(KeyHandleInvalid)"},
    };
    for (const auto& c : lookups) {
        const GetHsmConnectionError input(c.kind);
        SCOPED_TRACE(input.display());
        LogCapture logs;
        EXPECT_EQ(rsa_verify_validation_error_from(input).debug(), c.debug);
        EXPECT_EQ(logs.lines(), logged(input.display()));
    }
    // A connection still being made is treated like a lost one, and its own text goes to the log
    // because the resulting error no longer tells the two apart.
    for (const auto kind : {K::ConnectingInProgress, K::Disconnected}) {
        const core::HsmConnectionError input(kind);
        SCOPED_TRACE(input.display());
        LogCapture logs;
        EXPECT_EQ(rsa_verify_validation_error_from(input).debug(), "Device(Disconnected)");
        EXPECT_EQ(logs.lines(), logged(input.display()));
    }
    // A throttled answer is not the device's here: its text travels, counted, unlogged.
    const core::HsmConnectionError throttled(K::ServerResponseError,
                                             Fields{Field::value(FirmwareError(FirmwareErrorKind::Throttled))});
    LogCapture logs;
    const RsaVerifyValidationError e = rsa_verify_validation_error_from(throttled);
    EXPECT_TRUE(logs.lines().empty());
    // The connection error's text is placed after a fixed sentence, so the cause stays readable
    // although its type is gone.
    EXPECT_THAT(e,
                IsError(RsaVerifyValidationErrorKind::UnexpectedFailure,
                        "Unexpected failure validating rsa key for verify and get modulus length. Reason " + throttled.display()));
    // An unexpected failure has to count in the error metric. As it is not logged here either, the
    // text and this count are what remains of it.
    EXPECT_TRUE(e.should_track_error_metric());
}

// The verification's own readings of a failed lookup, a failed send and a failed key check.
TEST(RsaPssVerifyErrorFromConnectionFailures, LookupsSendsAndKeyChecks) {
    using K = core::HsmConnectionErrorKind;
    // These rows repeat the lookups of the validation test because verification has a conversion
    // function of its own, and the two must agree.
    const struct {
        GetHsmConnectionErrorKind kind;
        const char* debug;
    } lookups[] = {
        {GetHsmConnectionErrorKind::ProviderDisconnected, "Device(Disconnected)"},
        {GetHsmConnectionErrorKind::HsmDisconnected, "Device(Disconnected)"},
        {GetHsmConnectionErrorKind::NoMatchingHsmFound, "KeyUsage(KeyHandleInvalid)"},
    };
    for (const auto& c : lookups) {
        const GetHsmConnectionError input(c.kind);
        SCOPED_TRACE(input.display());
        LogCapture logs;
        EXPECT_EQ(rsa_pss_verify_error_from_get_hsm_connection_error(input).debug(), c.debug);
        EXPECT_EQ(logs.lines(), logged(input.display()));
    }
    // A failed login on the connection is read as a disconnection too, a kind the validation test
    // above does not try.
    for (const auto kind : {K::ConnectingInProgress, K::Disconnected, K::Login}) {
        const core::HsmConnectionError input(kind);
        SCOPED_TRACE(input.display());
        LogCapture logs;
        EXPECT_EQ(rsa_verify_error_from_connection_error(input).debug(), "Device(Disconnected)");
        EXPECT_EQ(logs.lines(), logged(input.display()));
    }
    // Not the device's here, throttling included: the failure travels whole, unlogged.
    const core::HsmConnectionError throttled(K::ServerResponseError,
                                             Fields{Field::value(FirmwareError(FirmwareErrorKind::Throttled))});
    LogCapture logs;
    // The same throttling taken straight from a firmware error becomes Device(Throttled). Wrapped
    // in a connection error it becomes an internal one, so the two paths must not be merged.
    const RsaPssVerifyError boxed = rsa_verify_error_from_connection_error(throttled);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(boxed.debug().starts_with("Provider(InternalError(")) << boxed.debug();
    EXPECT_EQ(boxed.display(), throttled.display());
    EXPECT_TRUE(boxed.should_track_error_metric());

    using InitKind = RsaPkcsPssVerifyInitErrorKind;
    // A failed key check should keep its category when it becomes a verification error: arguments,
    // login, device and key usage each stay what they were, and an unexpected failure ends up as
    // an internal provider error.
    const struct {
        RsaPkcsPssVerifyInitError input;
        const char* debug;
    } checks[] = {
        {RsaPkcsPssVerifyInitError(InitKind::ArgumentsBad), "ArgumentsBad"},
        {core::to_operation_error<RsaPkcsPssVerifyInitError>(
             core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn)),
         "Authentication(UserNotLoggedIn)"},
        {core::to_operation_error<RsaPkcsPssVerifyInitError>(core::DeviceError(core::DeviceErrorKind::DeviceError)),
         "Device(DeviceError)"},
        {core::to_operation_error<RsaPkcsPssVerifyInitError>(core::KeyUsageError(core::KeyUsageErrorKind::KeySizeRange)),
         "KeyUsage(KeySizeRange)"},
        {rsa_pss_verify_init_unexpected("odd"), "Provider(InternalError("},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.input.debug());
        const RsaPssVerifyError e = rsa_pss_verify_error_from_init_error(c.input);
        EXPECT_TRUE(e.debug().starts_with(c.debug)) << e.debug();
        // The text shown to the caller must be the same before and after the conversion, the
        // unexpected failure included.
        EXPECT_EQ(e.display(), c.input.display());
    }
}

}  // namespace rsa_pss_verify_conversions_test
}  // namespace velmora::session
