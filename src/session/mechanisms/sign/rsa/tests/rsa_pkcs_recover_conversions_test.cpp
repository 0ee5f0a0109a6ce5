// How sign-recover and verify-recover read the failures below them: the firmware map with
// its two log texts, the request builders' length errors, the key probe's connection
// errors, a failed connection choice and a key check's error.

#include "session/mechanisms/sign/rsa/rsa_pkcs_recover_conversions.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;
using provider::GetHsmConnectionErrorKind;
namespace rsa_pkcs_recover_conversions_test {

using core::FirmwareErrorKind;
using test_support::LogCapture;

// DataError is in the list because the length and input failures end there. Leaving it out would
// keep the DataLenRange and DataInvalid rows from being told apart.
template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::AuthenticationError>(e);
}

// Builds the error in its nested form, with the firmware error boxed inside the response error.
// The conversion has to open the box to choose a category.
codec::RsaPkcsResponseError firmware(FirmwareErrorKind kind) {
    return codec::RsaPkcsResponseError(codec::RsaPkcsResponseErrorKind::FirmwareError,
                                       {core::Field::value(core::InnerErrorBox(core::FirmwareError(kind)))});
}

TEST(RsaPkcsRecoverConversionsTest, FirmwareErrors) {
    // Several kinds share one result: InvalidObject, InvalidKey and KeyNotFound all become
    // KeyHandleInvalid, and both key length kinds become KeySizeRange. InvalidLength and
    // InvalidInputData stay apart, as DataLenRange and DataInvalid.
    const struct {
        FirmwareErrorKind kind;
        std::string shape;
    } cases[] = {
        {FirmwareErrorKind::FunctionFailed, "Provider/FunctionFailed"},
        {FirmwareErrorKind::KeyNotPermitted, "KeyUsage/KeyFunctionNotPermitted"},
        {FirmwareErrorKind::DeviceFailure, "Device/DeviceError"},
        {FirmwareErrorKind::InvalidLength, "Data/DataLenRange"},
        {FirmwareErrorKind::UserNotLoggedIn, "Authentication/UserNotLoggedIn"},
        {FirmwareErrorKind::InvalidObject, "KeyUsage/KeyHandleInvalid"},
        {FirmwareErrorKind::InvalidKey, "KeyUsage/KeyHandleInvalid"},
        {FirmwareErrorKind::KeyNotFound, "KeyUsage/KeyHandleInvalid"},
        {FirmwareErrorKind::InvalidKeyLength, "KeyUsage/KeySizeRange"},
        {FirmwareErrorKind::KeySize, "KeyUsage/KeySizeRange"},
        {FirmwareErrorKind::KeyTypeInconsistent, "KeyUsage/KeyTypeInconsistent"},
        {FirmwareErrorKind::InvalidInputData, "Data/DataInvalid"},
        {FirmwareErrorKind::BadArguments, "Provider/InternalError"},
        {FirmwareErrorKind::Throttled, "Device/Throttled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        // The map does not depend on the member, only the log text does. Running each row for both
        // shows that the two stay in step.
        for (const auto member : {RsaPkcsRecoverMember::SignRecover, RsaPkcsRecoverMember::VerifyRecover}) {
            // A new capture for each member, so that exactly one line is expected and the other
            // member's line cannot be counted with it.
            LogCapture log;
            EXPECT_EQ(shape_of(rsa_pkcs_error_from_firmware_error(member, firmware(c.kind))), c.shape);
            const bool sign = member == RsaPkcsRecoverMember::SignRecover;
            EXPECT_EQ(log.count(spdlog::level::err, sign ? "Rsa pkcs SignRecover operation received firmware error: "
                                                         : "Rsa Pkcs VerifyRecover operation received firmware error: "),
                      1u);
        }
    }
    LogCapture log;
    // This error also has a firmware error inside, but as the cause of a PayloadProcessing
    // failure. The outer kind decides here, so the result is an internal error and the firmware
    // line is not written.
    const auto unreadable = codec::RsaPkcsResponseError(
        codec::RsaPkcsResponseErrorKind::PayloadProcessing,
        {core::Field::cause(core::InnerErrorBox(core::FirmwareError(FirmwareErrorKind::HsmResponseProcessing)))});
    EXPECT_EQ(shape_of(rsa_pkcs_error_from_firmware_error(RsaPkcsRecoverMember::VerifyRecover, unreadable)),
              "Provider/InternalError");
    EXPECT_TRUE(log.records().empty()) << "an unreadable answer is not logged here";
}

TEST(RsaPkcsRecoverConversionsTest, RequestBuilderErrors) {
    using SignK = codec::RsaPkcsSignRequestError::Kind;
    using VerifyK = codec::RsaPkcsVerifyRequestError::Kind;
    // The conversion is held as a function and not as a finished result because it logs while it
    // runs. It must be called inside the loop, after the row's capture has been set up.
    const struct {
        const char* what;
        std::function<RsaPkcsRecoverError()> convert;
        std::string shape;
        // The wording differs between sign and verify, so each row gives the full line. An empty
        // string asserts that nothing at all is logged.
        std::string line;  // the ERROR record, none when empty
    } cases[] = {
        {"sign: data too large",
         [] { return rsa_pkcs_sign_recover_error_from_request_error(codec::RsaPkcsSignRequestError(SignK::DataBufferTooLarge)); },
         "Data/DataLenRange", "Failed to create RSA sign request: Data buffer too large for Rsa Pkcs sign request."},
        {"sign: modulus too large",
         [] {
             // The refused size travels in the payload as a number and must turn up in the log
             // line, here as 70000.
             return rsa_pkcs_sign_recover_error_from_request_error(
                 codec::RsaPkcsSignRequestError(SignK::ModulusSizeTooLarge, {core::Field::number(70000)}));
         },
         "Data/DataLenRange", "Failed to create RSA sign request: Modulus provided 70000 is too larger for Rsa Pkcs sign request."},
        {"sign: the vendor's return code",
         [] {
             // A return code of the vendor library says nothing about the caller's data, so it
             // becomes an internal error and not a length error, and no line is expected.
             return rsa_pkcs_sign_recover_error_from_request_error(
                 codec::RsaPkcsSignRequestError(SignK::FfiUnhandledRc, {core::Field::number(7)}));
         },
         "Provider/InternalError", ""},
        {"verify: a length outside 129 to 512",
         [] {
             // 128 is the first length below the accepted range of 129 to 512, so the row sits
             // right at the lower edge.
             return rsa_pkcs_verify_recover_error_from_request_error(
                 codec::RsaPkcsVerifyRequestError(VerifyK::InvalidDataLength, {core::Field::number(128)}));
         },
         "Data/DataLenRange",
         "Failed to create RSA PKCS VerifyRecover request: Data buffer length 128 not supported for Rsa Pkcs verify operation."},
        {"verify: data too large",
         [] {
             return rsa_pkcs_verify_recover_error_from_request_error(
                 codec::RsaPkcsVerifyRequestError(VerifyK::DataBufferTooLarge));
         },
         "Data/DataLenRange", "Failed to create RSA PKCS VerifyRecover request: Data buffer too large for Rsa Pkcs verify request."},
        {"verify: the vendor's return code",
         [] {
             return rsa_pkcs_verify_recover_error_from_request_error(
                 codec::RsaPkcsVerifyRequestError(VerifyK::FfiUnhandledRc, {core::Field::number(7)}));
         },
         "Provider/InternalError", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(shape_of(c.convert()), c.shape);
        if (c.line.empty()) {
            EXPECT_TRUE(log.records().empty());
        } else {
            EXPECT_EQ(log.count(spdlog::level::err, c.line), 1u);
        }
    }
}

TEST(RsaPkcsRecoverConversionsTest, ProbeConnectionErrors) {
    using K = core::HsmConnectionErrorKind;
    // A connection still being set up is reported just like a lost one. A timeout is not: it
    // becomes an internal error. The logged column covers only the connection error line checked
    // below.
    const struct {
        const char* what;
        core::HsmConnectionError error;
        std::string shape;
        bool logged;
    } cases[] = {
        {"disconnected", core::HsmConnectionError(K::Disconnected), "Device/Disconnected", true},
        {"connecting", core::HsmConnectionError(K::ConnectingInProgress), "Device/Disconnected", true},
        // Still throttled once the retries are spent: the device's throttling, as everywhere.
        {"throttled", core::HsmConnectionError::server_response_error(core::FirmwareError(FirmwareErrorKind::Throttled)),
         "Device/Throttled", false},
        {"timed out", core::HsmConnectionError(K::Timeout), "Provider/InternalError", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(shape_of(rsa_pkcs_error_from_hsm_connection_error(c.error)), c.shape);
        // Asks whether the line is there and not how often, and the rows with false require it to
        // be absent, so throttling must not be written up as a connection error.
        EXPECT_EQ(log.contains(spdlog::level::err, "Received hsm connection error for Rsa Pkcs operation. Error: "),
                  c.logged);
    }
}

TEST(RsaPkcsRecoverConversionsTest, SetUpErrors) {
    using K = GetHsmConnectionErrorKind;
    // Each kind goes through the set-up conversion and the sign-recover conversion, which must
    // agree. Finding no matching HSM is blamed on the key handle, while both disconnections are
    // blamed on the device.
    for (const auto kind : {K::ProviderDisconnected, K::HsmDisconnected, K::NoMatchingHsmFound}) {
        const GetHsmConnectionError error(kind);
        LogCapture log;
        const std::string expected = kind == K::NoMatchingHsmFound ? "KeyUsage/KeyHandleInvalid" : "Device/Disconnected";
        EXPECT_EQ(shape_of(rsa_pkcs_recover_setup_error_from_get_hsm_connection_error(error)), expected);
        EXPECT_EQ(shape_of(rsa_pkcs_sign_recover_error_from_get_hsm_connection_error(error)), expected);
        // One capture spans both conversions, so the two lines are one from each, and each is the
        // display text of the error.
        EXPECT_EQ(log.count(spdlog::level::err, error.display()), 2u);
    }
    // A key check's member goes across; one the set-up lacks is boxed whole.
    EXPECT_EQ(shape_of(rsa_pkcs_recover_setup_error_from_key_check(core::to_operation_error<RsaPkcsSignError>(
                  core::KeyUsageError(core::KeyUsageErrorKind::KeySizeRange)))),
              "KeyUsage/KeySizeRange");
    // The set-up error has no ArgumentsBad. It must come out as an internal error that still shows
    // the original text.
    const RsaPkcsSignError arguments_bad(RsaPkcsSignErrorKind::ArgumentsBad);
    const auto boxed = rsa_pkcs_recover_setup_error_from_key_check(arguments_bad);
    EXPECT_EQ(shape_of(boxed), "Provider/InternalError");
    EXPECT_EQ(boxed.display(), arguments_bad.display());
    // 10 is the largest size that is refused, since the padding alone takes 11 bytes.
    EXPECT_EQ(modulus_too_small(10).display(), "Modulus length too small for the Rsa pkcs operation: 10.");
}

}  // namespace rsa_pkcs_recover_conversions_test
}  // namespace velmora::session
