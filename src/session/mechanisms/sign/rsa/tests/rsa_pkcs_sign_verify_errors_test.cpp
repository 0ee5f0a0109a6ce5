// How RSA PKCS#1 v1.5 signing and verification read the failures below them: each row names
// the source, the result's shape and text, whether it counts against the connection, and the
// lines written.

#include "session/mechanisms/sign/rsa/rsa_pkcs_sign_verify_errors.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "session/core/digest_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/sign_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace rsa_pkcs_sign_verify_errors_test {

using namespace velmora::provider;

using namespace velmora::core;
using test_support::LogCapture;

// Names an error by its wrapped family and the kind inside, as in Provider/FunctionFailed, or by
// its own kind alone, as in ArgumentsBad. Being a template, it gives signing and verifying results
// the same notation, so a row can set the two side by side.
template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<ProviderError, DataError, DeviceError, KeyUsageError, MechanismError,
                                     AuthenticationError, SessionError>(e);
}

// One source failure and what both conversions must make of it. The conversion is stored as a
// callable and not as a finished pair, because the log lines it writes have to appear while check
// is capturing.
struct Row {
    std::string name;
    std::function<std::pair<RsaPkcsSignError, RsaPkcsVerifyError>()> convert;
    std::string sign_shape;
    std::string verify_shape;
    // Empty means the text is not compared, not that the result has no text.
    std::string text;                // of the signing result, when not empty
    // The number of entries matters as well as their content: an empty list asserts that neither
    // conversion logs anything.
    std::vector<std::string> lines;  // substrings of the ERROR lines, signing then verifying
    // Defaults to false, so a row that leaves it out still asserts that the signing result does
    // not count.
    bool metric = false;             // of the signing result
};

// Wraps a bare kind the way the codec reports an answer it could read. The unreadable answer in
// FirmwareAnswers uses another response kind, so that row builds its error by hand.
codec::RsaPkcsResponseError firmware(FirmwareErrorKind kind) {
    return codec::RsaPkcsResponseError(codec::RsaPkcsResponseErrorKind::FirmwareError,
                                       {Field::value(FirmwareError(kind))});
}

// Builds a fresh error for each side from the captured kind. The braces of std::pair matter: a
// braced list is evaluated left to right, so signing logs before verifying, the order Row::lines
// relies on. Parentheses would leave that order unspecified.
std::function<std::pair<RsaPkcsSignError, RsaPkcsVerifyError>()> both_from_firmware(FirmwareErrorKind kind) {
    return [kind] {
        return std::pair{rsa_pkcs_sign_error_from_firmware_error(firmware(kind)),
                         rsa_pkcs_verify_error_from_firmware_error(firmware(kind))};
    };
}

// The error is captured by value because the returned callable runs later, in check, when the
// parameter is gone. Signing has a function of its own here, while verifying names its result type
// as a template argument.
std::function<std::pair<RsaPkcsSignError, RsaPkcsVerifyError>()> both_from_digest(DigestStreamError error) {
    return [error] {
        return std::pair{rsa_pkcs_sign_error_from_digest_step_error(error),
                         rsa_pkcs_error_from_digest_error<RsaPkcsVerifyError>(error)};
    };
}

// Nests a digest error inside a stream error, for failures that come from the digest itself and
// not from the state of the stream.
DigestStreamError digest_failed(DigestError inner) {
    return DigestStreamError(DigestStreamErrorKind::Digest, {Field::value(std::move(inner))});
}

// Runs every row through the same comparisons. Text and metric are checked on the signing result
// only; the verifying result is checked by shape and by its log lines.
void check(const std::vector<Row>& rows) {
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Created per row and before the conversion, so the lines counted below belong to this row
        // alone.
        LogCapture logs;
        const auto [sign, verify] = r.convert();
        EXPECT_EQ(shape_of(sign), r.sign_shape);
        EXPECT_EQ(shape_of(verify), r.verify_shape);
        if (!r.text.empty()) {
            EXPECT_EQ(sign.display(), r.text);
        }
        EXPECT_EQ(sign.should_track_error_metric(), r.metric);
        const auto lines = logs.lines();
        // An assertion and not an expectation, since the loop below indexes r.lines by the
        // captured count. A mismatch leaves check at once, so the rows after it are not run.
        ASSERT_EQ(lines.size(), r.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Only a substring has to match, so a row can give a fixed prefix and leave out the
            // details that follow it.
            EXPECT_NE(lines[i].find(r.lines[i]), std::string::npos) << lines[i];
        }
    }
}

