// Every attribute of a key without an HSM: the merge of several HSMs' answers, the one
// repeat with the size the HSM names, what each refusal becomes, and the read of one HSM
// that adds an ML-DSA public key.

#include "session/keys/get_all_attributes.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/object_commands.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"

namespace velmora::session {
namespace get_all_attributes_test {

namespace asio = boost::asio;
using codec::AllAttributes;
using codec::AllAttributesEntry;
using core::Attribute;
using core::AttributeTag;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;
using Bytes = std::vector<std::uint8_t>;

// Messages print the handle in decimal: 0x00A1C3E5 is the 10601445 of the availability error
// below.
constexpr std::uint64_t kHandle = 0x00A1C3E5;

AllAttributesEntry label(std::string text) {
    return AllAttributesEntry{AttributeTag::Label, Attribute::of<AttributeTag::Label>(std::move(text))};
}
AllAttributesEntry sign(bool on) { return AllAttributesEntry{AttributeTag::Sign, Attribute::of<AttributeTag::Sign>(on)}; }
AllAttributesEntry id(Bytes bytes) { return AllAttributesEntry{AttributeTag::Id, Attribute::of<AttributeTag::Id>(std::move(bytes))}; }

AllAttributes answer_of(std::vector<AllAttributesEntry> entries) { return AllAttributes{std::move(entries), 0}; }

// A kind is Consistent only if every answer holds it with an equal value. The value reported is
// the first one seen, even when outvoted: "a", "b", "b" gives Inconsistent "a". A kind that some
// answer lacks is Inconsistent too, and repeats within one answer must not make up for another
// answer that lacks it.
TEST(GetAllAttributesMergeTest, AgreementOfTheHsmsThatAnswered) {
    using enum Consistency;
    const struct {
        std::string name;
        std::vector<AllAttributes> answers;
        std::vector<AttributeConsistency> merged;
    } cases[] = {
        {"equal values", {answer_of({label("k"), sign(true)}), answer_of({sign(true), label("k")})},
         {{Consistent, label("k")}, {Consistent, sign(true)}}},
        {"the first value stays", {answer_of({label("a")}), answer_of({label("b")}), answer_of({label("b")})},
         {{Inconsistent, label("a")}}},
        {"only in one answer", {answer_of({label("k")}), answer_of({label("k"), id({1, 2})})},
         {{Consistent, label("k")}, {Inconsistent, id({1, 2})}}},
        {"one answer", {answer_of({sign(false)})}, {{Consistent, sign(false)}}},
        // An answer that lists a kind twice is still one HSM.
        {"listed twice by one of two", {answer_of({label("k"), label("k")}), answer_of({label("x")})},
         {{Inconsistent, label("k")}}},
        {"listed twice by one, missing in the other", {answer_of({label("k"), label("k")}), answer_of({sign(true)})},
         {{Inconsistent, label("k")}, {Inconsistent, sign(true)}}},
        {"listed twice by the only answer", {answer_of({id({7}), id({7})})}, {{Consistent, id({7})}}},
        {"listed twice by both", {answer_of({id({7}), id({7})}), answer_of({id({7}), id({7})})}, {{Consistent, id({7})}}},
        {"two values in one answer", {answer_of({label("a"), label("b")}), answer_of({label("a")})},
         {{Inconsistent, label("a")}}},
        {"nothing answered", {}, {}},
    };
    // The vectors are compared in order, so the merge must list kinds as they first appear: label
    // then sign in the first case, although the second answer has them the other way round.
    for (const auto& c : cases) EXPECT_EQ(merge_attribute_answers(c.answers), c.merged) << c.name;
}

// Appends the highest byte first: 6000 is 0x1770 and becomes 00 00 17 70. The shift has to be
// signed, since the loop ends when it drops from 0 to -8.
void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Takes the answer by value and stamps it with the get-all command's opcode, so the builders below
// can start from the general fixture answer.
marshaling::HsmResponse with_opcode(marshaling::HsmResponse r) {
    r.header.opcode = codec::kGetAllAttributesOpcode;
    return r;
}

// A get-all answer of binary records (type, length, value).
marshaling::HsmResponse records_answer(const std::vector<std::pair<std::uint32_t, Bytes>>& records) {
    // After the 24 zero bytes come the record count and a zero word, so the first record starts at
    // byte 32. Records follow each other without padding: {0x108, {1}} takes 4 + 4 + 1 = 9 bytes.
    Bytes payload(24, 0);
    put32(payload, static_cast<std::uint32_t>(records.size()));
    put32(payload, 0);
    for (const auto& [type, value] : records) {
        put32(payload, type);
        put32(payload, static_cast<std::uint32_t>(value.size()));
        payload.insert(payload.end(), value.begin(), value.end());
    }
    return with_opcode(fixtures::answer(0, std::move(payload)));
}

// The HSM needs `size` bytes.
marshaling::HsmResponse too_small(std::uint32_t size) {
    // The payload is 20 bytes: the status 183 at offset 0, zeros up to 16, then the size. The size
    // must sit at offset 16, as that is where the retry takes it from; 6000 shows up there as 00
    // 00 17 70.
    Bytes payload;
    put32(payload, 183);
    payload.resize(16, 0);
    put32(payload, size);
    return with_opcode(fixtures::answer(183, std::move(payload)));
}

marshaling::HsmResponse refused(std::uint32_t status) { return with_opcode(fixtures::answer(status)); }

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The node list decides whether the key may be used at all: two holders meet the availability
// rule, a single one does not.
HsmKey key_on(std::vector<std::uint32_t> nodes) { return fixtures::persistent_key_on(kHandle, nodes); }

// Adapts the scripted sender to the signature the merged read expects, handing on only the result
// and dropping the rest of the outcome. The connection is held by reference and the script by
// pointer, so both must outlive the await; the request is owned by the coroutine.
asio::awaitable<connection::SendResult> scripted_send(const ScriptedIo* io, connection::HsmConnection& connection,
                                                      marshaling::HsmRequest request) {
    auto outcome = co_await io->io().script->send(connection, std::move(request));
    co_return std::move(outcome.result);
}

// Answers by the connection the command went to.
ScriptedIo::Step per_connection(std::vector<std::pair<std::string, marshaling::HsmResponse>> answers) {
    // The answers are captured by copy because the step runs long after this function's parameter
    // is gone.
    return [answers](const connection::HsmConnection& c, const auto&) {
        for (const auto& [address, response] : answers) {
            if (c.display() == address) return SendOutcome{response, true};
        }
        // An address that is not listed is refused with 192, so a wrong address in a test turns up
        // as a failed HSM and not as a value.
        return SendOutcome{refused(192), true};
    };
}

// Both reads draw on the same script. all() goes through send_ and scripted_send, which lets a
// test answer by connection, while one() hands io_ over directly. Either way the commands end up
// in io_.requests().
class GetAllAttributesTest : public ::testing::Test {
protected:
    std::expected<std::vector<AttributeConsistency>, GetAllAttributesError> all(HsmKey key = key_on({1, 2})) {
        return fx_.run(get_all_attributes_for_key(session_->internal(), key, send_));
    }
    std::expected<std::vector<Attribute>, GetAllAttributesError> one(HsmKey key = key_on({1, 2})) {
        return fx_.run(get_all_attributes_from_one_hsm(session_->internal(), key, io_.io()));
    }
    std::vector<std::string> errors() const { return fx_.fx.messages(kGetAllAttributesLogTarget, spdlog::level::err); }
    // The cluster's connections in the order the read goes through them.
    std::vector<std::string> in_order() {
        // A failed fetch gives an empty list, which is why callers assert the size before
        // indexing. The tests rely on a later read going through the connections in this same
        // order.
        auto connections = fx_.run(fetch_hsm_connections(session_->internal()));
        std::vector<std::string> out;
        if (connections) {
            for (const auto& c : *connections) out.push_back(c->display());
        }
        return out;
    }

