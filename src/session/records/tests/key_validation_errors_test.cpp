// What a failed key-usage probe becomes: the usability and encrypt/decrypt mappings side by
// side (they differ in a few rows only), and the sign probes' mappings; which rows log.

#include "session/records/key_validation_errors.hpp"

#include <gtest/gtest.h>

#include "codec/cipher_commands.hpp"
#include "codec/ecdsa_commands.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace key_validation_errors_test {

using core::FirmwareError;
using FwKind = core::FirmwareErrorKind;
using test_support::LogCapture;

// The variant, the kind of the building block it carries, and "+log" when the mapping wrote
// one ERROR line.
template <class E>
std::string shape(const E& e, const LogCapture& logs) {
    // One string holds variant, payload kind and logging, so a single comparison checks all three:
    // a bad handle reads "KeyUsage/KeyHandleInvalid +log". payload_as gives a null pointer when
    // the error carries another type, so an error with none of the four building blocks keeps its
    // bare name, as "UnexpectedFailure" does.
    std::string out(e.name());
    if (const auto* p = e.template payload_as<core::ProviderError>()) out += "/" + std::string(p->name());
    if (const auto* d = e.template payload_as<core::DeviceError>()) out += "/" + std::string(d->name());
    if (const auto* k = e.template payload_as<core::KeyUsageError>()) out += "/" + std::string(k->name());
    if (const auto* a = e.template payload_as<core::AuthenticationError>()) out += "/" + std::string(a->name());
    // The count covers all that this capture has seen so far, not just the last mapping. Two
    // logging mappings sharing one capture would therefore read " +logs" the second time.
    const auto errors = logs.count(spdlog::level::err, "");
    if (errors == 1) out += " +log";
    // No expected value in the tables ends in " +logs", so a mapping that writes its error twice
    // fails the comparison instead of passing as a logged one.
    if (errors > 1) out += " +logs";
    return out;
}

// Runs one mapping under a capture of its own, so the log count starts from zero on each call. The
// parameter type also lets the tables pass a plain FirmwareError, which converts to ProbeFailure
// at the call.
template <class F>
std::string mapped(F&& map, ProbeFailure failure) {
    // The capture has to exist before map runs. The mapping is evaluated as an argument of shape,
    // so its log line is already recorded when shape counts.
    LogCapture logs;
    return shape(map(std::move(failure)), logs);
}

