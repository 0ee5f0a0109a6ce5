// How the Ed25519 streams read the HSM's firmware errors and the request builders'
// refusals: signing reads a length refusal and bad input as the data's, verification as
// the signature's; each mapped error is logged once, the rest boxed whole.

#include "session/mechanisms/sign/ec/eddsa_conversions.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error_payload.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;
using provider::GetHsmConnectionErrorKind;
namespace eddsa_conversions_test {

using core::FirmwareError;
using core::FirmwareErrorKind;

constexpr const char* kBoxed = "";

TEST(EddsaConversions, FirmwareErrorsOfSignAndVerify) {
    using K = FirmwareErrorKind;
    struct Row {
        FirmwareError error;
        std::string sign;
        std::string verify;
    };
    const auto fw = [](K kind, std::uint32_t code = 0) { return FirmwareError::with_code(kind, code); };
    const Row rows[] = {
        {fw(K::FunctionFailed, 0x30000080), "Provider(FunctionFailed)", "Provider(FunctionFailed)"},
        {fw(K::KeyNotPermitted, 281), "KeyUsage(KeyFunctionNotPermitted)", "KeyUsage(KeyFunctionNotPermitted)"},
        {fw(K::DeviceFailure, 152), "Device(DeviceError)", "Device(DeviceError)"},
        {fw(K::InvalidLength, 183), "Data(DataLenRange)", "Signature(SignatureDataLenRange)"},
        {fw(K::UserNotLoggedIn), "Authentication(UserNotLoggedIn)", "Authentication(UserNotLoggedIn)"},
        {fw(K::KeyNotFound, 198), "KeyUsage(KeyHandleInvalid)", "KeyUsage(KeyHandleInvalid)"},
        {fw(K::KeySize), "KeyUsage(KeySizeRange)", "KeyUsage(KeySizeRange)"},
        {fw(K::KeyTypeInconsistent, 280), "KeyUsage(KeyTypeInconsistent)", "KeyUsage(KeyTypeInconsistent)"},
        {fw(K::InvalidInputData, 129), "Data(DataInvalid)", "Signature(SignatureInvalid)"},
        {fw(K::BadArguments, 130), kBoxed, kBoxed},
        {fw(K::Throttled, 187), "Device(Throttled)", "Device(Throttled)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error.debug());
        const auto expect = [&row](const std::string& debug, const std::string& expected) {
            EXPECT_EQ(debug, expected == kBoxed ? "Provider(InternalError(" + row.error.debug() + "))" : expected);
        };
        {
            test_support::LogCapture logs;
            const auto e = eddsa_sign_error_from_response_error(codec::EddsaSignResponseError(
                codec::EddsaSignResponseErrorKind::FirmwareError, core::payload(row.error)));
            expect(e.debug(), row.sign);
            EXPECT_EQ(logs.lines(),
                      std::vector<std::string>{"error|EdDSA Sign operation received firmware error: " + row.error.display()});
        }
        {
            test_support::LogCapture logs;
            expect(eddsa_verify_error_from_firmware_error(row.error).debug(), row.verify);
            EXPECT_EQ(logs.lines(), std::vector<std::string>{"error|EdDSA Verify operation received firmware error: " +
                                                             row.error.display()});
        }
    }
}

TEST(EddsaConversions, RequestsTheCommandCannotCarryAreTheData) {
    using SK = codec::CreateEddsaSignRequestErrorKind;
    EXPECT_EQ(eddsa_sign_error_from_request_error(codec::CreateEddsaSignRequestError(SK::DataBufferTooLarge)).debug(),
              "Data(DataLenRange)");
    EXPECT_EQ(eddsa_sign_error_from_request_error(codec::CreateEddsaSignRequestError(SK::DataBufferLengthInvalid)).debug(),
              "Data(DataLenRange)");
    using VK = codec::EddsaVerifyRequestErrorKind;
    EXPECT_EQ(eddsa_verify_error_from_request_error(
                  codec::EddsaVerifyRequestError(VK::DataBufferTooLarge, core::payload(std::uint64_t{65536})))
                  .debug(),
              "Data(DataLenRange)");
}

TEST(EddsaConversions, LostConnectionsAtSetUp) {
    using GK = GetHsmConnectionErrorKind;
    struct Row {
        GK kind;
        std::string debug;
    } rows[] = {{GK::ProviderDisconnected, "Device(Disconnected)"},
                {GK::HsmDisconnected, "Device(Disconnected)"},
                {GK::NoMatchingHsmFound, "KeyUsage(KeyHandleInvalid)"}};
    for (const auto& row : rows) {
        test_support::LogCapture logs;
        const GetHsmConnectionError error(row.kind);
        EXPECT_EQ(eddsa_sign_setup_error_from_get_connections_error(error).debug(), row.debug);
        EXPECT_EQ(eddsa_verify_setup_error_from_get_connections_error(error).debug(), row.debug);
        EXPECT_EQ(logs.lines().size(), 2u);
        EXPECT_EQ(logs.lines().front(),
                  "error|Failed to get HSM connections during EdDSA with internal error: " + error.display());
    }
}

}  // namespace eddsa_conversions_test
}  // namespace velmora::session