// Both sides mostly agree on a firmware answer. They part on bad length, where signing blames the
// data and verifying the signature, and on bad input, which is an internal error when signing.
TEST(RsaPkcsSignVerifyErrors, FirmwareAnswers) {
    using K = FirmwareErrorKind;
    constexpr const char* kSignLine = "error|Rsa pkcs sign operation received firmware error: ";
    // Just the level prefix, so for verifying these rows pin that one error line is written, not
    // its wording.
    constexpr const char* kVerifyLine = "error|";
    check({
        {"function failed", both_from_firmware(K::FunctionFailed), "Provider/FunctionFailed", "Provider/FunctionFailed",
         "", {kSignLine, kVerifyLine}, true},
        {"not permitted", both_from_firmware(K::KeyNotPermitted), "KeyUsage/KeyFunctionNotPermitted",
         "KeyUsage/KeyFunctionNotPermitted", "", {kSignLine, kVerifyLine}},
        {"device failure", both_from_firmware(K::DeviceFailure), "Device/DeviceError", "Device/DeviceError", "",
         {kSignLine, kVerifyLine}, true},
        {"bad arguments", both_from_firmware(K::BadArguments), "ArgumentsBad", "ArgumentsBad", "",
         {kSignLine, kVerifyLine}},
        {"invalid length", both_from_firmware(K::InvalidLength), "Data/DataLenRange", "SignatureDataLenRange",
         "The input data to a cryptographic operation has a bad length.", {kSignLine, kVerifyLine}},
        {"not logged in", both_from_firmware(K::UserNotLoggedIn), "Authentication/UserNotLoggedIn",
         "Authentication/UserNotLoggedIn", "", {kSignLine, kVerifyLine}},
        {"invalid object", both_from_firmware(K::InvalidObject), "KeyUsage/KeyHandleInvalid", "KeyUsage/KeyHandleInvalid",
         "", {kSignLine, kVerifyLine}},
        {"invalid key", both_from_firmware(K::InvalidKey), "KeyUsage/KeyHandleInvalid", "KeyUsage/KeyHandleInvalid", "",
         {kSignLine, kVerifyLine}},
        {"key not found", both_from_firmware(K::KeyNotFound), "KeyUsage/KeyHandleInvalid", "KeyUsage/KeyHandleInvalid",
         "", {kSignLine, kVerifyLine}},
        {"invalid key length", both_from_firmware(K::InvalidKeyLength), "KeyUsage/KeySizeRange", "KeyUsage/KeySizeRange",
         "", {kSignLine, kVerifyLine}},
        {"key size", both_from_firmware(K::KeySize), "KeyUsage/KeySizeRange", "KeyUsage/KeySizeRange", "",
         {kSignLine, kVerifyLine}},
        {"key type", both_from_firmware(K::KeyTypeInconsistent), "KeyUsage/KeyTypeInconsistent",
         "KeyUsage/KeyTypeInconsistent", "", {kSignLine, kVerifyLine}},
        // Bad input is a bad signature only when verifying.
        {"invalid input", both_from_firmware(K::InvalidInputData), "InternalError", "SignatureInvalid", "",
         {kSignLine, kVerifyLine}},
        {"throttled", both_from_firmware(K::Throttled), "Device/Throttled", "Device/Throttled", "",
         {kSignLine, kVerifyLine}, true},
        {"unreadable answer",
         [] {
             // One error serves both conversions. Unlike the readable answers above, it must log
             // nothing, yet it still counts against the connection.
             const auto unreadable = codec::RsaPkcsResponseError(
                 codec::RsaPkcsResponseErrorKind::PayloadProcessing,
                 {Field::value(FirmwareError(FirmwareErrorKind::HsmResponseProcessing))});
             return std::pair{rsa_pkcs_sign_error_from_firmware_error(unreadable),
                              rsa_pkcs_verify_error_from_firmware_error(unreadable)};
         },
         "InternalError", "InternalError", "", {}, true},
    });
}