// Sends every firmware error through six mappings and compares them with three columns. Keeping
// the columns in one row makes the differences deliberate: a change that aligns two mappings by
// accident breaks the row where they should part.
TEST(KeyValidationErrorsTest, UsabilityAndCipherProbeColumns) {
    const struct {
        FirmwareError input;
        // This column is also what encrypt_decrypt_validation_code_to_error has to give, although
        // the name of that function suggests the third column.
        std::string cmac;            // CMAC sign and verify, and the RSA code mapping
        // Parts from the cmac column in the Policy row only, where a verify probe logs and answers
        // OperationNotImplemented while CMAC answers an unlogged InternalError.
        std::string ecdsa_verify;     // ECDSA and EdDSA verify
        // Parts from the cmac column in four rows. FunctionFailed and KeySize fall to an unlogged
        // InternalError, InvalidKey becomes KeyFunctionNotPermitted instead of KeyHandleInvalid,
        // and LoginPending counts as UserNotLoggedIn.
        std::string encrypt_decrypt;  // AES and Triple-DES
    } cases[] = {
        {FirmwareError::with_code(FwKind::FunctionFailed, 6), "Provider/FunctionFailed +log",
         "Provider/FunctionFailed +log", "Provider/InternalError"},
        {FirmwareError(FwKind::KeyNotPermitted), "KeyUsage/KeyFunctionNotPermitted +log",
         "KeyUsage/KeyFunctionNotPermitted +log", "KeyUsage/KeyFunctionNotPermitted +log"},
        {FirmwareError(FwKind::InvalidKey), "KeyUsage/KeyHandleInvalid +log", "KeyUsage/KeyHandleInvalid +log",
         "KeyUsage/KeyFunctionNotPermitted +log"},
        {FirmwareError::with_code(FwKind::InvalidObject, 168), "KeyUsage/KeyHandleInvalid +log",
         "KeyUsage/KeyHandleInvalid +log", "KeyUsage/KeyHandleInvalid +log"},
        {FirmwareError(FwKind::KeyNotFound), "KeyUsage/KeyHandleInvalid +log", "KeyUsage/KeyHandleInvalid +log",
         "KeyUsage/KeyHandleInvalid +log"},
        {FirmwareError(FwKind::InvalidKeyLength), "KeyUsage/KeySizeRange +log", "KeyUsage/KeySizeRange +log",
         "KeyUsage/KeySizeRange +log"},
        {FirmwareError(FwKind::KeySize), "KeyUsage/KeySizeRange +log", "KeyUsage/KeySizeRange +log",
         "Provider/InternalError"},
        {FirmwareError::with_code(FwKind::KeyTypeInconsistent, 170), "KeyUsage/KeyTypeInconsistent +log",
         "KeyUsage/KeyTypeInconsistent +log", "KeyUsage/KeyTypeInconsistent +log"},
        {FirmwareError::with_code(FwKind::DeviceFailure, 152), "Device/DeviceError +log", "Device/DeviceError +log",
         "Device/DeviceError +log"},
        {FirmwareError(FwKind::UserNotLoggedIn), "Authentication/UserNotLoggedIn +log",
         "Authentication/UserNotLoggedIn +log", "Authentication/UserNotLoggedIn +log"},
        {FirmwareError(FwKind::LoginPending), "Provider/InternalError", "Provider/InternalError",
         "Authentication/UserNotLoggedIn +log"},
        {FirmwareError::with_code(FwKind::Policy, 178), "Provider/InternalError",
         "Provider/OperationNotImplemented +log", "Provider/InternalError"},
        {FirmwareError(FwKind::QuorumFailed), "Provider/InternalError", "Provider/InternalError",
         "Provider/InternalError"},
        {FirmwareError::with_code(FwKind::InvalidLength, 183), "Provider/InternalError", "Provider/InternalError",
         "Provider/InternalError"},
    };
    for (const auto& c : cases) {
        // Six expectations share each row, so the trace names the firmware error that was being
        // mapped when one of them fails.
        SCOPED_TRACE(c.input.debug());
        EXPECT_EQ(mapped(cmac_sign_validation_error_from_firmware_error, c.input), c.cmac);
        EXPECT_EQ(mapped(cmac_verify_validation_error_from_firmware_error, c.input), c.cmac);
        EXPECT_EQ(mapped(ecdsa_verify_validation_error_from_firmware_error, c.input), c.ecdsa_verify);
        EXPECT_EQ(mapped(eddsa_verify_validation_error_from_firmware_error, c.input), c.ecdsa_verify);
        EXPECT_EQ(mapped(encrypt_decrypt_validation_error_from_firmware_error, c.input), c.encrypt_decrypt);
        // The last mapping is called directly with the FirmwareError, not through mapped, which
        // would hand it a ProbeFailure. It therefore needs its own capture, made after the five
        // calls above have finished with theirs.
        LogCapture logs;
        EXPECT_EQ(shape(encrypt_decrypt_validation_code_to_error(c.input), logs), c.cmac);
    }
}

// The shape strings only tell that a line was written. This test pins its wording and log target,
// and what the resulting error displays.
TEST(KeyValidationErrorsTest, LoggedTextsAndHeldValues) {
    // A policy refusal of a verify probe names the operation each mapping was made for.
    const struct {
        // A plain function pointer is enough because both verify mappings take a ProbeFailure by
        // value and return a KeyValidationError.
        KeyValidationError (*map)(ProbeFailure);
        // The text ends with its own full stop and the display adds another, so the first row
        // expects "The following operation is not implemented: Ecdsa verify on HSM..", with two
        // stops.
        std::string text;
    } policies[] = {
        {ecdsa_verify_validation_error_from_firmware_error, "Ecdsa verify on HSM."},
        {eddsa_verify_validation_error_from_firmware_error, "EdDSA Verify on HSM."},
    };
    for (const auto& p : policies) {
        SCOPED_TRACE(p.text);
        // A fresh capture for each mapping lets the check below demand exactly one line; a shared
        // one would hold two on the second pass.
        LogCapture logs;
        const auto policy = p.map(FirmwareError::with_code(FwKind::Policy, 178));
        EXPECT_EQ(policy.display(), "The following operation is not implemented: " + p.text + ".");
        // The firmware code 178 is expected in the log line but not in the display text above, so
        // the log is where a maintainer finds it.
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"error|HSM policy error. Inner code: 178"});
        // This has to stop the test on a wrong count, because the next line indexes the first
        // record.
        ASSERT_EQ(logs.records().size(), 1U);
        EXPECT_EQ(logs.records()[0].target, kSignVerifyValidationLogTarget);
    }
    {
        LogCapture logs;
        const FirmwareError refused(FwKind::KeyNotPermitted);
        (void)encrypt_decrypt_validation_error_from_firmware_error(refused);
        // A refused key is logged as the firmware error's own display text, with no prefix, unlike
        // the policy line above.
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"error|" + refused.display()});
        EXPECT_EQ(logs.records()[0].target, kEncryptDecryptValidationLogTarget);
    }
    // An internal error reads as the value it holds: the firmware error, or the codec's
    // unexpected-success outcome.
    const FirmwareError quorum(FwKind::QuorumFailed);
    EXPECT_EQ(cmac_sign_validation_error_from_firmware_error(quorum).display(), quorum.display());
    // This outcome holds no firmware error at all: the codec reports that a probe succeeded where
    // a failure was expected.
    const auto success = codec::EncryptInitError(codec::EncryptInitErrorKind::UnexpectedSuccess);
    // Three shape calls share this capture. That works only because the first two mappings log
    // nothing; a logging call placed before the last one would turn its " +log" into " +logs".
    LogCapture logs;
    const auto from_success = encrypt_decrypt_validation_error_from_firmware_error(probe_failure_of(success));
    EXPECT_EQ(shape(from_success, logs), "Provider/InternalError");
    EXPECT_EQ(from_success.display(), success.display());
    // Builds the UnexpectedSuccess alternative by hand, where the call above got its failure from
    // probe_failure_of. Both routes have to end in the same unlogged internal error.
    EXPECT_EQ(shape(cmac_verify_validation_error_from_firmware_error(UnexpectedSuccess{success}), logs),
              "Provider/InternalError");
    // A firmware answer inside the codec's error is found and mapped as such.
    const auto refused = codec::EncryptInitError(codec::EncryptInitErrorKind::Firmware,
                                                 {core::Field::value(FirmwareError(FwKind::KeyNotPermitted))});
    // The outer codec error is the same type as the success case, so the kind and payload decide:
    // probe_failure_of has to bring out the inner KeyNotPermitted, or this would read
    // "Provider/InternalError".
    EXPECT_EQ(shape(encrypt_decrypt_validation_error_from_firmware_error(probe_failure_of(refused)), logs),
              "KeyUsage/KeyFunctionNotPermitted +log");
}

