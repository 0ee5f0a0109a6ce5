// The session's shared steps: length and padding checks, policy and trust-anchor
// folding, the quorum token of a node, per-item digests and the login parameters.

#include "session/records/session_utils.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace session_utils_test {

using core::DataErrorKind;
using core::PolicyType;
using session::UserCheckErrorKind;
using test_support::IsError;
using test_support::LogCapture;
using Bytes = std::vector<std::uint8_t>;

// The view leaves out the literal's terminating NUL, so "abc" becomes three bytes.
Bytes session_utils_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The first buffer is taken by value, which leaves a caller's named one intact: sixteen below
// serves both as the head of an input and as the expected output.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The maximum is inclusive, and a maximum of zero still admits zero bytes. The SIZE_MAX case
// guards the form of the comparison: written as length >= maximum + 1, the sum would wrap to 0 and
// a valid length would be refused.
TEST(DataLength, TheMaximumPassesOneMoreFailsWithALine) {
    struct Case {
        std::size_t length;
        std::size_t maximum;
        std::vector<std::string> lines;  // none: accepted
    };
    const Case cases[] = {
        {16000, 16000, {}},
        {16001, 16000, {"error|Data length 16001 for operation is larger than expected 16000"}},
        {0, 0, {}},
        {1, 0, {"error|Data length 1 for operation is larger than expected 0"}},
        {SIZE_MAX, SIZE_MAX, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        LogCapture logs;
        const auto result = check_data_length(c.length, c.maximum);
        if (c.lines.empty()) {
            EXPECT_TRUE(result.has_value());
        } else {
            EXPECT_THAT(result, IsError(DataErrorKind::DataLenRange));
            // A length over the limit stays out of the error metric, unlike the policy coverage
            // errors further down.
            EXPECT_FALSE(result.error().should_track_error_metric());
        }
        // The whole log is compared, so an accepted length must leave no line and a refused one
        // exactly one.
        EXPECT_EQ(logs.lines(), c.lines);
    }
}

// The last byte says how many bytes to drop, and that many bytes at the end must hold the same
// number. "abc" followed by 01 loses one byte and keeps three. The input need not be a multiple of
// the block: that case passes 4 bytes with a block of 16. Padding that makes up the whole input
// gives an empty result, not an error.
TEST(Pkcs7Padding, ValidPaddingIsStripped) {
    const Bytes sixteen(16, 0x42);
    struct Case {
        const char* name;
        Bytes plaintext;
        std::size_t block;
        Bytes expected;
    };
    // In the last case 42 bytes end in 02 02, so two are removed and forty bytes of 07 stay. Those
    // would not be touched by a second round, because stripping happens once.
    const Case cases[] = {
        {"a whole block of padding after a block", concat(sixteen, Bytes(16, 0x10)), 16, sixteen},
        {"nothing but padding", Bytes(16, 0x10), 16, {}},
        {"one byte", concat(session_utils_bytes("abc"), {0x01}), 16, session_utils_bytes("abc")},
        {"padding as long as the input", {0x03, 0x03, 0x03}, 16, {}},
        {"block of 8", concat(session_utils_bytes("12345"), {0x03, 0x03, 0x03}), 8, session_utils_bytes("12345")},
        {"block of 8, all padding", Bytes(8, 0x08), 8, {}},
        {"longer input, only the end is looked at", concat(Bytes(40, 0x07), {0x02, 0x02}), 16, Bytes(40, 0x07)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        const auto result = remove_pkcs7_padding(c.plaintext, c.block);
        // The dereference below is undefined on a failed result, so a failure has to leave the
        // test here.
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, c.expected);
        // The same in secret memory.
        const auto secret = remove_pkcs7_padding(secret_alloc::SecretVec::copy_of(c.plaintext), c.block);
        ASSERT_TRUE(secret.has_value());
        EXPECT_EQ(Bytes(secret->as_slice().begin(), secret->as_slice().end()), c.expected);
        EXPECT_TRUE(logs.records().empty());
    }
}

// Faults that differed in kind, text or log would tell the caller something about the decrypted
// bytes. A check added to the function therefore has to return this same DataInvalid and write no
// line.
TEST(Pkcs7Padding, EveryPaddingFaultIsTheSameSilentError) {
    Bytes first_wrong(16, 0x10);
    // The last byte is 0x10, so all sixteen bytes count as padding, and the one that is wrong lies
    // furthest from the end. A check that stops one byte early would accept this input.
    first_wrong[0] = 0x0F;
    struct Case {
        const char* name;
        Bytes plaintext;
        std::size_t block;
    };
    // A count has to be at least 1, at most the block and at most the input. 0x11 is 17, which
    // fits the 32-byte input but not the block of 16; 04 fits the block but not an input of 3
    // bytes. The 300 bytes of 0xFF agree with each other and are long enough for a count of 255,
    // so the block size alone rejects them.
    const Case cases[] = {
        {"pad byte 0", {0x41, 0x42, 0x00}, 16},
        {"pad byte 0 alone", {0x00}, 16},
        {"longer than the block", concat(Bytes(16, 0x42), Bytes(16, 0x11)), 16},
        {"longer than the block of 8", Bytes(16, 0x09), 8},
        {"longer than the input", {0x04, 0x04, 0x04}, 16},
        {"last two bytes 02 03", {0x41, 0x02, 0x03}, 16},
        {"a middle pad byte differs", {0x41, 0x03, 0x02, 0x03}, 16},
        {"the first pad byte of a full block differs", first_wrong, 16},
        {"255 at the end", Bytes(300, 0xFF), 16},
    };
    // This is built from the kind alone, so an error that carried a detail about the fault would
    // differ from it in its display or debug text.
    const core::DataError expected(DataErrorKind::DataInvalid);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        const auto result = remove_pkcs7_padding(c.plaintext, c.block);
        ASSERT_THAT(result, IsError(DataErrorKind::DataInvalid, expected.display()));
        EXPECT_EQ(result.error().debug(), expected.debug());
        const auto secret = remove_pkcs7_padding(secret_alloc::SecretVec::copy_of(c.plaintext), c.block);
        ASSERT_FALSE(secret.has_value());
        EXPECT_EQ(secret.error().debug(), expected.debug());
        EXPECT_TRUE(logs.records().empty()) << "no line may tell which check failed";
    }
}

