/*
 * Builds errors of the signing, verifying and digest stream operations and checks the text they
 * display and their answers on two questions: whether they count for the error metric and whether
 * they may be retried. The tests are tables of errors held through a common base pointer, so
 * different error types run through one loop.
 */
#include <gtest/gtest.h>

#include "core/device_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/sign_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

namespace crypto_operation_errors_test {

using namespace velmora::core;

TEST(CryptoOperationErrorText, ValidationReason) {
    const struct {
        std::unique_ptr<VelmoraInnerError> error;
        std::string text;
    } cases[] = {
        {std::make_unique<RsaVerifyValidationError>(RsaVerifyValidationErrorKind::UnexpectedFailure,
                                                    Fields{Field::text("no modulus")}),
         "Unexpected failure validating rsa key for verify and get modulus length. Reason no modulus"},
    };
    // The debug form is printed only on a mismatch, to show which error failed.
    for (const auto& c : cases) EXPECT_EQ(c.error->display(), c.text) << c.error->debug();
}

TEST(CryptoOperationErrorAnswers, FirmwareAndBuildingBlocksDecide) {
    // A failed availability check, converted to the signing error, counts and may be retried. For
    // the digest stream the kind and its field matter: invalid data under Digest does neither,
    // while a dropped input stream counts but is not retried.
    const struct {
        const char* what;
        std::unique_ptr<VelmoraInnerError> error;
        bool counts;
        bool transient;
    } cases[] = {
        {"validation key availability",
         std::make_unique<EcSignValidationError>(to_operation_error<EcSignValidationError>(
             KeyUsageError::availability_check_failed("k", 2))),
         true, true},
        {"digest stream digest", std::make_unique<DigestStreamError>(DigestStreamErrorKind::Digest,
                                                                     Fields{Field::value(DataError(DataErrorKind::DataInvalid))}),
         false, false},
        {"digest stream dropped", std::make_unique<DigestStreamError>(DigestStreamErrorKind::InputStreamDrop), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error->should_track_error_metric(), c.counts);
        EXPECT_EQ(c.error->is_retryable(), c.transient);
    }
}

}  // namespace crypto_operation_errors_test
}  // namespace velmora::session
