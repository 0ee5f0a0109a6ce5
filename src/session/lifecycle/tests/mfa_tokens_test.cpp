/*
 * Checks how signed tokens find their way back to the login records that asked for them. Small
 * builders make tokens, signatures and records from a seed; build_signature_table turns an answer
 * into a table, and match_signed_token takes entries out of it, one record at a time. The table is
 * shared state: a match uses its entry up, so the order of the records matters. The token itself
 * is checked against OpenSSL's SHA-256.
 */
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "session/lifecycle/mfa_tokens.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace mfa_tokens_test {

using test_support::IsError;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Counts up from the seed, wrapping at 256, so different seeds give different tokens: token(1)
// starts 1, 2, 3 and token(2) starts 2, 3, 4.
UnsignedToken token(std::uint8_t seed) {
    UnsignedToken t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed + i);
    return t;
}

// Every byte is the seed, so the first byte alone tells whose signature it is.
TokenSignature signature(std::uint8_t seed) {
    TokenSignature s{};
    s.fill(seed);
    return s;
}

// Takes vectors of any length, which lets the cases build entries that are too short.
SignedToken entry(std::vector<std::uint8_t> t, std::vector<std::uint8_t> s) { return {std::move(t), std::move(s)}; }
SignedToken entry(std::uint8_t seed) {
    const auto t = token(seed);
    const auto s = signature(seed);
    return entry({t.begin(), t.end()}, {s.begin(), s.end()});
}

TokenRecord record(std::uint8_t seed, std::uint32_t handle) {
    return TokenRecord{secret_alloc::SecretVec::copy_of(std::vector<std::uint8_t>{seed}), nullptr, token(seed), handle};
}

// Which seeds of `records` find their signature, in order; 0 for a MissingSignedToken.
std::vector<int> match_all(std::vector<TokenRecord> records, SignatureTable& table) {
    std::vector<int> out;
    for (auto& r : records) {
        // Read before the record is moved into match_signed_token, as the moved-from record should
        // not be relied on afterwards.
        const auto handle = r.session_handle;
        auto matched = match_signed_token(std::move(r), table);
        if (!matched) {
            EXPECT_THAT(matched.error().error, IsError(session::TokenSignErrorKind::MissingSignedToken,
                                                       "One or more required tokens missing from signed token file"));
            out.push_back(0);
            continue;
        }
        EXPECT_EQ(matched->session_handle, handle);
        EXPECT_EQ(matched->encrypted_password.size(), 1U);
        out.push_back(matched->signature[0]);
    }
    return out;
}

// Records match by token and not by position: an answer in the order 3, 1, 2 still gives records
// 1, 2, 3 their own signatures. A malformed entry is logged with its index and left out, so only
// its own record goes without, and the entries after it still count.
TEST(MfaTokens, EachConnectionTakesItsOwnSignatureOnce) {
    struct Case {
        const char* name;
        std::vector<SignedToken> answer;
        std::vector<std::uint8_t> records;
        std::vector<int> matched;
        std::vector<std::string> errors;
    };
    // One byte short of the 32 and 256 that the table demands.
    const std::vector<std::uint8_t> short_token(31, 1);
    const std::vector<std::uint8_t> short_signature(255, 2);
    const auto good_token = token(3);
    const std::vector<std::uint8_t> good_token_bytes(good_token.begin(), good_token.end());
    const Case cases[] = {
        {"reordered", {entry(3), entry(1), entry(2)}, {1, 2, 3}, {1, 2, 3}, {}},
        {"one omitted", {entry(1), entry(3)}, {1, 2, 3}, {1, 0, 3}, {}},
        {"short signature",
         {entry(good_token_bytes, short_signature), entry(1)},
         {3, 1},
         {0, 1},
         {"error|Error with signature for signed token 0: expected 256 bytes, found 255"}},
        {"short token",
         {entry(1), entry(short_token, std::vector<std::uint8_t>(256, 9))},
         {1},
         {1},
         {"error|Error with unsigned token for signed token 1: expected 32 bytes, found 31"}},
        {"both short",
         {entry(short_token, short_signature)},
         {1},
         {0},
         {"error|Errors with unsigned token for signed token 0: expected 32 bytes, found 31",
          "error|Errors with signature for signed token 0: expected 256 bytes, found 255"}},
        {"same token twice", {entry(1)}, {1, 1}, {1, 0}, {}},
        {"empty answer", {}, {1, 2}, {0, 0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture logs;
        auto table = build_signature_table(c.answer);
        std::vector<TokenRecord> records;
        for (std::size_t i = 0; i < c.records.size(); ++i) {
            // Handles run 100, 101 and so on, so two records with the same token can still be told
            // apart.
            records.push_back(record(c.records[i], static_cast<std::uint32_t>(100 + i)));
        }
        EXPECT_EQ(match_all(std::move(records), table), c.matched);
        EXPECT_EQ(logs.lines(), c.errors);
    }
}

// The second entry carries the same token with signature bytes of 7, and 7 is what the record
// gets. The empty table afterwards shows that the match removed the entry and that the replaced
// one left nothing behind.
TEST(MfaTokens, ALaterEntryForTheSameTokenReplacesTheEarlierOne) {
    auto later = entry(1);
    later.signature.assign(256, 7);
    auto table = build_signature_table({entry(1), later});
    std::vector<TokenRecord> records;
    records.push_back(record(1, 5));
    EXPECT_THAT(match_all(std::move(records), table), ElementsAre(7));
    EXPECT_THAT(table, IsEmpty());
}

TEST(MfaTokens, TheTokenIsTheSha256OfTheEncryptedPassword) {
    // Covers an empty input, a short one and one of 256 bytes.
    const std::vector<std::vector<std::uint8_t>> inputs = {{}, {0x01, 0x02, 0x03}, std::vector<std::uint8_t>(256, 0xA5)};
    for (const auto& input : inputs) {
        UnsignedToken expected{};
        SHA256(input.data(), input.size(), expected.data());
        EXPECT_EQ(unsigned_token_of(input), expected);
    }
}

}  // namespace mfa_tokens_test
}  // namespace velmora::session