// Failures while data is being digested pass through without a log line. An invalid session is an
// internal error at this stage, whereas the same digest error during set-up, in SetUps, is
// reported as an invalid session handle.
TEST(RsaPkcsSignVerifyErrors, DigestSteps) {
    check({
        {"nobody logged in", both_from_digest(digest_failed(DigestError(DigestErrorKind::UserNotLoggedIn))),
         "Authentication/UserNotLoggedIn", "Authentication/UserNotLoggedIn",
         "The desired action cannot be performed because an appropriate user is not logged in.", {}},
        {"invalid session", both_from_digest(digest_failed(DigestError(DigestErrorKind::InvalidSessionError))),
         "InternalError", "InternalError", "Digest Failure: Invalid Session", {}},
        {"not initialized", both_from_digest(DigestStreamError(DigestStreamErrorKind::NotInitialized)),
         "Provider/InternalError", "Provider/InternalError", "Digest streams are not initialized for use", {}, true},
        {"output stream dropped", both_from_digest(DigestStreamError(DigestStreamErrorKind::OutputStreamDrop)),
         "Provider/InternalError", "Provider/InternalError", "", {}, true},
    });
}

TEST(RsaPkcsSignVerifyErrors, RequestBuildersAndLookups) {
    using SignKind = codec::CreateRsaPkcsSignRequestErrorKind;
    using VerifyKind = codec::CreateRsaPkcsVerifyRequestErrorKind;
    // Takes one error per side because the two request builders have separate error types. A row
    // may therefore pair unrelated failures, such as a modulus of 600 when signing with a
    // signature length of 128 when verifying.
    const auto pair_of = [](codec::CreateRsaPkcsSignRequestError s, codec::CreateRsaPkcsVerifyRequestError v) {
        return [s, v] {
            return std::pair{rsa_pkcs_sign_error_from_request_creation(s), rsa_pkcs_verify_error_from_request_creation(v)};
        };
    };
    // Numbers carried in the errors must reach the messages: 600 and 128 appear in the log lines
    // as they are, while return code 7 is padded to eight digits in the result text, 00000007, and
    // is not logged.
    check({
        {"too much data",
         pair_of(codec::CreateRsaPkcsSignRequestError(SignKind::DataBufferTooLarge),
                 codec::CreateRsaPkcsVerifyRequestError(VerifyKind::DataBufferTooLarge)),
         "Data/DataLenRange", "ArgumentsBad", "",
         {"error|Data buffer too large for Rsa Pkcs sign request.",
          "error|Data buffer too large for Rsa Pkcs verify request."}},
        {"modulus too large, signature length",
         pair_of(codec::CreateRsaPkcsSignRequestError(SignKind::ModulusSizeTooLarge, {Field::number(600)}),
                 codec::CreateRsaPkcsVerifyRequestError(VerifyKind::InvalidDataLength, {Field::number(128)})),
         "KeyUsage/KeySizeRange", "SignatureDataLenRange", "",
         {"error|Modulus provided 600 is too larger for Rsa Pkcs sign request.",
          "error|Data buffer length 128 not supported for Rsa Pkcs verify operation."}},
        {"unhandled return code",
         pair_of(codec::CreateRsaPkcsSignRequestError(SignKind::FfiUnhandledRc, {Field::number(7)}),
                 codec::CreateRsaPkcsVerifyRequestError(VerifyKind::FfiUnhandledRc, {Field::number(7)})),
         "InternalError", "InternalError", "Unhandled return code received from ark1_api. Code: 00000007.", {}, true},
        {"no matching HSM",
         [] {
             // Two conversions run but a single line is expected, and it must name RsaPkcsVerify.
             // A failed match is reported as a bad key handle and does not count against the
             // connection.
             const GetHsmConnectionError e(GetHsmConnectionErrorKind::NoMatchingHsmFound);
             return std::pair{rsa_pkcs_sign_error_from_connection_lookup(e),
                              rsa_pkcs_verify_error_from_connection_lookup(e)};
         },
         "KeyUsage/KeyHandleInvalid", "KeyUsage/KeyHandleInvalid", "", {"error|GetHsmConnectionError in RsaPkcsVerify: "}},
        {"HSM gone",
         [] {
             // Logs like the row above, but a disconnected HSM is a device error and does count.
             const GetHsmConnectionError e(GetHsmConnectionErrorKind::HsmDisconnected);
             return std::pair{rsa_pkcs_sign_error_from_connection_lookup(e),
                              rsa_pkcs_verify_error_from_connection_lookup(e)};
         },
         "Device/Disconnected", "Device/Disconnected", "", {"error|GetHsmConnectionError in RsaPkcsVerify: "}, true},
        // A signature longer than the modulus says something about the HSM that made it.
        {"signature too long",
         [] {
             // Only the signing half exercises a conversion, with a signature one byte over the
             // modulus. The verifying half is built directly, to fill the pair that check expects.
             return std::pair{rsa_pkcs_signature_longer_than_modulus(257, 256),
                              RsaPkcsVerifyError(RsaPkcsVerifyErrorKind::SignatureInvalid)};
         },
         "Provider/InternalError", "SignatureInvalid", "The HSM returned a signature of 257 bytes for a modulus of 256 bytes.",
         {}, true},
    });
}