    // Must be declared before session_, whose initializer calls fx_.session(); members are
    // initialized in order of declaration.
    SessionFixture fx_{{"hsm-a", "hsm-b", "hsm-c"}, {}, {1, 2, 3}};
    std::shared_ptr<BreltonSession> session_ = fx_.session();
    ScriptedIo io_;
    // The lambda is no coroutine itself: it passes the address of io_ into scripted_send, so the
    // fixture has to stay alive until the read has finished.
    AllAttributesSend send_ = [this](connection::HsmConnection& c, marshaling::HsmRequest r) {
        return scripted_send(&io_, c, std::move(r));
    };
};

TEST_F(GetAllAttributesTest, AFailingHsmIsLeftOutOfTheMerge) {
    const auto order = in_order();
    ASSERT_EQ(order.size(), 3u);
    // The one step serves all three connections. Only order[0] and order[2] take part in the
    // merge: the label is "k" against "other" and so Inconsistent, sign is equal in both and so
    // Consistent, and id is known to one of the two and so Inconsistent.
    io_.script({per_connection({{order[0], records_answer({{0x3, text("k")}, {0x108, {1}}})},
                                {order[1], refused(152)},
                                {order[2], records_answer({{0x3, text("other")}, {0x108, {1}}, {0x102, {7}}})}})});
    auto got = all();
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // The refusing HSM must not count as one that lacks an attribute; if it did, sign would be
    // Inconsistent as well.
    EXPECT_THAT(*got, ::testing::UnorderedElementsAre(AttributeConsistency{Consistency::Inconsistent, label("k")},
                                                      AttributeConsistency{Consistency::Consistent, sign(true)},
                                                      AttributeConsistency{Consistency::Inconsistent, id({7})}));
    EXPECT_EQ(io_.requests().size(), 3u);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_THAT(errors().front(), ::testing::StartsWith("Received error on connection "));
    EXPECT_THAT(errors().front(), ::testing::HasSubstr(order[1]));
}

TEST_F(GetAllAttributesTest, NoHsmAnsweringGivesTheFirstFailure) {
    const auto order = in_order();
    ASSERT_EQ(order.size(), 3u);
    // Each HSM refuses with a different status so that the returned text shows whose failure was
    // kept. 208 from order[0] gives the key handle text; 198 and 152 reach only the log, which
    // therefore holds three lines.
    io_.script({per_connection({{order[0], refused(208)}, {order[1], refused(198)}, {order[2], refused(152)}})});
    auto got = all();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), "The specified key handle is not valid.");
    EXPECT_EQ(errors().size(), 3u);
}

