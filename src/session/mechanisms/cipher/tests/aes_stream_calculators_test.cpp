// The length rules and parameter rules of the AES-GCM and AES-CTR streams that need no
// HSM: expected output lengths, the tag-length and budget rules, and how many counter
// values a request may still use; and, over scripted answers, that the streams' later
// steps send through the set-up's sends.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/operation_error_blocks.hpp"
#include "session/mechanisms/cipher/aes_ctr.hpp"
#include "session/mechanisms/cipher/aes_gcm.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::session {
namespace aes_stream_calculators_test {

using test_support::LogCapture;
using test_support::run_sync;

// Checks the arithmetic that decides how much output a call yields and whether a request fits its
// limits, then drives whole streams over scripted answers. The calculators add the bytes already
// held to the new input, refuse a total over the limit, and take off what is not released. Tables
// turn results and errors into text so that one column can hold either. The rows sit on both sides
// of each limit and include sums that wrap around, since a wrapped total looks small and would
// pass a plain comparison.
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();
// The 2^32 values of a 32-bit counter times 16 bytes a block: the most data one counter can cover.
constexpr std::size_t kTwoPow36 = 68719476736ULL;

// Stands for input left over from earlier updates; the calculators under test answer with lengths,
// so the filler value does not matter.
PendingBuffer held_bytes(std::size_t n) {
    auto buffer = make_pending_buffer();
    buffer->bytes.assign(n, 0x5C);
    return buffer;
}

// A length becomes its decimal text and an error its debug text. It is a template so that it takes
// the error type of either mechanism.
template <class Err>
std::string answer_of(const std::expected<std::size_t, Err>& r) {
    return r ? std::to_string(*r) : r.error().debug();
}

struct CalcRow {
    std::string name;
    std::size_t held;
    std::size_t input;
    bool is_final;
    // Read by the GCM test only, where it means that the IV stands in front of the ciphertext; the
    // CTR rows leave it false.
    bool special;
    std::string answer;
    std::size_t error_lines;
};

// Plaintext is held back until the end, so a call that is not final answers 0. A final call takes
// off the 16-byte tag, and 12 more for an IV in front: 100 + 20 gives 104 or 92. Input shorter
// than those parts must be refused before the subtraction, which would otherwise wrap. The limit
// applies to updates too: 16265 bytes fail although the call is not final.
TEST(AesStreamCalculators, GcmDecryptReleasesOnlyAtTheEnd) {
    const std::vector<CalcRow> rows = {
        {"not final", 100, 20, false, false, "0", 0},
        {"final, 16-byte tag", 100, 20, true, false, "104", 0},
        {"final, IV in front", 100, 20, true, true, "92", 0},
        {"final shorter than the tag", 0, 10, true, false, "Data(DataLenRange)", 0},
        {"final shorter than IV and tag", 0, 20, true, true, "Data(DataLenRange)", 0},
        {"16264 in all", 16000, 264, true, false, "16248", 0},
        {"16265 in all", 16000, 265, false, false, "Data(DataLenRange)", 1},
        {"total overflows", 10, kSizeMax - 5, true, false, "Data(DataLenRange)", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture logs;
        AesGcmDecryptExpectedLength calc(held_bytes(row.held), 16, kAesGcmRequestBudget, row.special);
        EXPECT_EQ(answer_of(run_sync(calc.expected_output_length(row.input, row.is_final))), row.answer);
        EXPECT_EQ(logs.count(spdlog::level::err, "of AES GCM decrypt request reached"), row.error_lines);
    }
}

// An update releases the total rounded down to 16 bytes, so 17 gives 16, and 10 held plus 6 gives
// 16; a final call releases the rest, even a partial block. The calculator is built from the
// buffer alone, so its limit of 2^36 takes no account of where the counter starts. In the overflow
// row, 10 + (kSizeMax - 5) would wrap to 4 and pass as a short message.
TEST(AesStreamCalculators, CtrEncryptReleasesWholeBlocksBeforeTheEnd) {
    const std::vector<CalcRow> rows = {
        {"15, not final", 0, 15, false, false, "0", 0},
        {"16, not final", 0, 16, false, false, "16", 0},
        {"17, not final", 0, 17, false, false, "16", 0},
        {"10 held and 6", 10, 6, false, false, "16", 0},
        {"5 held, final", 5, 0, true, false, "5", 0},
        {"2^36 in all", 1, kTwoPow36 - 1, true, false, std::to_string(kTwoPow36), 0},
        {"2^36 + 1 in all", 1, kTwoPow36, false, false, "Data(DataLenRange)", 2},
        {"total overflows", 10, kSizeMax - 5, true, false, "Data(DataLenRange)", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture logs;
        AesCtrEncryptExpectedLength calc(held_bytes(row.held));
        EXPECT_EQ(answer_of(run_sync(calc.expected_output_length(row.input, row.is_final))), row.answer);
        EXPECT_EQ(logs.count(spdlog::level::err, ""), row.error_lines);
    }
}

TEST(AesStreamCalculators, GcmTagLengthAndBudget) {
    // 80 lies in the range but is no multiple of 32, while 0, 32 and 160 are multiples outside the
    // range, so each of the two conditions is tested apart from the other. A missing length has
    // its own error kind.
    const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> tags = {
        {64, "8"}, {96, "12"}, {128, "16"}, {std::nullopt, "TagLengthRequired"},
        {0, "Tag length 0 should be a multiple of 32 between 64 bits and 128 bits"},
        {32, "Tag length 32 should be a multiple of 32 between 64 bits and 128 bits"},
        {80, "Tag length 80 should be a multiple of 32 between 64 bits and 128 bits"},
        {160, "Tag length 160 should be a multiple of 32 between 64 bits and 128 bits"},
        // Far above the range: no wrap-around lets it through.
        {std::numeric_limits<std::uint64_t>::max() - 63,
         "Tag length 18446744073709551552 should be a multiple of 32 between 64 bits and 128 bits"},
    };
    for (const auto& [bits, answer] : tags) {
        SCOPED_TRACE(answer);
        const auto r = aes_gcm_tag_length_in_bytes(bits);
        // The missing length is matched by kind, the other refusals by their full text, which must
        // quote the rejected number of bits.
        EXPECT_EQ(r ? std::to_string(*r) : (r.error().kind() == AesGcmSetupError::Kind::TagLengthRequired
                                                ? std::string("TagLengthRequired")
                                                : r.error().display()),
                  answer);
    }
    struct BudgetRow {
        std::size_t aad;
        std::size_t tag;
        bool encrypt;
        std::string answer;
    };
    // The room left is 16264 less the AAD rounded up to 8 bytes and, for encryption, less the tag:
    // 13 bytes of AAD and a 12-byte tag leave 16264 - 16 - 12 = 16236. For decryption the tag is
    // part of the input, so it is not taken off here. No room left counts as an error: 16241
    // rounds up to 16248, and the tag uses the last 16. Rounding up kSizeMax would wrap to 0 and
    // look like no AAD.
    const std::vector<BudgetRow> budgets = {
        {0, 16, true, "16248"},  {0, 8, true, "16256"},  {1, 16, true, "16240"},   {8, 16, true, "16240"},
        {9, 16, true, "16232"},  {13, 12, true, "16236"}, {0, 16, false, "16264"}, {1, 16, false, "16256"},
        {16241, 16, true, "Data(DataLenRange)"},        {16240, 16, true, "8"},    {16264, 16, false, "Data(DataLenRange)"},
        {16256, 16, false, "8"}, {kSizeMax, 16, true, "Data(DataLenRange)"},
    };
    for (const auto& row : budgets) {
        SCOPED_TRACE(std::to_string(row.aad) + (row.encrypt ? " encrypt" : " decrypt"));
        const auto r = aes_gcm_max_length(row.aad, row.tag, row.encrypt);
        EXPECT_EQ(r ? std::to_string(*r) : r.error().debug(), row.answer);
    }
}

TEST(AesStreamCalculators, CtrCounterValuesLeft) {
    struct Row {
        std::uint32_t counter;
        bool maxed;
        std::uint64_t blocks;
        std::string answer;  // the counter after, "+maxed" when it reached the end; or the error
    };
    // 0xFFFFFC08 is 2^32 - 1016, so 1016 blocks use the very last value and pass; starting one
    // higher fails. Counter 0 is accepted when fresh and refused when maxed, and the two refusals
    // differ in wording: "will overflow" for a request that runs past the end, "has overflowed"
    // for a counter already used up.
    const std::vector<Row> rows = {
        {0, false, 1016, "1016"},
        {0xFFFFFFFF, false, 1, "0+maxed"},
        {0xFFFFFFFE, false, 2, "0+maxed"},
        {0xFFFFFFFE, false, 3, "Counter for AES CTR operation overflowed. Error: Counter will overflow during AES-CTR operation."},
        {0, true, 1, "Counter for AES CTR operation overflowed. Error: Counter has overflowed during the AES-CTR operation."},
        {0xFFFFFC08, false, 1016, "0+maxed"},
        {0xFFFFFC09, false, 1016, "Counter for AES CTR operation overflowed. Error: Counter will overflow during AES-CTR operation."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.counter) + " + " + std::to_string(row.blocks));
        AesCtrCounterBlock block;
        block.counter = row.counter;
        block.maxed = row.maxed;
        const auto after = aes_ctr_counter_after(block, row.blocks);
        EXPECT_EQ(after ? std::to_string(after->counter) + (after->maxed ? "+maxed" : "") : after.error().display(),
                  row.answer);
    }
    // Reading a block and writing it back must give the same 16 bytes, with the last four taken as
    // a big-endian counter.
    const AesCtrCounterBytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x12, 0x34, 0x56, 0x78};
    const auto block = aes_ctr_counter_block_from(bytes);
    EXPECT_EQ(block.counter, 0x12345678U);
    EXPECT_EQ(aes_ctr_counter_block_as_array(block), bytes);
}

// The update and final steps send through their own copy of the set-up's sends: the
// caller's may be gone by the time the data comes.
TEST(AesStreams, LaterStepsKeepTheSetUpsSends) {
    using fixtures::answer;
    using fixtures::bytes;
    using fixtures::ScriptedIo;
    // Key validation at set-up is turned off, which leaves the scripted answers to the data steps.
    fixtures::SessionFixture fx({"hsm-a", "hsm-b"},
                                [](config::VelmoraCluster& e) { e.cluster.options.emplace().validate_key_at_init = false; },
                                {5, 7});
    auto s = fx.session_with(nullptr);
    const auto k = create_ephemeral_key(0x21234, fx.member("hsm-a"), std::nullopt);
    // One answer is enough for GCM, which sends its data in a single request; the case looks at
    // where that request goes, not at its result.
    const std::vector<ScriptedIo::Step> refused = {ScriptedIo::reply(answer(129))};
    // 20 bytes: the update sends the whole block, the final step the rest.
    const std::vector<ScriptedIo::Step> two_runs = {ScriptedIo::reply(answer(0, bytes(16))),
                                                    ScriptedIo::reply(answer(0, bytes(4)))};
    const AesCtrCounterBytes block{};
    const struct {
        std::string name;
        // The closures hold the session, key and scripts by reference, so they must run before
        // this test returns.
        std::function<std::pair<std::size_t, std::size_t>()> run;
        std::size_t requests;
    } cases[] = {
        {"GCM encryption",
         [&] {
             return fixtures::requests_after_setup_sends_replaced(
                 fx, [&](const DriverIo& io) { return aes_gcm_encrypt(s, k, std::nullopt, std::nullopt, 128, io); },
                 {bytes(16)}, refused);
         },
         1},
        {"GCM decryption",
         [&] {
             return fixtures::requests_after_setup_sends_replaced(
                 fx, [&](const DriverIo& io) { return aes_gcm_decrypt(s, k, bytes(12), std::nullopt, 128, io); },
                 {bytes(32)}, refused);
         },
         1},
        {"CTR encryption",
         [&] {
             return fixtures::requests_after_setup_sends_replaced(
                 fx, [&](const DriverIo& io) { return aes_ctr_encrypt(s, k, kAesCtrCounterBits, block, io); },
                 {bytes(20)}, two_runs);
         },
         2},
        {"CTR decryption",
         [&] {
             return fixtures::requests_after_setup_sends_replaced(
                 fx, [&](const DriverIo& io) { return aes_ctr_decrypt(s, k, kAesCtrCounterBits, block, io); },
                 {bytes(20)}, two_runs);
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second number must be 0 in every case, whichever mechanism and direction ran.
        EXPECT_EQ(c.run(), std::make_pair(c.requests, std::size_t{0}));
    }
}

}  // namespace aes_stream_calculators_test
}  // namespace velmora::session
