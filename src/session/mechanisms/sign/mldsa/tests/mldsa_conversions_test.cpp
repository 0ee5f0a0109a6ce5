// How the ML-DSA streams read the HSM's firmware errors, the request builders' refusals and
// the sign probe's failures: signing reads a length refusal and bad input as the data's,
// verification as the signature's, a failed quorum as the approval's; each mapped firmware
// error is logged once, the rest boxed whole.

#include "session/mechanisms/sign/mldsa/mldsa_conversions.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error_payload.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;
using provider::GetHsmConnectionErrorKind;
namespace mldsa_conversions_test {

using core::FirmwareError;
using core::FirmwareErrorKind;

// Marks a table entry whose expected text is built from the row's own error, since the boxed form
// contains that error in full.
constexpr const char* kBoxed = "";

// Each firmware error goes through both the signing and the verifying conversion, so one row shows
// where the two agree and where they part: InvalidLength is Data(DataLenRange) for signing but
// Signature(SignatureDataLenRange) for verification.
TEST(MldsaConversions, FirmwareErrorsOfSignAndVerify) {
    using K = FirmwareErrorKind;
    struct Row {
        FirmwareError error;
        std::string sign;
        std::string verify;
    };
    // The code defaults to 0 for rows where no particular firmware code matters; the mapping looks
    // at the kind alone.
    const auto fw = [](K kind, std::uint32_t code = 0) { return FirmwareError::with_code(kind, code); };
    const Row rows[] = {
        {fw(K::FunctionFailed, 0x30000080), "Provider(FunctionFailed)", "Provider(FunctionFailed)"},
        {fw(K::KeyNotPermitted, 281), "KeyUsage(KeyFunctionNotPermitted)", "KeyUsage(KeyFunctionNotPermitted)"},
        {fw(K::DeviceFailure, 152), "Device(DeviceError)", "Device(DeviceError)"},
        {fw(K::InvalidLength, 183), "Data(DataLenRange)", "Signature(SignatureDataLenRange)"},
        {fw(K::UserNotLoggedIn), "Authentication(UserNotLoggedIn)", "Authentication(UserNotLoggedIn)"},
        {fw(K::InvalidObject), "KeyUsage(KeyHandleInvalid)", "KeyUsage(KeyHandleInvalid)"},
        {fw(K::KeyNotFound, 198), "KeyUsage(KeyHandleInvalid)", "KeyUsage(KeyHandleInvalid)"},
        {fw(K::InvalidKeyLength), "KeyUsage(KeySizeRange)", "KeyUsage(KeySizeRange)"},
        {fw(K::KeyTypeInconsistent, 280), "KeyUsage(KeyTypeInconsistent)", "KeyUsage(KeyTypeInconsistent)"},
        {fw(K::InvalidInputData, 129), "Data(DataInvalid)", "Signature(SignatureInvalid)"},
        {fw(K::QuorumFailed), "QuorumApproval(Required)", kBoxed},
        {fw(K::BadArguments, 130), kBoxed, kBoxed},
        {fw(K::Throttled, 187), "Device(Throttled)", "Device(Throttled)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error.debug());
        // For a boxed row such as BadArguments the expected text is the error's debug form wrapped
        // in Provider(InternalError(..)), which proves that the kind and its fields are kept.
        const auto expect = [&row](const std::string& debug, const std::string& expected) {
            EXPECT_EQ(debug, expected == kBoxed ? "Provider(InternalError(" + row.error.debug() + "))" : expected);
        };
        {
            // Each conversion gets its own capture in its own scope, so the comparison sees
            // exactly one line and the signing line cannot leak into the verifying check.
            test_support::LogCapture logs;
            // Signing receives the firmware error as the payload of a response error, so this also
            // covers the unwrapping; verification below takes it directly.
            const auto e = mldsa_sign_error_from_response_error(
                codec::MldsaSignResponseError(codec::MldsaSignResponseErrorKind::FirmwareError, core::payload(row.error)));
            expect(e.debug(), row.sign);
            EXPECT_EQ(logs.lines(),
                      std::vector<std::string>{"error|ML-DSA Sign operation received firmware error: " + row.error.display()});
        }
        {
            test_support::LogCapture logs;
            expect(mldsa_verify_error_from_firmware_error(row.error).debug(), row.verify);
            // The line is expected for boxed rows as well, because logging comes before the choice
            // of mapping.
            EXPECT_EQ(logs.lines(), std::vector<std::string>{"error|ML-DSA Verify operation received firmware error: " +
                                                             row.error.display()});
        }
    }
    // A rejected signature is the caller's, never the HSM's: no error metric.
    EXPECT_FALSE(mldsa_verify_error_from_firmware_error(fw(K::InvalidInputData, 129)).should_track_error_metric());
}

TEST(MldsaConversions, RequestsTheCommandCannotCarry) {
    using SK = codec::CreateMldsaSignRequestErrorKind;
    using VK = codec::CreateMldsaVerifyRequestErrorKind;
    // The conversions run while this array is being filled, so the loop below only compares
    // finished strings. The 2^32 payloads are one more than a 32-bit length can hold.
    const struct {
        const char* name;
        std::string debug;
        std::string expected;
    } rows[] = {
        {"sign data too large", mldsa_sign_error_from_request_error(codec::CreateMldsaSignRequestError(SK::DataBufferTooLarge)).debug(),
         "Data(DataLenRange)"},
        {"sign data not a valid length",
         mldsa_sign_error_from_request_error(codec::CreateMldsaSignRequestError(SK::DataBufferLengthInvalid)).debug(),
         "Data(DataLenRange)"},
        {"verify signature too large",
         mldsa_verify_error_from_request_error(
             codec::CreateMldsaVerifyRequestError(VK::SignatureTooLarge, core::payload(std::uint64_t{1} << 32)))
             .debug(),
         "Signature(SignatureDataLenRange)"},
        {"verify data too large",
         mldsa_verify_error_from_request_error(
             codec::CreateMldsaVerifyRequestError(VK::DataBufferTooLarge, core::payload(std::uint64_t{1} << 32)))
             .debug(),
         "Data(DataLenRange)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.debug, row.expected);
    }
    // Created after the rows above have been converted, so their log lines are not captured and
    // the emptiness check speaks for the Internal case alone.
    test_support::LogCapture logs;
    const auto internal = mldsa_sign_error_from_request_error(codec::CreateMldsaSignRequestError(SK::Internal));
    // Only the outer member is compared here; the point of this case is that a boxed builder
    // failure is not logged.
    EXPECT_EQ(internal.name(), "Provider");
    EXPECT_TRUE(logs.lines().empty());
}

TEST(MldsaConversions, TheSignProbesFailureAtSetUpAndLater) {
    using VK = MldsaSignValidationErrorKind;
    // The same probe error is converted once for set-up and once for signing, and both results
    // must agree whether the failure shows up at once or is awaited later.
    const struct {
        MldsaSignValidationError error;
        std::string setup;
        std::string sign;
    } rows[] = {
        {MldsaSignValidationError(VK::QuorumRequired), "QuorumApproval(Required)", "QuorumApproval(Required)"},
        {core::to_operation_error<MldsaSignValidationError>(core::DeviceError(core::DeviceErrorKind::Disconnected)),
         "Device(Disconnected)", "Device(Disconnected)"},
        {core::to_operation_error<MldsaSignValidationError>(core::KeyUsageError(core::KeyUsageErrorKind::KeySizeRange)),
         "KeyUsage(KeySizeRange)", "KeyUsage(KeySizeRange)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error.debug());
        EXPECT_EQ(mldsa_setup_error_from_sign_validation_error(row.error).debug(), row.setup);
        EXPECT_EQ(mldsa_sign_error_from_sign_validation_error(row.error).debug(), row.sign);
    }
    // Carries a text field so that the comparison would notice if boxing kept the kind but dropped
    // the reason.
    const MldsaSignValidationError unexpected(VK::UnexpectedFailure, {core::Field::text("gone")});
    EXPECT_EQ(mldsa_sign_error_from_sign_validation_error(unexpected).debug(),
              "Provider(InternalError(" + unexpected.debug() + "))");
}

TEST(MldsaConversions, LostConnectionsAtSetUp) {
    using GK = GetHsmConnectionErrorKind;
    // The first two kinds mean a lost connection and share one result; NoMatchingHsmFound stands
    // for the kinds that fall through to the key handle error.
    const struct {
        GK kind;
        std::string debug;
    } rows[] = {{GK::ProviderDisconnected, "Device(Disconnected)"},
                {GK::HsmDisconnected, "Device(Disconnected)"},
                {GK::NoMatchingHsmFound, "KeyUsage(KeyHandleInvalid)"}};
    for (const auto& row : rows) {
        // A fresh capture on each pass keeps the expected list at one line per error.
        test_support::LogCapture logs;
        const GetHsmConnectionError error(row.kind);
        EXPECT_EQ(mldsa_setup_error_from_get_connections_error(error).debug(), row.debug);
        // The log must show the original error's text, which the mapped result no longer holds.
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"error|Failed to get HSM connections during ML-DSA with internal error: " +
                                                         error.display()});
    }
}

}  // namespace mldsa_conversions_test
}  // namespace velmora::session