TEST(RsaPkcsSignVerifyErrors, SetUps) {
    // A table of its own, because at set-up both sides must give the same shape and one expected
    // value serves for the two.
    const struct {
        const char* what;
        DigestError error;
        std::string shape;
        // When true, each side writes one line, so two are expected in total; when false, none.
        bool logged;
    } cases[] = {
        {"invalid mechanism", DigestError(DigestErrorKind::InvalidMechanismError), "Mechanism/MechanismInvalid", true},
        {"unsupported mechanism",
         DigestError(DigestErrorKind::UnsupportedMechanismError, {Field::name(DigestMechanism::DigestSha1)}),
         "Mechanism/MechanismInvalid", true},
        {"invalid session", DigestError(DigestErrorKind::InvalidSessionError), "Session/SessionHandleInvalid", true},
        {"provider", DigestError(DigestErrorKind::ProviderError, {Field::text("x")}), "Provider/InternalError", false},
        {"nobody logged in", DigestError(DigestErrorKind::UserNotLoggedIn), "Authentication/UserNotLoggedIn", false},
        {"generic", DigestError(DigestErrorKind::GenericError, {Field::text("x")}), "InternalError", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs;
        EXPECT_EQ(shape_of(rsa_pkcs_sign_setup_error_from_digest_error(c.error)), c.shape);
        EXPECT_EQ(shape_of(rsa_pkcs_verify_setup_error_from_digest_error(c.error)), c.shape);
        EXPECT_EQ(logs.lines().size(), c.logged ? 2u : 0u);
        if (c.logged) {
            // A full comparison, unlike the substring match in check: the line is the level
            // followed by the digest error's own text, with nothing added.
            EXPECT_EQ(logs.lines().front(), "error|" + c.error.display());
        }
    }
    // This helper takes the length itself and not a source error, so it stands outside the table.
    // The length given, 10, has to show up in the text.
    EXPECT_EQ(rsa_pkcs_modulus_too_small(10).display(), "Modulus length too small for the Rsa pkcs operation: 10.");
    EXPECT_EQ(shape_of(rsa_pkcs_modulus_too_small(10)), "InternalError");
}

}  // namespace rsa_pkcs_sign_verify_errors_test
}  // namespace velmora::session