TEST_F(GetAllAttributesTest, AnUnavailableKeyIsNotAsked) {
    // The step would answer a command if one were sent, so the empty request list below shows that
    // the availability check comes before any sending.
    io_.script({ScriptedIo::reply(records_answer({}))});
    auto got = all(key_on({2}));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(),
              "Key 10601445 does not meet the availability requirements - The key must be available on at least 2 HSMs "
              "before being used.");
    EXPECT_TRUE(io_.requests().empty());
}

TEST_F(GetAllAttributesTest, OneRepeatWithTheSizeTheHsmNamed) {
    // This test calls the read of a single connection directly, so neither the merge nor the
    // availability check plays a part.
    auto connection = fx_.member("hsm-a");
    const auto session_handle = connection->get_session_handle();
    ASSERT_TRUE(session_handle.has_value());

    // The first answer names 6000 bytes, and the second is the reply to the repeat. Its sign value
    // 0 must come out as false.
    io_.script({ScriptedIo::reply(too_small(6000)), ScriptedIo::reply(records_answer({{0x108, {0}}}))});
    auto got = fx_.run(get_all_attributes_on_connection(connection, kHandle, send_));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->attributes, std::vector<AllAttributesEntry>{sign(false)});
    ASSERT_EQ(io_.requests().size(), 2u);
    // The expected repeat is built by the codec from the same session handle and key handle with
    // 6000 as the size. Comparing whole payloads shows that the size named by the HSM was used and
    // that nothing else differs.
    auto expected = codec::create_get_all_attributes_request(*session_handle, kHandle, true, 6000);
    ASSERT_TRUE(expected.has_value());
    EXPECT_TRUE(std::ranges::equal(io_.requests()[1].payload(), expected->payload()));
    EXPECT_EQ(fx_.fx.count(kGetAllAttributesLogTarget, spdlog::level::trace,
                           "Attribute buffer size was insufficent for all attributes"), 1u);

    // With a single step the repeat gets the same answer as the first command. The second
    // too-small answer has to end the read, or it would go round for as long as the HSM kept
    // asking for more.
    io_.script({ScriptedIo::reply(too_small(6000))});
    auto again = fx_.run(get_all_attributes_on_connection(connection, kHandle, send_));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(),
              "Unexpected error has caused failure to retrieve all attributes. Reason: Invalid response buffer length");
    // script() starts a new request list, so these two are the first command and its one repeat.
    EXPECT_EQ(io_.requests().size(), 2u);
}

