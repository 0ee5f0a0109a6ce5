/*
 * Pins whether an error counts in the error metric and whether it may be retried, variant by
 * variant, for attribute, ML-DSA and X.509 signature errors. Each row builds an error with the
 * payload it would carry and compares its answers with fixed booleans, so changing a variant's
 * classification has to be done here as well.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include <system_error>

#include "codec/host_encoding_errors.hpp"
#include "core/attribute.hpp"
#include "core/device_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/firmware_error.hpp"
#include "core/operation_error_blocks.hpp"
#include "core/tests/answer_cases.hpp"
#include "session/keys/key_errors.hpp"
#include "session/records/mechanism_errors.hpp"
#include "utils/conversion.hpp"

namespace velmora::session {

namespace mechanism_operation_errors_test {

using namespace velmora::core;
using namespace velmora::codec;

using core::testing::AnswerCase;

using core::testing::expect_answers;

// The two MldsaAlgorithm rows share one outer kind but expect different answers, true/false for
// UnsupportedAlgorithm and true/true for IncorrectAttributeResponse. The outer error therefore has
// to take its answers from the boxed one instead of fixing them per kind.
TEST(MechanismRequestErrors, AnswersPerRow) {
    const FirmwareError throttled(FirmwareErrorKind::Throttled);
    const AnswerCase cases[] = {
        {"ml-dsa validation: unexpected",
         MldsaSignValidationError(MldsaSignValidationErrorKind::UnexpectedFailure, payload("x")), true, false},
        {"ml-dsa validation: quorum", MldsaSignValidationError(MldsaSignValidationErrorKind::QuorumRequired), false,
         false},
        {"get attribute: invalid object", GetAttributeError(GetAttributeErrorKind::InvalidObject), false, false},
        {"get attribute: sensitive", GetAttributeError(GetAttributeErrorKind::AttributeTypeSensitive), true, true},
        {"get attribute: unsupported ml-dsa set",
         GetAttributeError(GetAttributeErrorKind::MldsaAlgorithm,
                           payload(MldsaAlgorithmError(MldsaAlgorithmErrorKind::UnsupportedAlgorithm, payload(9u)))),
         true, false},
        {"get attribute: wrong ml-dsa attribute",
         GetAttributeError(GetAttributeErrorKind::MldsaAlgorithm,
                           payload(MldsaAlgorithmError(MldsaAlgorithmErrorKind::IncorrectAttributeResponse))),
         true, true},
        {"get attribute: authentication",
         to_operation_error<GetAttributeError>(AuthenticationError(AuthenticationErrorKind::UserNotLoggedIn)), false,
         false},
    };
    expect_answers(cases);
}

TEST(HostEncodingErrors, SignatureStructureErrorAnswersByVariant) {
    struct Case {
        X509SignatureError inner;
        bool counts;
        bool transient;
    };
    // The four rows cover the four combinations of the two flags, so neither can be derived from
    // the other. An oversized buffer, for instance, neither counts nor is retried, while a longer
    // DER encoding than expected is retried without being counted.
    const Case cases[] = {
        {X509SignatureError(X509SignatureErrorKind::BufferTooLarge, payload(70000u)), false, false},
        {X509SignatureError(X509SignatureErrorKind::DerEncodingLengthLargerThanExpected, payload(60u, 51u)), false,
         true},
        {X509SignatureError(X509SignatureErrorKind::AlgorithmNotInitialized), true, false},
        {X509SignatureError(X509SignatureErrorKind::X509AlgorithmUpdateFailed,
                            payload(X509AlgorithmError(X509AlgorithmErrorKind::GetObject))),
         true, true},
    };
    for (const auto& c : cases) {
        // The debug form names the variant, which tells the rows apart when a flag differs.
        SCOPED_TRACE(c.inner.debug());
        EXPECT_EQ(c.inner.should_track_error_metric(), c.counts);
        EXPECT_EQ(c.inner.is_retryable(), c.transient);
    }
}

}  // namespace mechanism_operation_errors_test
}  // namespace velmora::session