// Empty input has no last byte to read a count from. It is reported as a length error, apart from
// the padding faults, and may log because it says nothing about the content.
TEST(Pkcs7Padding, EmptyInputIsALengthErrorWithItsLine) {
    LogCapture logs;
    EXPECT_THAT(remove_pkcs7_padding(Bytes{}, 16), IsError(DataErrorKind::DataLenRange));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"error|Expected plaintext in final to be non-empty"});
    // Without this the second comparison would also see the line of the first call.
    logs.clear();
    EXPECT_THAT(remove_pkcs7_padding(secret_alloc::SecretVec(), 16), IsError(DataErrorKind::DataLenRange));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"error|Expected plaintext in final to be non-empty"});
}

// These numbers are pinned because the tables below write them as literals: {1, 1} there is an
// entry for MgmtLogging with value 1.
TEST(Policy, KindsMapToTheHsmIdentifiers) {
    EXPECT_EQ(policy_identifier(PolicyType::MgmtLogging), 1);
    EXPECT_EQ(policy_identifier(PolicyType::CryptoLogging), 2);
    EXPECT_EQ(policy_identifier(PolicyType::EnforceMtls), 0);
    EXPECT_EQ(policy_identifier(PolicyType::Undefined), 3);
}

// An entry is an identifier and a value, and the result carries the identifier of the requested
// kind even for an empty list. A combined value of 2 means that the entries of that kind disagree.
TEST(Policy, CombinedValueIsTheCommonOneOrTwo) {
    struct Case {
        const char* name;
        PolicyType kind;
        std::uint8_t fallback;
        std::vector<PolicyEntry> entries;
        PolicyEntry expected;
    };
    // For 1, 0, 1 under EnforceMtls the third entry matches the first again, yet the result stays
    // 2. In the case with an ignored entry the fallback is 1 and the answer is 0, which shows that
    // the value came from the entries.
    const Case cases[] = {
        {"all agree", PolicyType::MgmtLogging, 0, {{1, 1}, {1, 1}}, {1, 1}},
        {"disagree", PolicyType::MgmtLogging, 0, {{1, 1}, {1, 0}}, {1, 2}},
        {"empty takes the fallback", PolicyType::MgmtLogging, 1, {}, {1, 1}},
        {"first of another policy takes the fallback", PolicyType::MgmtLogging, 0, {{2, 1}, {1, 0}}, {1, 0}},
        {"others are ignored", PolicyType::MgmtLogging, 1, {{1, 0}, {2, 1}, {1, 0}}, {1, 0}},
        {"disagreement stays", PolicyType::EnforceMtls, 0, {{0, 1}, {0, 0}, {0, 1}}, {0, 2}},
        {"one entry", PolicyType::CryptoLogging, 0, {{2, 1}}, {2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(combine_policy_values(c.kind, c.fallback, c.entries), c.expected);
    }
}

// Each inner list stands for one HSM. In the covering list the wanted entry comes second, after
// one of another policy, so the search has to go past the first entry.
TEST(Policy, CoverageNeedsTheEntryOnEveryHsm) {
    const std::vector<PolicyEntry> with{{2, 0}, {1, 1}};
    const std::vector<PolicyEntry> without{{2, 1}};
    struct Case {
        const char* name;
        std::vector<std::vector<PolicyEntry>> lists;
        // No value here means the call must succeed.
        std::optional<PolicyCoverageErrorKind> error;
        const char* text;
    };
    // The number of lists with a match decides: three of three succeeds, two of three is partial,
    // none is no coverage. An empty set of lists also counts as no coverage, although nothing in
    // it lacks the entry.
    const Case cases[] = {
        {"every HSM", {with, with, with}, std::nullopt, ""},
        {"two of three", {with, without, with}, PolicyCoverageErrorKind::PartiallyCoverage,
         "policy is only partially existing in cluster"},
        {"none", {without, without, without}, PolicyCoverageErrorKind::NoCoverage, "Policy doesn't exist in cluster"},
        {"no lists", {}, PolicyCoverageErrorKind::NoCoverage, "Policy doesn't exist in cluster"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = collect_policy_entries(PolicyType::MgmtLogging, c.lists);
        if (!c.error) {
            ASSERT_TRUE(result.has_value());
            // The result holds one matching entry per list, with the entries of other policies
            // left out.
            EXPECT_EQ(*result, std::vector<PolicyEntry>(3, PolicyEntry{1, 1}));
            continue;
        }
        ASSERT_THAT(result, IsError(*c.error, c.text));
        EXPECT_TRUE(result.error().should_track_error_metric());
        EXPECT_FALSE(result.error().is_retryable());
        EXPECT_EQ(result.error().source(), nullptr);
        // Boxed into a Provider error it keeps its text and answers.
        const auto boxed = core::ProviderError::internal(result.error());
        EXPECT_EQ(boxed.display(), c.text);
        EXPECT_TRUE(boxed.should_track_error_metric());
        EXPECT_FALSE(boxed.is_retryable());
    }
    // The debug text is the enumerator's name, while the display text checked above is a sentence.
    EXPECT_EQ(PolicyCoverageError(PolicyCoverageErrorKind::PartiallyCoverage).debug(), "PartiallyCoverage");
    EXPECT_EQ(PolicyCoverageError(PolicyCoverageErrorKind::NoCoverage).debug(), "NoCoverage");
}

// A merged record holds the certificate, the number of reports, a flag that is 1 while the
// versions agree, and the version reported first. A differing certificate clears the certificate
// for good, and a differing version sets the flag to 0 for good; neither affects the other.
TEST(TrustAnchors, EntriesFoldIntoOneRecordPerSlot) {
    struct Step {
        const char* name;
        TrustAnchorEntry entry;
        std::uint32_t slot;
        MergedTrustAnchor expected;
    };
    // The steps build on each other, so their order matters. Slot 1 sees A, A, B, A, A: the count
    // runs to 5, the certificate is gone from the third report on, and version 8 in the fourth
    // drops the flag while 7 stays. CERT against CERT2 shows that a shared prefix is not a match.
    const Step steps[] = {
        {"first report of slot 1", {"A", 1, 7}, 1, {"A", 1, 1, 7}},
        {"same certificate and version", {"A", 1, 7}, 1, {"A", 2, 1, 7}},
        {"first report of slot 2, no certificate", {std::nullopt, 2, 3}, 2, {std::nullopt, 1, 1, 3}},
        {"another certificate", {"B", 1, 7}, 1, {std::nullopt, 3, 1, 7}},
        {"certificate back, another version", {"A", 1, 8}, 1, {std::nullopt, 4, 0, 7}},
        {"agreement never comes back", {"A", 1, 7}, 1, {std::nullopt, 5, 0, 7}},
        {"a certificate after none stays none", {"C", 2, 3}, 2, {std::nullopt, 2, 1, 3}},
        {"first report of slot 3", {"CERT", 3, 1}, 3, {"CERT", 1, 1, 1}},
        {"a longer certificate", {"CERT2", 3, 1}, 3, {std::nullopt, 2, 1, 1}},
    };
    TrustAnchorListing listing;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // The listing goes in and comes back with one more entry folded in, so it carries over to
        // the next step.
        listing = merge_trust_anchor_listing(std::move(listing), s.entry);
        ASSERT_TRUE(listing.contains(s.slot));
        EXPECT_EQ(listing.at(s.slot), s.expected);
    }
    // Nine reports went in for three slots, so repeated reports must not add records.
    EXPECT_EQ(listing.size(), 3u);
}

// A record is 80 bytes, with the token in bytes 0 and 1 and the node in bytes 4 to 7, both most
// significant byte first.
TEST(QuorumTokens, TheRecordOfTheNodeIsFoundInWholeRecordsOnly) {
    // Two records and a 10-byte tail that looks like the start of a record for node 7.
    Bytes records(170);
    // Each byte holds its own index, which keeps the two records distinct wherever the lambda
    // below writes nothing; 169 still fits a byte.
    for (std::size_t i = 0; i < records.size(); ++i) records[i] = static_cast<std::uint8_t>(i);
    auto set = [&](std::size_t at, std::uint16_t token, std::uint32_t node) {
        records[at] = static_cast<std::uint8_t>(token >> 8);
        records[at + 1] = static_cast<std::uint8_t>(token);
        // The shift runs 24, 16, 8, 0. Node 0x01000006 is stored as 01 00 00 06 and must be read
        // back as 16777222, which a reader with the wrong byte order would miss.
        for (int b = 0; b < 4; ++b) records[at + 4 + b] = static_cast<std::uint8_t>(node >> (8 * (3 - b)));
    };
    set(0, 0x0107, 5);
    set(80, 9, 0x01000006);
    set(160, 11, 7);
    struct Case {
        std::uint32_t node;
        std::optional<std::size_t> at;
        std::vector<std::string> lines;
    };
    const std::string first = "trace|Found token 263 for node 5; looking for node ";
    const std::string second = "trace|Found token 9 for node 16777222; looking for node ";
    // A trace line is written for each record looked at, and the search stops at the match: node 5
    // gives one, the second node two. Node 7 stands only in the 10-byte tail, so it gets two trace
    // lines and no result.
    const Case cases[] = {
        {5, 0, {first + "5.", "debug|Found token 263 for node 5."}},
        {0x01000006, 80, {first + "16777222.", second + "16777222.", "debug|Found token 9 for node 16777222."}},
        {7, std::nullopt, {first + "7.", second + "7."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        LogCapture logs;
        const auto found = find_quorum_token_for_node(c.node, records);
        ASSERT_EQ(found.has_value(), c.at.has_value());
        if (c.at) {
            // The comparison runs over the bytes of the result, starting at the offset of the
            // expected record.
            EXPECT_TRUE(std::equal(found->begin(), found->end(), records.begin() + *c.at));
        }
        EXPECT_EQ(logs.lines(), c.lines);
    }
    // 79 bytes are one short of a record, so there is nothing to search.
    EXPECT_FALSE(find_quorum_token_for_node(5, Bytes(79, 0)).has_value());
}

TEST(ItemDigests, EachItemGetsTheSha256OfItsBytesInOrder) {
    // The first and third items share their bytes but not their numbers and must get equal
    // digests, so the numbers stay outside the hash. The second has no bytes and still gets a
    // digest.
    const std::vector<ItemToHash> items = {
        {session_utils_bytes("abc"), 1, 2},
        {{}, 0xFFFFFFFFFFFFFFFFull, 0},
        {session_utils_bytes("abc"), 3, 4},
    };
    const std::array<std::uint8_t, 32> abc{0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                           0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                           0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    const std::array<std::uint8_t, 32> empty{0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                             0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                             0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
    const auto hashed = sha256_of_each_item(items);
    ASSERT_TRUE(hashed.has_value());
    // Each result keeps its whole item beside the digest, so the caller need not match them up by
    // position.
    const std::vector<HashedItem> expected = {{items[0], abc}, {items[1], empty}, {items[2], abc}};
    EXPECT_EQ(*hashed, expected);
    // No items is a success with an empty list.
    EXPECT_TRUE(sha256_of_each_item({}).value().empty());
}

// A missing name or password stays missing and does not turn into an empty one. The last argument
// matters for the Internal role.
common::UserCredentials credentials(common::UserType::Kind kind, std::optional<std::string> name,
                                    std::optional<std::string> password, std::string internal = {}) {
    common::UserCredentials out;
    out.user_type = common::UserType{kind, std::move(internal)};
    out.username = std::move(name);
    if (password) out.password = secret_alloc::SecretVec::from_string(std::move(*password));
    return out;
}

// A missing name and an empty name are different inputs: the first leaves the field out, the
// second gives a field of length 0. The same holds for presence of the password.
TEST(LoginParameters, RoleNameAndPasswordBecomeTheHsmsFields) {
    using K = common::UserType::Kind;
    struct Case {
        const char* name;
        common::UserType::Kind kind;
        std::optional<std::string> username;
        std::optional<std::string> password;
        codec::UserType type;
        std::optional<std::string> field;  // the lower-cased name
    };
    // 31 bytes is the longest name accepted; the next test refuses 32.
    const std::string longest(31, 'N');
    const Case cases[] = {
        {"crypto user", K::CryptoUser, "Alice_01", "pw", codec::UserType::QX_CRYPTO_USER, "alice_01"},
        {"admin without name or password", K::Admin, std::nullopt, std::nullopt, codec::UserType::QX_CRYPTO_OFFICER,
         std::nullopt},
        {"unactivated admin", K::UnactivatedAdmin, "ADMIN", "secret", codec::UserType::QX_CRYPTO_PRE_OFFICER, "admin"},
        {"31 bytes", K::CryptoUser, longest, std::nullopt, codec::UserType::QX_CRYPTO_USER, std::string(31, 'n')},
        {"empty name", K::CryptoUser, "", std::nullopt, codec::UserType::QX_CRYPTO_USER, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto built = build_user_credentials(credentials(c.kind, c.username, c.password));
        ASSERT_TRUE(built.has_value()) << built.error().display();
        EXPECT_EQ(built->user_type, c.type);
        ASSERT_EQ(built->username.has_value(), c.field.has_value());
        if (c.field) {
            // The array starts zeroed, so the comparison also requires zeros after the name, while
            // the length below counts the name alone.
            std::array<std::uint8_t, marshaling::kUsernameFieldSize> field{};
            std::copy(c.field->begin(), c.field->end(), field.begin());
            EXPECT_EQ(built->username->field(), field);
            EXPECT_EQ(built->username->length(), c.field->size());
        }
        ASSERT_EQ(built->password.has_value(), c.password.has_value());
        if (c.password) {
            EXPECT_EQ(built->password->as_string_view(), *c.password);
        }
    }
}

TEST(LoginParameters, TheRoleIsCheckedBeforeTheNameAndNoTextShowsThePassword) {
    using K = common::UserType::Kind;
    // The string is put together in steps because one built from a literal with a NUL inside would
    // end at that NUL. The result has 5 bytes, well under the limit, so only the NUL can be the
    // reason for the refusal.
    std::string with_nul = "ab";
    with_nul += '\0';
    with_nul += "cd";
    struct Case {
        const char* name;
        common::UserCredentials input;
        UserCheckErrorKind kind;
        std::string text;
    };
    // The internal role comes with a 40-byte name, which is too long as well. The role error has
    // to win, and that fixes the order of the checks.
    Case cases[] = {
        {"32 bytes", credentials(K::CryptoUser, std::string(32, 'n'), "hunter2"),
         UserCheckErrorKind::InvalidUsernameLength, "Invalid username length: 32. Maximum allowed length is: 31."},
        {"NUL inside", credentials(K::Admin, with_nul, "hunter2"), UserCheckErrorKind::NullInUsername,
         "Invalid username: username contains null bytes"},
        {"internal role with a bad name", credentials(K::Internal, std::string(40, 'n'), "hunter2", "Auditor"),
         UserCheckErrorKind::InvalidRole,
         "Invalid user role: Cannot convert role Internal(Auditor) to Hsm-specific user role"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        // The input is moved out of the table, which is why neither the array nor the loop
        // variable is const.
        const auto built = build_user_credentials(std::move(c.input));
        ASSERT_THAT(built, IsError(c.kind, c.text));
        EXPECT_FALSE(built.error().should_track_error_metric());
        // The display text is pinned in full above; the debug text is searched for the password
        // instead.
        EXPECT_EQ(built.error().debug().find("hunter2"), std::string::npos);
        EXPECT_TRUE(logs.records().empty());
    }
}

}  // namespace session_utils_test
}  // namespace velmora::session
