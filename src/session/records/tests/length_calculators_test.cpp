/*
 * Checks the edges of the expected-length calculators: the error given when the final length is
 * asked for with no rule to answer it, and the debug text of each calculator. Questions run as
 * coroutines to completion through the shared case table, which also compares every log line. The
 * debug checks need one pending buffer shared by two calculators.
 */
#include "session/records/length_calculators.hpp"

#include <expected>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/value_types.hpp"
#include "session/mechanisms/cipher/cipher_lengths.hpp"
#include "session/mechanisms/sign/mldsa/mldsa_length.hpp"
#include "session/mechanisms/sign/rsa/rsa_lengths.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/tests/length_calculator_cases.hpp"
#include "support/wait.hpp"

namespace velmora::session {
namespace length_calculators_test {

using namespace length_calculator_cases;
using core::HashAlgorithm;
using test_support::run_sync;

// An empty list of lines in each row means that the refusal must also be silent.
TEST(LengthCalculators, TheFinalLengthAloneIsAnErrorWhereNoRuleGivesIt) {
    const std::string not_implemented = "Provider(InternalError(NotImplemented))";
    expect_cases({
        {"aes-ctr", [] { return ask_sent(std::make_unique<AesCtrDecryptExpectedLength>(pending(0)), true); },
         fails(not_implemented), {}},
        {"ml-dsa verify", [] { return ask_sent(std::make_unique<MlDsaVerifyExpectedLengthCalculator>(), false); },
         fails(not_implemented), {}},
    });
    // AES-GCM answers with an error type of its own, so it is asked outside the table, and its
    // text and both flags are checked directly.
    const auto error = run_sync([]() -> awaitable<std::expected<std::size_t, session::AesGcmError>> {
        AesGcmEncryptExpectedLength gcm(pending(0), 16);
        co_return co_await gcm.expected_output_length_for_sent_data(true);
    }());
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error().display(), "not implemented");
    EXPECT_FALSE(error.error().should_track_error_metric());
    EXPECT_FALSE(error.error().is_retryable());
}

TEST(LengthCalculators, DebugFormsShowLengthsNotData) {
    const auto buffer = pending(5);
    const AesCtrDecryptExpectedLength ctr(buffer);
    EXPECT_EQ(ctr.debug(), "AesCtrDecryptExpectedLength { pending_buffer: 5 bytes, max_length: 68719476736 }");
    const RsaPkcsOaepDecryptExpectedLength oaep(256, HashAlgorithm::Sha256, buffer);
    EXPECT_EQ(oaep.debug(),
              "RsaPkcsOaepDecryptExpectedLength { rsa_modulus_byte_size: 256, hash_algorithm: Sha256, pending_buffer: 5 "
              "bytes }");
    {
        // The guard must stay alive while debug runs. The text then shows "<locked>" for the
        // length instead of waiting for the buffer, which would hang this single thread.
        auto writing = buffer->lock.try_write();
        ASSERT_TRUE(writing.has_value());
        EXPECT_EQ(ctr.debug(), "AesCtrDecryptExpectedLength { pending_buffer: <locked>, max_length: 68719476736 }");
    }
    EXPECT_EQ(MlDsaVerifyExpectedLengthCalculator().debug(), "MlDsaVerifyExpectedLengthCalculator");
}

}  // namespace length_calculators_test
}  // namespace velmora::session