TEST_F(GetAllAttributesTest, RefusedAnswers) {
    const struct {
        std::uint32_t code;
        std::string text;  // prefix
        // Whether the refusal raises the connection's error count. The refusals about login, key
        // handle and permissions do not.
        bool counts;
    } cases[] = {
        {192, "The requested function could not be performed.", true},
        {152, "A problem has occurred with the device.", true},
        {183, "Unexpected error has caused failure to retrieve all attributes. Reason: Invalid response buffer length", true},
        {160, "A user must be logged in to get object attributes.", false},
        {168, "The specified key handle is not valid.", false},
        {208, "The specified key handle is not valid.", false},
        {198, "The current user does not have adequate key permissions to perform the key operation", false},
        {187, "", true},
    };
    auto connection = fx_.member("hsm-a");
    // Running total, because the same connection is used for all cases and its count is never
    // reset. It reaches 3 after 192, 152 and 183, stays at 3 through 160, 168, 208 and 198, and
    // ends at 4 with 187.
    std::size_t booked = 0;
    for (const auto& c : cases) {
        // Unlike the connection's count, the log is emptied for each case, so exactly one line is
        // expected every time.
        fx_.fx.logs.clear();
        auto firmware = core::map_firmware_error(c.code);
        // The status must map to an error, since the handler below takes the error side of the
        // result.
        ASSERT_FALSE(firmware.has_value());
        auto error = fx_.run(handle_get_all_attributes_error(firmware.error(), *connection));
        EXPECT_THAT(error.display(), ::testing::StartsWith(c.text)) << c.code;
        EXPECT_EQ(errors().size(), 1u) << c.code;
        booked += c.counts ? 1 : 0;
        EXPECT_EQ(fx_.errors_on("hsm-a"), booked) << c.code;
    }
}

