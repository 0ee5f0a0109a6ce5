// The PKCS#1 and OAEP decrypt answers read into secret memory: the bytes the length
// prefix names, or the status's firmware error, or the payload error when the answer is
// shorter than it says.

#include "codec/rsa_secret_answers.hpp"
#include "support/error_matchers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::codec {
namespace rsa_secret_answers_test {

using test_support::IsError;

// Fills a plain response first and then moves it into the secret form. The payload is taken by
// value, so a table row keeps its own bytes and can be passed again for a second reader.
marshaling::SecretHsmResponse secret_of(std::uint32_t status, std::vector<std::uint8_t> payload) {
    marshaling::HsmResponse r;
    r.header.status = status;
    r.payload = std::move(payload);
    return marshaling::to_secret_response(std::move(r));
}

TEST(RsaSecretAnswersTest, TheBytesTheLengthNames) {
    // The prefix decides how much is returned: 00 02 before 7 8 9 yields 7 and 8, while 00 04
    // finds three bytes and fails. A prefix of zero is a success with no bytes. The 129 row has a
    // well-formed payload, so its error can come from the status alone.
    const struct {
        const char* what;
        std::uint32_t status;
        std::vector<std::uint8_t> payload;
        std::string result;  // the bytes, or the error's variant
    } cases[] = {
        {"three bytes", 0, {0x00, 0x03, 7, 8, 9}, "7,8,9,"},
        {"trailing bytes dropped", 0, {0x00, 0x02, 7, 8, 9}, "7,8,"},
        {"nothing recovered", 0, {0x00, 0x00}, ""},
        {"shorter than it says", 0, {0x00, 0x04, 7, 8, 9}, "PayloadProcessing"},
        {"no length at all", 0, {0x00}, "PayloadProcessing"},
        {"a firmware status", 129, {0x00, 0x01, 7}, "FirmwareError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = process_rsa_pkcs_secret_response(secret_of(c.status, c.payload));
        std::string text;
        if (got) {
            // to_string writes each byte as a number, and the comma after it keeps 7 followed by 8
            // apart from 78.
            for (auto b : got->as_slice()) text += std::to_string(b) + ",";
        } else {
            text = std::string(got.error().name());
        }
        EXPECT_EQ(text, c.result);
    }
}

// The same reading as the plain answer's.
TEST(RsaSecretAnswersTest, AgreesWithThePlainReading) {
    // One payload that succeeds with a byte left over and one that announces nine bytes but holds
    // one, so both branches below are exercised.
    for (const std::vector<std::uint8_t>& payload : {std::vector<std::uint8_t>{0x00, 0x02, 1, 2, 3},
                                                     std::vector<std::uint8_t>{0x00, 0x09, 1}}) {
        marshaling::HsmResponse plain;
        plain.payload = payload;
        auto a = process_rsa_pkcs_response(plain);
        auto b = process_rsa_pkcs_secret_response(secret_of(0, payload));
        // Once both are known to agree, testing `a` alone is enough to decide whether `b` holds a
        // value or an error.
        ASSERT_EQ(a.has_value(), b.has_value());
        if (a) {
            const auto slice = b->as_slice();
            EXPECT_EQ(*a, std::vector<std::uint8_t>(slice.begin(), slice.end()));
        } else {
            EXPECT_EQ(a.error().display(), b.error().display());
        }
    }
}

// OAEP decrypt reads the PKCS#1 shape and words each failure as an unexpected result.
TEST(RsaSecretAnswersTest, OaepDecryptReadsThePkcsShape) {
    // The last two rows share the payload 01, too short for a prefix, so the status alone decides
    // which error is reported.
    const struct {
        const char* what;
        std::uint32_t status;
        std::vector<std::uint8_t> payload;
    } cases[] = {
        {"two of three bytes", 0, {0x00, 0x02, 1, 2, 3}},
        {"nothing decrypted", 0, {0x00, 0x00}},
        {"shorter than it says", 0, {0x00, 0x09, 1}},
        {"no length at all", 0, {0x01}},
        {"a firmware status, payload unread", 129, {0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each reader gets its own response built from the same row, so neither depends on what
        // the other did with its input.
        auto pkcs = process_rsa_pkcs_secret_response(secret_of(c.status, c.payload));
        auto oaep = process_rsa_oaep_decrypt_response(secret_of(c.status, c.payload));
        ASSERT_EQ(pkcs.has_value(), oaep.has_value());
        if (pkcs) {
            const auto a = pkcs->as_slice();
            const auto b = oaep->as_slice();
            EXPECT_EQ(std::vector<std::uint8_t>(a.begin(), a.end()), std::vector<std::uint8_t>(b.begin(), b.end()));
        } else {
            EXPECT_EQ(oaep.error().display(), "Unexpected result from HSM, " + pkcs.error().display());
            // The wrapped cause must keep its type as well as its text: status 129 gives a
            // non-null FirmwareError, while a short payload under status 0 gives null.
            EXPECT_EQ(oaep.error().payload_as<core::FirmwareError>() != nullptr, c.status != 0);
        }
    }
}

// Raw RSA's secret answer is the whole payload, length bytes and all, as the plain one's.
TEST(RsaSecretAnswersTest, RawDecryptIsTheWholePayload) {
    // In the first row 00 02 would make the PKCS#1 reader return two bytes; the raw reader must
    // return all five. An empty payload is a success here.
    const struct {
        const char* what;
        std::uint32_t status;
        std::vector<std::uint8_t> payload;
    } cases[] = {
        {"bytes that look like a length prefix", 0, {0x00, 0x02, 1, 2, 3}},
        {"an empty answer", 0, {}},
        {"a firmware status", 129, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        marshaling::HsmResponse plain;
        plain.header.status = c.status;
        plain.payload = c.payload;
        auto a = process_rsa_no_padding_response(plain);
        auto b = process_rsa_no_padding_secret_response(secret_of(c.status, c.payload));
        ASSERT_EQ(a.has_value(), b.has_value());
        if (a) {
            const auto slice = b->as_slice();
            // Compared with the row's payload and not with the plain result, so two readers that
            // dropped the same bytes would still fail.
            EXPECT_EQ(std::vector<std::uint8_t>(slice.begin(), slice.end()), c.payload);
        } else {
            EXPECT_THAT(b, IsError(a.error().kind()));
            // The plain reader supplies the expected kind, and the code must still be the status
            // that was sent, 129.
            EXPECT_EQ(b.error().code(), c.status);
        }
    }
}

}  // namespace rsa_secret_answers_test
}  // namespace velmora::codec
