// The RSA unwraps' reading of the HSM's refusals: PKCS#1 v1.5 gives one error and one line
// for every answer; OAEP keeps the unwrap table, logging only the rows that name a cause.
// The wrap-key context factories' error texts.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error_payload.hpp"
#include "session/mechanisms/wrap_derive/aes_unwrap_conversions.hpp"
#include "session/mechanisms/wrap_derive/rsa_unwrap_conversions.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {

namespace rsa_unwrap_conversions_test {

using core::FirmwareError;
using F = core::FirmwareErrorKind;
using test_support::LogCapture;

TEST(RsaPkcsUnwrapErrorFromFirmwareError, EveryAnswerIsTheSameErrorAndLine) {
    const std::vector<std::string> line{"error|" + std::string(kRsaPkcsUnwrapRefused)};
    for (auto k = static_cast<std::uint8_t>(F::UnMappedErrorCode); k <= static_cast<std::uint8_t>(F::AuditLogFull); ++k) {
        const FirmwareError firmware(static_cast<F>(k));
        SCOPED_TRACE(firmware.debug());
        LogCapture logs;
        const UnwrapError e = rsa_pkcs_unwrap_error_from_firmware_error(firmware);
        EXPECT_EQ(e.debug(), "Data(DataInvalid)");
        EXPECT_EQ(logs.lines(), line);
    }
    LogCapture logs;
    EXPECT_EQ(rsa_pkcs_unwrap_error_from_firmware_error(FirmwareError::with_code(F::BadArguments, 289)).debug(),
              "Data(DataInvalid)");
    EXPECT_EQ(logs.lines(), line) << "the return code does not show either";
}

TEST(RsaOaepUnwrapErrorFromFirmwareError, TableWithItsLogRule) {
    const struct {
        F firmware;
        std::string debug;  // empty: the firmware error boxed as ours
        bool logged;
    } rows[] = {
        {F::FunctionFailed, "Provider(FunctionFailed)", true},
        {F::KeyNotPermitted, "KeyUsage(KeyFunctionNotPermitted)", true},
        {F::DeviceFailure, "Device(DeviceError)", true},
        {F::UserNotLoggedIn, "Authentication(UserNotLoggedIn)", true},
        {F::InvalidObject, "KeyUsage(KeyHandleInvalid)", true},
        {F::InvalidKey, "KeyUsage(KeyHandleInvalid)", true},
        {F::KeyNotFound, "KeyUsage(KeyHandleInvalid)", true},
        {F::UnwrappingKeyInvalid, "KeyUsage(KeyHandleInvalid)", true},
        {F::KeyTypeInconsistent, "KeyUsage(KeyTypeInconsistent)", false},
        {F::UnwrappingKeyInconsistent, "KeyUsage(KeyTypeInconsistent)", false},
        {F::TokenNotPresent, "Device(Disconnected)", true},
        {F::InvalidInputData, "Data(DataInvalid)", true},
        {F::Throttled, "Device(Throttled)", false},
        {F::Certificate, "", false},
    };
    for (const auto& r : rows) {
        const FirmwareError firmware(r.firmware);
        SCOPED_TRACE(firmware.debug());
        LogCapture logs;
        const UnwrapError e = rsa_oaep_unwrap_error_from_firmware_error(firmware);
        if (r.debug.empty()) {
            EXPECT_TRUE(e.debug().starts_with("Provider(InternalError(")) << e.debug();
        } else {
            EXPECT_EQ(e.debug(), r.debug);
        }
        EXPECT_EQ(logs.lines(), r.logged ? std::vector<std::string>{"error|" + firmware.display()} : std::vector<std::string>{});
    }
    for (const F attribute : {F::AttributeValueInvalid, F::AttributeTypeInvalid, F::AttributeReadOnly,
                              F::TemplateInconsistent}) {
        EXPECT_EQ(rsa_oaep_unwrap_error_from_firmware_error(FirmwareError(attribute)).debug(),
                  aes_unwrap_error_from_firmware_error(FirmwareError(attribute)).debug());
    }
}

TEST(WrapKeyContextError, Texts) {
    using K = WrapKeyContextErrorKind;
    EXPECT_EQ(WrapKeyContextError(K::InvalidAesKeySize, core::payload(std::uint64_t{256}, std::uint64_t{128})).display(),
              "Invalid AES key size: expected 256 bits, given 128 bits");
    EXPECT_EQ(WrapKeyContextError(K::UnsupportedMaskGenerationFunctionForDigest,
                                  core::payload(core::HashAlgorithm::Sha1, core::HashAlgorithm::Sha256))
                  .display(),
              "Cannot specify Sha1 Mask Generation Function for Sha256 Digest algorithm");
}

}  // namespace rsa_unwrap_conversions_test
}  // namespace velmora::session
