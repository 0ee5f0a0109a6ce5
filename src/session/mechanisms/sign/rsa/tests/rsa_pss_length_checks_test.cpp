/*
 * Checks the length rules of RSA-PSS at their edges: upper limits for data and signature, an exact
 * size for the PSS signature, and the digest length of each hash. The first test passes every
 * check through one helper, which captures the log around the call and then compares the error and
 * the logged lines. The second walks a table of hashes and tries the right length and its two
 * neighbours.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_length_checks.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {

namespace rsa_pss_length_checks_test {

using core::HashAlgorithm;
using test_support::LogCapture;

// The error and the line go together: both empty for a check that passes, both set for one that
// fails.
struct Case {
    std::string name;
    std::expected<void, RsaPssVerifyError> result;
    std::optional<std::string> error;  // debug form; none: passes
    std::optional<std::string> line;   // the one ERROR line of a failure
};

TEST(RsaPssLengthChecks, EachCheckPassesSilentlyOrLogsOnceAndFails) {
    std::vector<Case> cases;
    const auto run = [&cases](std::string name, auto check, std::optional<std::string> error,
                              std::optional<std::string> line) {
        // The capture has to exist before check() runs on the next line, or the logged line would
        // be missed.
        LogCapture logs;
        Case c{std::move(name), check(), std::move(error), std::move(line)};
        const auto lines = logs.lines();
        SCOPED_TRACE(c.name);
        if (!c.error) {
            // The message is evaluated only if the expectation fails, so error() isn't called on a
            // success.
            EXPECT_TRUE(c.result) << c.result.error().debug();
            EXPECT_TRUE(lines.empty());
        } else {
            // Stops this case before error() is read from a result that holds none; the later
            // cases still run.
            ASSERT_FALSE(c.result);
            EXPECT_EQ(c.result.error().debug(), *c.error);
            EXPECT_EQ(lines, std::vector<std::string>{"error|" + *c.line});
        }
    };
    const std::string data = "Data(DataLenRange)";
    const std::string signature = "Signature(SignatureDataLenRange)";
    run("data at its limit", [] { return check_request_data_length(256, 256); }, std::nullopt, std::nullopt);
    run("data one over", [] { return check_request_data_length(257, 256); }, data,
        "Buffer length 257 specified is larger than expected 256.");
    run("signature at its limit", [] { return check_request_payload_length(256, 256); }, std::nullopt, std::nullopt);
    run("signature one over", [] { return check_request_payload_length(257, 256); }, signature,
        "Buffer length 257 specified is larger than expected 256.");
    // Unlike the two limits above, this is an equality: 255 is refused just as 257 is.
    run("signature as long as the modulus", [] { return check_pss_signature_length(256, 256); }, std::nullopt,
        std::nullopt);
    run("signature one short", [] { return check_pss_signature_length(255, 256); }, signature,
        "Signature length 255 does not match modulus size 256");
    run("signature one long", [] { return check_pss_signature_length(257, 256); }, signature,
        "Signature length 257 does not match modulus size 256");
    run("SHA-256 digest", [] { return check_buffer_length_matches(32, HashAlgorithm::Sha256); }, std::nullopt,
        std::nullopt);
    // The length fits one hash but not the one named, so the check must go by the algorithm: 48 is
    // expected, 32 given.
    run("SHA-256 length for SHA-384", [] { return check_buffer_length_matches(32, HashAlgorithm::Sha384); }, data,
        "Buffer length 32 does not match expected input length 48");
}

TEST(RsaPssLengthChecks, DigestLengthOfEveryHash) {
    const std::pair<HashAlgorithm, std::uint64_t> digests[] = {
        {HashAlgorithm::Sha1, 20},   {HashAlgorithm::Sha224, 28}, {HashAlgorithm::Sha256, 32},
        {HashAlgorithm::Sha384, 48}, {HashAlgorithm::Sha512, 64},
    };
    for (const auto& [hash, length] : digests) {
        SCOPED_TRACE(core::name_of(hash));
        // Takes up the lines that the two failing checks log for each hash.
        LogCapture logs;
        EXPECT_TRUE(check_buffer_length_matches(length, hash));
        EXPECT_FALSE(check_buffer_length_matches(length + 1, hash));
        EXPECT_FALSE(check_buffer_length_matches(length - 1, hash));
    }
}

}  // namespace rsa_pss_length_checks_test
}  // namespace velmora::session