TEST_F(GetAllAttributesTest, OneHsmConvertsTheAnswerAndAddsAnMldsaPublicKey) {
    // The export answer: header with the key's length, then the key.
    Bytes exported(12, 0);
    // The length lands at offset 12 and the key itself starts at 16.
    put32(exported, 5);
    for (std::uint8_t b : {9, 8, 7, 6, 5}) exported.push_back(b);
    // Class 2 reads as a public key, and together with key type 49 it triggers the second command,
    // the export. Three records and the exported key make four attributes, with the key appended
    // last as Value.
    io_.script({ScriptedIo::reply(records_answer({{0x0, {2}}, {0x100, {49}}, {0x3, text("pq")}})),
                ScriptedIo::reply(fixtures::answer(0, exported))});
    auto got = one();
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got->size(), 4u);
    EXPECT_EQ(got->front(), Attribute::of<AttributeTag::ObjectClass>(core::ObjectClass::PublicKey));
    EXPECT_EQ((*got)[2], Attribute::of<AttributeTag::Label>("pq"));
    EXPECT_EQ(got->back(), Attribute::of<AttributeTag::Value>(core::SecretBytes(Bytes{9, 8, 7, 6, 5})));
    EXPECT_EQ(fx_.fx.count(kGetAllAttributesLogTarget, spdlog::level::trace,
                           "Successfully extracted 5 bytes for ML-DSA public key"), 1u);

    // A private ML-DSA key gets nothing more, and nothing is exported.
    io_.script({ScriptedIo::reply(records_answer({{0x0, {3}}, {0x100, {49}}}))});
    // Class 3 differs from the first case in the class alone, and that is enough to leave out the
    // export: two records, two attributes, one command.
    auto private_key = one();
    ASSERT_TRUE(private_key.has_value());
    EXPECT_EQ(private_key->size(), 2u);
    EXPECT_EQ(io_.requests().size(), 1u);

    // The get-all answer itself is good here. A refused export still fails the whole read, so the
    // caller never gets a public key's attributes with the key missing.
    io_.script({ScriptedIo::reply(records_answer({{0x0, {2}}, {0x100, {49}}})), ScriptedIo::reply(fixtures::answer(168))});
    auto export_refused = one();
    ASSERT_FALSE(export_refused.has_value());
    EXPECT_THAT(export_refused.error().display(),
                ::testing::StartsWith("Unexpected error has caused failure to retrieve all attributes. Reason: Failed to "
                                      "extract ML-DSA public key bytes: "));
}

// The export's refusal is quoted as the HSM's own and does not count against the connection.
TEST_F(GetAllAttributesTest, ARefusedMldsaExportIsQuotedAndNotCharged) {
    // The refusal is made by the codec from the same status, so the expected text follows the
    // codec's wording and is not repeated here.
    auto refusal = codec::process_export_public_key_response(fixtures::answer(192));
    ASSERT_FALSE(refusal.has_value());
    // Precondition of the test: the codec marks this refusal as one to be counted. Without that,
    // the zero at the end would show nothing.
    ASSERT_TRUE(refusal.error().should_track_error_metric());
    io_.script({ScriptedIo::reply(records_answer({{0x0, {2}}, {0x100, {49}}})), ScriptedIo::reply(fixtures::answer(192))});
    auto got = one();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(),
              "Unexpected error has caused failure to retrieve all attributes. Reason: Failed to extract ML-DSA public key "
              "bytes: " + refusal.error().display());
    // Summed over the three members, as the test does not fix which of them is asked.
    EXPECT_EQ(fx_.errors_on("hsm-a") + fx_.errors_on("hsm-b") + fx_.errors_on("hsm-c"), 0u);
}

TEST_F(GetAllAttributesTest, OneHsmRepeatsOnceAndRefusesASecondTooSmallAnswerWithoutALine) {
    // The single-HSM read goes through io_ and not send_, so its repeat is tested separately from
    // the merged one.
    io_.script({ScriptedIo::reply(too_small(6000)), ScriptedIo::reply(records_answer({{0x108, {1}}}))});
    auto got = one();
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, std::vector<Attribute>{Attribute::of<AttributeTag::Sign>(true)});

    // Clears what the first read logged, so that the check for no error lines covers the second
    // read alone.
    fx_.fx.logs.clear();
    io_.script({ScriptedIo::reply(too_small(6000))});
    auto again = one();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(),
              "Unexpected error has caused failure to retrieve all attributes. Reason: Invalid response buffer length");
    EXPECT_EQ(io_.requests().size(), 2u);
    // The same 183 given to handle_get_all_attributes_error logs a line; in this read a second
    // too-small answer leaves none.
    EXPECT_TRUE(errors().empty());

    // The contrast to the case above: any line missing here would mean that the read had lost its
    // logging for ordinary refusals too.
    io_.script({ScriptedIo::reply(refused(208))});
    auto refused_key = one();
    ASSERT_FALSE(refused_key.has_value());
    EXPECT_EQ(refused_key.error().display(), "The specified key handle is not valid.");
    EXPECT_EQ(errors().size(), 1u);
}

}  // namespace get_all_attributes_test
}  // namespace velmora::session
