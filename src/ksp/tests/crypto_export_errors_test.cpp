/*
 * Pins what a caller of the sign, verify and decrypt exports learns from a failure: the status
 * code, the error text and the logged line. Status and name come from a table per error type that
 * is indexed by variant number, while the text is built from the payload given to the error's
 * factory function. Verification has an extra step, verify_operation_error, which separates a
 * verdict on the signature from a failure of the operation. error_to_status comes last in that
 * path: it logs the text and returns the status.
 */
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "core/operation_error_blocks.hpp"
#include "ksp/decrypt_error.hpp"
#include "ksp/export_frame.hpp"
#include "ksp/sign_hash_error.hpp"
#include "ksp/verify_signature_error.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "support/log_capture.hpp"
#include "utils/utf16.hpp"

namespace velmora::ksp {
namespace crypto_export_errors_test {

using namespace platform;  // NOLINT(google-build-using-namespace): the status names

// The statuses of every variant, in variant order: the tables must not drift from the
// variant numbers the exports are written against.
TEST(CryptoExportErrors, StatusTablesByVariantNumber) {
    // The position in this list is the variant number, so a variant inserted in the middle of the
    // enum shifts every later entry. The buffer-too-small status, for example, stands at index 10.
    const SECURITY_STATUS sign[] = {
        NTE_INVALID_PARAMETER, NTE_INVALID_PARAMETER, NTE_FAIL, NTE_INVALID_HANDLE, NTE_INVALID_HANDLE,
        NTE_BAD_KEY_STATE,     NTE_BAD_FLAGS,         NTE_INTERNAL_ERROR, NTE_FAIL, NTE_INVALID_PARAMETER,
        NTE_BUFFER_TOO_SMALL,  NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL,
        NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_INVALID_PARAMETER,
    };
    // Follows the signing list for the first ten entries and then departs from it: there is no
    // buffer-too-small entry, and index 19 is the bad signature.
    const SECURITY_STATUS verify[] = {
        NTE_INVALID_PARAMETER, NTE_INVALID_PARAMETER, NTE_FAIL, NTE_INVALID_HANDLE, NTE_INVALID_HANDLE,
        NTE_BAD_KEY_STATE,     NTE_BAD_FLAGS,         NTE_INTERNAL_ERROR, NTE_FAIL, NTE_INVALID_PARAMETER,
        NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL,
        NTE_BAD_SIGNATURE, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_INVALID_PARAMETER,
    };
    // Decryption has its own numbering: bad flags is index 2 here but 6 in the other two lists, so
    // an index must not be carried from one error type to another.
    const SECURITY_STATUS decrypt[] = {
        NTE_INVALID_PARAMETER, NTE_INVALID_PARAMETER, NTE_BAD_FLAGS, NTE_INVALID_HANDLE, NTE_INVALID_HANDLE,
        NTE_BAD_KEY_STATE,     NTE_INTERNAL_ERROR,    NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL,
        NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_BUFFER_TOO_SMALL, NTE_FAIL, NTE_INVALID_PARAMETER, NTE_FAIL,
        NTE_NOT_SUPPORTED,
    };
    // The sizes are asserted first because the loops index both sides by the list length; a
    // shorter table would otherwise be read past its end.
    ASSERT_EQ(std::size(sign), SignHashErrorSpec::kRows.size());
    ASSERT_EQ(std::size(verify), VerifySignatureErrorSpec::kRows.size());
    ASSERT_EQ(std::size(decrypt), DecryptErrorSpec::kRows.size());
    for (std::size_t i = 0; i < std::size(sign); ++i) EXPECT_EQ(SignHashErrorSpec::kRows[i].status, sign[i]) << i;
    for (std::size_t i = 0; i < std::size(verify); ++i) {
        EXPECT_EQ(VerifySignatureErrorSpec::kRows[i].status, verify[i]) << i;
    }
    for (std::size_t i = 0; i < std::size(decrypt); ++i) EXPECT_EQ(DecryptErrorSpec::kRows[i].status, decrypt[i]) << i;
    // Many neighbouring rows share NTE_FAIL, so a swap among them would not show in the statuses.
    // Looking up a row by its enumerator and comparing the name ties the enum to the table.
    EXPECT_EQ(SignHashErrorSpec::kRows[static_cast<std::size_t>(SignHashErrorKind::Runtime)].name, "Runtime");
    EXPECT_EQ(DecryptErrorSpec::kRows[static_cast<std::size_t>(DecryptErrorKind::OutputLengthConversion)].name,
              "OutputLengthConversion");
}

TEST(CryptoExportErrors, TextsCarryTheirPayloads) {
    using SK = SignHashErrorKind;
    using DK = DecryptErrorKind;
    // Handles and flags are printed in decimal: 0x48 appears as 72. In a pair the length provided
    // comes first and the length needed second. Errors that wrap another one, such as Runtime and
    // Utf16Error, show the wrapped text with no prefix of their own.
    const std::pair<std::string, std::string> cases[] = {
        {SignHashError::named(SK::NullArgument, "pcbResult").display(), "Argument expected to be non-null: pcbResult"},
        {SignHashError::named(SK::ZeroArgument, "cbHashValue").display(),
         "Argument expected to be non-zero: cbHashValue"},
        {SignHashError::number(SK::InvalidKeyHandle, 0x1000000000000001).display(),
         "Invalid key handle: 1152921504606846977"},
        {SignHashError::number(SK::KeyNotFinalized, 7).display(), "Provider key handle 7 has not been finalized"},
        {SignHashError::number(SK::InvalidFlags, 0x48).display(), "Invalid Flags: 72"},
        {SignHashError::pair(SK::BufferTooSmall, 63, 64).display(),
         "The provider buffer is too small. Length of buffer provided is: 63, but the signature length is: 64"},
        {SignHashError::inner(SK::Runtime, common::EventLoopError(common::EventLoopError::Kind::NotInitialized))
             .display(),
         "Async Runtime is not initialized"},
        {SignHashError::wide(SK::Utf16Error, utils::WideStringError::null_argument()).display(),
         "Supplied argument was NULL"},
        {DecryptError::of(DK::ZeroInputLength).display(), "Argument cbInput expected to be non-zero"},
        {DecryptError::named(DK::UnsupportedHashAlgorithm, "MD5").display(), "Unsupported hash algorithm: MD5"},
        {DecryptError::pair(DK::BufferTooSmall, 10, 245).display(),
         "The provider buffer is too small. Length of buffer provided is: 10, but the signature length is: 245"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// A verify operation's verdict on the signature is a bad signature; any other failure of the
// operation (device, data, ...) is a plain failure.
TEST(CryptoExportErrors, VerifyOperationVerdictsAreBadSignature) {
    using VK = VerifySignatureErrorKind;
    // The first argument says which operation ran, but the status follows from the error inside.
    // The same EcdsaVerifyOperation gives a bad signature here and a plain failure for the device
    // error below.
    const auto verdict = verify_operation_error(
        VK::EcdsaVerifyOperation, core::to_operation_error<session::EcdsaVerifyError>(
                                      core::SignatureError(core::SignatureErrorKind::SignatureInvalid)));
    EXPECT_EQ(verdict.status(), NTE_BAD_SIGNATURE);
    EXPECT_EQ(verdict.display(), "The supplied signature is invalid.");
    // This error is built directly as an operation error, not converted from a SignatureError. A
    // signature of the wrong length still counts as a verdict on the signature.
    const auto length = verify_operation_error(
        VK::Pkcs1VerifyOperation,
        session::RsaPkcsVerifyError(session::RsaPkcsVerifyErrorKind::SignatureDataLenRange));
    EXPECT_EQ(length.status(), NTE_BAD_SIGNATURE);
    const auto missing = verify_operation_error(
        VK::PssVerifyOperation, core::to_operation_error<session::RsaPssVerifyError>(
                                    core::SignatureError(core::SignatureErrorKind::SignatureMissing)));
    EXPECT_EQ(missing.status(), NTE_BAD_SIGNATURE);
    const auto device = verify_operation_error(
        VK::EcdsaVerifyOperation, core::to_operation_error<session::EcdsaVerifyError>(
                                      core::DeviceError(core::DeviceErrorKind::Disconnected)));
    EXPECT_EQ(device.status(), NTE_FAIL);
    // DataLenRange concerns the signed data, unlike SignatureDataLenRange above, so it says
    // nothing about the signature and stays NTE_FAIL.
    const auto data = verify_operation_error(
        VK::PssVerifyOperation, core::to_operation_error<session::RsaPssVerifyError>(
                                    core::DataError(core::DataErrorKind::DataLenRange)));
    EXPECT_EQ(data.status(), NTE_FAIL);
}

TEST(CryptoExportErrors, FrameConversionLogsTheTextAloneAtError) {
    test_support::LogCapture log;
    EXPECT_EQ(error_to_status("test::decrypt", DecryptError::number(DecryptErrorKind::InvalidFlags, 0x44)),
              NTE_BAD_FLAGS);
    // Exactly one record is expected, and the assertion also guards the accesses to records[0].
    // The target is the one passed to error_to_status, and the message is the bare text, with 0x44
    // printed as 68.
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(records[0].target, "test::decrypt");
    EXPECT_EQ(records[0].message, "Invalid Flags: 68");
}

}  // namespace crypto_export_errors_test
}  // namespace velmora::ksp
