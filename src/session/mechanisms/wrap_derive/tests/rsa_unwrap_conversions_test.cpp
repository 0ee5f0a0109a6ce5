// The RSA unwraps' reading of the HSM's refusals: PKCS#1 v1.5 gives one error and one line
// for every answer the wrapped blob may have caused and keeps the unwrap table for the rest;
// OAEP keeps the unwrap table, logging only the rows that name a cause.
// The wrap-key context factories' error texts.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error_payload.hpp"
#include "session/mechanisms/wrap_derive/aes_unwrap_conversions.hpp"
#include "session/mechanisms/wrap_derive/rsa_unwrap_conversions.hpp"
#include "session/mechanisms/wrap_derive/rsa_wrap_unwrap.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {

namespace rsa_unwrap_conversions_test {

using core::FirmwareError;
using F = core::FirmwareErrorKind;
using fixtures::ScriptedIo;
using test_support::LogCapture;

// What each HSM answer to a PKCS#1 v1.5 unwrap becomes, through the unwrap flow on one
// scripted HSM: a refusal the wrapped blob may have caused is the one error with the one
// line and never counts against the HSM; every other keeps its own answer, line and charge.
class RsaPkcsUnwrapRefusalTest : public ::testing::Test {
protected:
    std::expected<HsmKey, UnwrapError> unwrap_answered(marshaling::HsmResponse response) {
        io_.script({ScriptedIo::reply(std::move(response))});
        auto builder = new_rsa_pkcs_unwrap_key_builder(session_, core::KeyType::Aes, core::ObjectClass::SecretKey,
                                                       std::nullopt);
        EXPECT_TRUE(builder.has_value());
        if (!builder) return std::unexpected(UnwrapError(UnwrapErrorKind::Internal));
        const HsmKey unwrapping = create_ephemeral_key(kUnwrappingHandle, fx_.member("hsm-a"), std::nullopt);
        return fx_.run(unwrap_rsa_pkcs_key(std::move(*builder), unwrapping, fixtures::bytes(256), std::nullopt,
                                           std::nullopt, io_.io()));
    }

    static constexpr std::uint64_t kUnwrappingHandle = 0x21234;  // a session key: no availability refresh
    fixtures::SessionFixture fx_{{"hsm-a"}};
    fixtures::ScriptedIo io_;
    std::shared_ptr<BreltonSession> session_ = fx_.session_with(nullptr);
};

TEST_F(RsaPkcsUnwrapRefusalTest, EachAnswerWithItsLineAndCharge) {
    const std::string uniform = std::string(kRsaPkcsUnwrapRefused);
    const auto text = [](std::uint32_t code) { return core::map_firmware_error(code).error().display(); };
    const struct {
        const char* what;
        std::uint32_t code;
        std::string debug;  // empty: the firmware error boxed as ours
        std::string line;   // the one ERROR line
        std::size_t charged;
    } rows[] = {
        // What the blob's decryption, its padding or the key it holds may cause.
        {"invalid input data", 129, "Data(DataInvalid)", uniform, 0},
        {"operation failed", 173, "Data(DataInvalid)", uniform, 0},
        {"function failed", 192, "Data(DataInvalid)", uniform, 0},
        {"invalid length", 183, "Data(DataInvalid)", uniform, 0},
        {"invalid wrapped key data", 297, "Data(DataInvalid)", uniform, 0},
        {"pad ambiguity", 288, "Data(DataInvalid)", uniform, 0},
        {"key length against the template", 176, "Data(DataInvalid)", uniform, 0},
        {"key size", 177, "Data(DataInvalid)", uniform, 0},
        // What no blob causes.
        {"not logged in", 160, "Authentication(UserNotLoggedIn)", text(160), 0},
        {"not permitted", 281, "KeyUsage(KeyFunctionNotPermitted)", text(281), 0},
        {"invalid object", 168, "KeyUsage(KeyHandleInvalid)", text(168), 0},
        {"key not found", 198, "KeyUsage(KeyHandleInvalid)", text(198), 0},
        {"unwrapping key invalid", 283, "KeyUsage(KeyHandleInvalid)", text(283), 0},
        {"key type", 280, "KeyUsage(KeyTypeInconsistent)", text(280), 0},
        {"unwrapping key type", 282, "KeyUsage(KeyTypeInconsistent)", text(282), 0},
        {"attribute value", 170, "Attribute(InvalidAttributeValue(Unknown))", text(170), 0},
        {"attribute type", 175, "Attribute(InvalidAttribute(Unknown))", text(175), 0},
        {"read-only attribute", 174, "Attribute(AttributeReadOnly(Unknown))", text(174), 0},
        {"token not present", 0x40000040, "Device(Disconnected)", text(0x40000040), 1},
        {"device failure", 152, "Device(DeviceError)", text(152), 1},
        {"HSM full", 171, "", text(171), 0},
        {"internal error", 131, "", text(131), 1},
        {"bad arguments", 130, "", text(130), 0},
        {"throttled, no retries", 187, "Device(Throttled)", text(187), 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto before = fx_.errors_on("hsm-a");
        LogCapture logs;
        const auto k = unwrap_answered(fixtures::answer(r.code));
        ASSERT_FALSE(k.has_value());
        if (r.debug.empty()) {
            EXPECT_TRUE(k.error().debug().starts_with("Provider(InternalError(")) << k.error().debug();
        } else {
            EXPECT_EQ(k.error().debug(), r.debug);
        }
        EXPECT_EQ(fixtures::error_lines(logs), std::vector<std::string>{r.line});
        EXPECT_EQ(fx_.errors_on("hsm-a") - before, r.charged);
        EXPECT_EQ(io_.requests().size(), 1U);
    }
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
        for (const auto& record : logs.records()) EXPECT_EQ(record.target, kRsaOaepUnwrapLogTarget);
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