// The sign probes have error types of their own. FunctionFailed and LoginPending, which the
// usability mappings turn into building blocks, end here as an unlogged UnexpectedFailure.
TEST(KeyValidationErrorsTest, SignProbeMappings) {
    const struct {
        FirmwareError input;
        std::string ec;
        // Differs from the EC column in the QuorumFailed row only: ML-DSA has a QuorumRequired
        // variant and logs it, while EC reports UnexpectedFailure without a line.
        std::string mldsa;
    } cases[] = {
        {FirmwareError(FwKind::KeyNotPermitted), "KeyUsage/KeyFunctionNotPermitted +log",
         "KeyUsage/KeyFunctionNotPermitted +log"},
        {FirmwareError::with_code(FwKind::DeviceFailure, 152), "Device/DeviceError +log", "Device/DeviceError +log"},
        {FirmwareError(FwKind::UserNotLoggedIn), "Authentication/UserNotLoggedIn +log",
         "Authentication/UserNotLoggedIn +log"},
        {FirmwareError::with_code(FwKind::InvalidObject, 168), "KeyUsage/KeyHandleInvalid +log",
         "KeyUsage/KeyHandleInvalid +log"},
        {FirmwareError(FwKind::InvalidKey), "KeyUsage/KeyHandleInvalid +log", "KeyUsage/KeyHandleInvalid +log"},
        {FirmwareError(FwKind::KeyNotFound), "KeyUsage/KeyHandleInvalid +log", "KeyUsage/KeyHandleInvalid +log"},
        {FirmwareError(FwKind::InvalidKeyLength), "KeyUsage/KeySizeRange +log", "KeyUsage/KeySizeRange +log"},
        {FirmwareError(FwKind::KeySize), "KeyUsage/KeySizeRange +log", "KeyUsage/KeySizeRange +log"},
        {FirmwareError::with_code(FwKind::KeyTypeInconsistent, 170), "KeyUsage/KeyTypeInconsistent +log",
         "KeyUsage/KeyTypeInconsistent +log"},
        {FirmwareError(FwKind::QuorumFailed), "UnexpectedFailure", "QuorumRequired +log"},
        {FirmwareError::with_code(FwKind::FunctionFailed, 6), "UnexpectedFailure", "UnexpectedFailure"},
        {FirmwareError(FwKind::LoginPending), "UnexpectedFailure", "UnexpectedFailure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.debug());
        {
            // The inner braces end this capture before the ML-DSA one is made. With one capture
            // for both, a row that logs twice would read " +logs" for the second mapping.
            LogCapture logs;
            EXPECT_EQ(shape(ec_sign_validation_error_from_response_error(c.input), logs), c.ec);
        }
        LogCapture logs;
        EXPECT_EQ(shape(mldsa_sign_validation_error_from_response_error(c.input), logs), c.mldsa);
    }
    const FirmwareError failed = FirmwareError::with_code(FwKind::FunctionFailed, 6);
    // The unexpected variant keeps no building block that shape could show, so the display is
    // checked to prove that the cause survives as text after "Reason".
    EXPECT_EQ(ec_sign_validation_error_from_response_error(failed).display(),
              "Unexpected failure validating EC key for sign and get prime length. Reason " + failed.display());
    // A codec error without any firmware answer: 65 is odd, so it cannot be twice a whole prime
    // length.
    const auto unreadable = codec::EcdsaSignInitError(codec::EcdsaSignInitErrorKind::OddDoublePrimeLength,
                                                      {core::Field::number(65)});
    LogCapture logs;
    const auto odd = ec_sign_validation_error_from_response_error(sign_probe_failure_of(unreadable));
    EXPECT_EQ(shape(odd, logs), "UnexpectedFailure");
    EXPECT_EQ(odd.display(),
              "Unexpected failure validating EC key for sign and get prime length. Reason " + unreadable.display());
    // The same ECDSA codec error is boxed and given to the ML-DSA mapping. Only the prefix
    // changes, which shows that the mapping passes on the text of the wrapped error without
    // depending on its type.
    EXPECT_EQ(mldsa_sign_validation_error_from_response_error(core::InnerErrorBox(unreadable)).display(),
              "Unexpected failure validating ML-DSA key for sign and get signature length. Reason " +
                  unreadable.display());
}

// Every firmware error in this table is logged, even LoginPending, whose InternalError goes
// unlogged in the usability mappings.
TEST(KeyValidationErrorsTest, RsaSignProbeMapping) {
    const struct {
        FirmwareError input;
        std::string shape;
    } cases[] = {
        {FirmwareError::with_code(FwKind::FunctionFailed, 6), "Provider/FunctionFailed +log"},
        {FirmwareError(FwKind::KeyNotPermitted), "KeyUsage/KeyFunctionNotPermitted +log"},
        {FirmwareError::with_code(FwKind::DeviceFailure, 152), "Device/DeviceError +log"},
        {FirmwareError(FwKind::UserNotLoggedIn), "Authentication/UserNotLoggedIn +log"},
        {FirmwareError::with_code(FwKind::InvalidObject, 168), "KeyUsage/KeyHandleInvalid +log"},
        {FirmwareError(FwKind::InvalidKey), "KeyUsage/KeyHandleInvalid +log"},
        {FirmwareError(FwKind::KeyNotFound), "KeyUsage/KeyHandleInvalid +log"},
        {FirmwareError(FwKind::InvalidKeyLength), "KeyUsage/KeySizeRange +log"},
        {FirmwareError(FwKind::KeySize), "KeyUsage/KeySizeRange +log"},
        {FirmwareError::with_code(FwKind::KeyTypeInconsistent, 170), "KeyUsage/KeyTypeInconsistent +log"},
        {FirmwareError(FwKind::LoginPending), "Provider/InternalError +log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.debug());
        LogCapture logs;
        EXPECT_EQ(shape(rsa_pkcs_error_from_request_error(c.input), logs), c.shape);
        // The line has one fixed prefix followed by the firmware error's display, whichever
        // variant the row ends in, so it is checked apart from the shape.
        EXPECT_TRUE(logs.contains("error|Rsa pkcs operation received firmware error: " + c.input.display()));
    }
    // Made after the loop so that none of the rows' lines count here. An error that is not a
    // firmware answer must become an InternalError with no log line.
    LogCapture logs;
    const auto odd = codec::EcdsaSignInitError(codec::EcdsaSignInitErrorKind::UnexpectedSignSuccess);
    const auto success = rsa_pkcs_error_from_request_error(core::InnerErrorBox(odd));
    EXPECT_EQ(shape(success, logs), "Provider/InternalError");
    EXPECT_EQ(success.display(), odd.display());
}

// An Internal builder error is a wrapper, so the reason shows the text of its cause; a variant
// without a cause shows its own text.
TEST(KeyValidationErrorsTest, MldsaBuilderFailureCarriesTheInnerText) {
    LogCapture logs;
    const FirmwareError inner(FwKind::BadArguments);
    const auto boxed = codec::MldsaSignInitRequestError(codec::MldsaSignInitRequestErrorKind::Internal,
                                                        {core::Field::cause(inner)});
    EXPECT_EQ(mldsa_sign_validation_error_from_builder_error(boxed).display(),
              "Unexpected failure validating ML-DSA key for sign and get signature length. Reason " + inner.display());
    const auto plain = codec::MldsaSignInitRequestError(codec::MldsaSignInitRequestErrorKind::KeyTypeConversion);
    EXPECT_EQ(mldsa_sign_validation_error_from_builder_error(plain).display(),
              "Unexpected failure validating ML-DSA key for sign and get signature length. Reason " + plain.display());
    // One capture spans both calls, so this proves that neither kind of builder failure is logged.
    EXPECT_TRUE(logs.records().empty());
}

}  // namespace key_validation_errors_test
}  // namespace velmora::session
