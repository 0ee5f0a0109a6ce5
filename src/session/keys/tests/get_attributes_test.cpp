// Attribute queries without an HSM: what each answer of a get-attribute command makes of
// one attribute or of the whole query, the attributes never sent, the nested templates,
// and the four attributes derived from other answers.

#include "session/keys/get_attributes.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/object_commands.hpp"
#include "core/value_types.hpp"
#include "session/keys/key_errors.hpp"
#include "session/records/key_operation_errors.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_matchers.hpp"

namespace velmora::session {
namespace get_attributes_test {

using test_support::IsError;

using core::Attribute;
using core::AttributeTag;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;
using Bytes = std::vector<std::uint8_t>;
using Results = std::vector<GetAttributeResult>;

// The handle fits in 32 bits. asked_type depends on this, as it searches for a zero word followed
// by the low word.
constexpr std::uint64_t kHandle = 0x00A1C3E5;

// Big-endian, highest byte first: 0x121 is written as 00 00 01 21.
void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A get-attribute answer holding `value`.
marshaling::HsmResponse value_answer(const Bytes& value) {
    // The value's length is at offset 16 and the value starts at 20, so "k1" makes a payload of 22
    // bytes.
    Bytes payload(16, 0);
    put32(payload, static_cast<std::uint32_t>(value.size()));
    payload.insert(payload.end(), value.begin(), value.end());
    return fixtures::answer(0, std::move(payload));
}

// A public key export answer holding `key`.
marshaling::HsmResponse export_answer(const Bytes& key) {
    // Here the length is at offset 12 and the key starts at 16, four bytes earlier than in a
    // get-attribute answer.
    Bytes payload(12, 0);
    put32(payload, static_cast<std::uint32_t>(key.size()));
    payload.insert(payload.end(), key.begin(), key.end());
    return fixtures::answer(0, std::move(payload));
}

// The attribute type number a get-attribute request asks for (after the key's handle).
std::uint32_t asked_type(const marshaling::HsmRequest& request) {
    const auto p = request.payload();
    Bytes handle;
    put32(handle, 0);
    put32(handle, static_cast<std::uint32_t>(kHandle));
    const auto at = std::search(p.begin(), p.end(), handle.begin(), handle.end());
    // The match needs 12 bytes from its start, 8 for the handle and 4 for the type; with fewer,
    // the loop below would run past the payload. A request without them yields 0.
    if (at == p.end() || p.end() - at < 12) return 0;
    std::uint32_t type = 0;
    // Folds four big-endian bytes into one number: 00 00 01 21 becomes 0x121.
    for (auto it = at + 8; it != at + 12; ++it) type = (type << 8) | *it;
    return type;
}

// Answers by the attribute type asked for, so concurrent reads get the right value.
ScriptedIo::Step by_type(std::uint32_t type_a, Bytes value_a, Bytes value_b) {
    // Any type other than type_a gets value_b, so the step suits reads that ask for exactly two
    // types. The values are captured by copy, since the step outlives the parameters.
    return [=](const auto&, const marshaling::HsmRequest& request) {
        return SendOutcome{value_answer(asked_type(request) == type_a ? value_a : value_b), true};
    };
}

HsmKey key_on(std::vector<std::uint32_t> nodes) { return fixtures::persistent_key_on(kHandle, nodes); }

// "value:<debug>", "failed:<tag>:<kind>:<text>".
std::string shape(const GetAttributeResult& r) {
    // The tag in a failure is the one stored in the error, which can differ from the one asked
    // for: a query for EcPoint can fail as "failed:EcParams:...".
    if (r.result) return "value:" + r.result->debug();
    return "failed:" + std::string(core::name_of(r.result.error().tag)) + ":" + std::string(r.result.error().error.name()) +
           ":" + r.result.error().error.display();
}

// Puts the name of a nested provider or device error after the kind, as in "Device/Throttled:...".
// Other kinds get no second part, as in "UserNotLoggedIn:...". The tests need the nested name
// because several refusals share the outer kind.
std::string run_error(const session::GetAttributesError& e) {
    std::string out(e.name());
    if (const auto* p = e.payload_as<core::ProviderError>()) out += "/" + std::string(p->name());
    if (const auto* d = e.payload_as<core::DeviceError>()) out += "/" + std::string(d->name());
    return out + ":" + e.display();
}

class GetAttributesTest : public ::testing::Test {
protected:
    // The default key sits on two nodes, enough for the availability rule.
    GetAttributesBuilder query(HsmKey key = key_on({1, 2})) { return GetAttributesBuilder(std::move(key), session_); }
    std::expected<Results, session::GetAttributesError> run(GetAttributesBuilder builder) {
        // execute() is called on an rvalue and uses the builder up, so the builder is taken by
        // value and callers have to move theirs in.
        return fx_.run(std::move(builder).execute(io_.io()));
    }
    // Sets the script and empties the log before running, so request and line counts taken
    // afterwards belong to this read alone. Each call starts from a new builder, and tags are read
    // in the order given.
    std::expected<Results, session::GetAttributesError> read(std::vector<AttributeTag> tags, std::vector<ScriptedIo::Step> script) {
        io_.script(std::move(script));
        fx_.fx.logs.clear();
        auto builder = query();
        for (auto tag : tags) builder.add_attribute(attribute_of(tag));
        return run(std::move(builder));
    }
    static Attribute attribute_of(AttributeTag tag);
    std::vector<std::string> errors() const { return fx_.fx.messages(kGetAttributeLogTarget, spdlog::level::err); }

    // Has to come before session_, which is made from it during construction.
    SessionFixture fx_{{"hsm-a", "hsm-b"}, {}, {1, 2}};
    std::shared_ptr<BreltonSession> session_ = fx_.session();
    ScriptedIo io_;
};

// The query uses only the tag; the value inside is a filler. Sign goes in as false here, and the
// tests still get Sign(true) back when the HSM says so.
Attribute GetAttributesTest::attribute_of(AttributeTag tag) {
    switch (tag) {
        case AttributeTag::Label: return Attribute::of<AttributeTag::Label>("");
        case AttributeTag::Subject: return Attribute::of<AttributeTag::Subject>({});
        case AttributeTag::WrapTemplate: return Attribute::of<AttributeTag::WrapTemplate>({});
        case AttributeTag::Value: return Attribute::of<AttributeTag::Value>(core::SecretBytes{});
        case AttributeTag::PrivateExponent: return Attribute::of<AttributeTag::PrivateExponent>(core::SecretBytes{});
        case AttributeTag::Prime1: return Attribute::of<AttributeTag::Prime1>(core::SecretBytes{});
        case AttributeTag::Coefficient: return Attribute::of<AttributeTag::Coefficient>(core::SecretBytes{});
        case AttributeTag::EcParams: return Attribute::of<AttributeTag::EcParams>({});
        case AttributeTag::EcPoint: return Attribute::of<AttributeTag::EcPoint>({});
        case AttributeTag::ModulusBits: return Attribute::of<AttributeTag::ModulusBits>(0);
        case AttributeTag::MldsaAlgorithm: return Attribute::of<AttributeTag::MldsaAlgorithm>(core::MldsaAlgorithm::MlDsa44);
        case AttributeTag::KeyType: return Attribute::of<AttributeTag::KeyType>(core::KeyType::Aes);
        default: break;
    }
    // Every tag without a case above is built as a bool, and the result is used without a check. A
    // tag of another value type needs its own case in the switch.
    return *Attribute::make(tag, Attribute::Value(std::in_place_index<core::attribute_detail::kBool>, false));
}

// A refusal can end in three ways: as a value (175 on Modifiable), as the failure of that one
// attribute (175 on Sign), or as the error of the whole run (the remaining rows).
TEST_F(GetAttributesTest, RefusedAnswersOfOneAttribute) {
    const struct {
        AttributeTag tag;
        std::uint32_t status;
        std::string outcome;  // the result's shape, or "run:" and the run's error
        // Whether the refusal leaves one error-level line. 183 and 187 end the run without one.
        bool error_line;
    } cases[] = {
        // The HSM calls Modifiable invalid on objects that cannot change: it reads true.
        {AttributeTag::Modifiable, 175, "value:Modifiable(true)", true},
        {AttributeTag::Sign, 175, "failed:Sign:AttributeInvalid:Requested attribute type is invalid.", true},
        {AttributeTag::Label, 192, "run:Provider/FunctionFailed", true},
        {AttributeTag::Label, 152, "run:Device/DeviceError", true},
        {AttributeTag::Label, 160, "run:UserNotLoggedIn:A user must be logged in to get object attributes.", true},
        {AttributeTag::Label, 168, "run:InvalidObject:The provided object is not valid for this HSM", true},
        {AttributeTag::Label, 208, "run:InvalidObject:The provided object is not valid for this HSM", true},
        {AttributeTag::Label, 0x40000040, "run:Device/Disconnected", true},
        {AttributeTag::Label, 183, "run:Provider/InternalError:Data buffer provided is too small", false},
        {AttributeTag::Label, 187, "run:Device/Throttled", false},
    };
    for (const auto& c : cases) {
        auto got = read({c.tag}, {ScriptedIo::reply(fixtures::answer(c.status))});
        std::string outcome;
        // If the run succeeds there is exactly one result, value or failure; otherwise the "run:"
        // form is compared.
        if (got) {
            ASSERT_EQ(got->size(), 1u);
            outcome = shape(got->front());
        } else {
            outcome = "run:" + run_error(got.error());
        }
        EXPECT_THAT(outcome, ::testing::StartsWith(c.outcome)) << c.status;
        EXPECT_EQ(errors().size(), c.error_line ? 1u : 0u) << c.status;
    }
}

TEST_F(GetAttributesTest, ValuesInOrderAndAnUndecodableValueFailsOnlyItsAttribute) {
    // The answers are used in turn. "11" is no bool and FF FE cannot occur in UTF-8 text, so the
    // second and fourth attributes fail while the first and third keep their values.
    auto got = read({AttributeTag::Label, AttributeTag::Sign, AttributeTag::Sign, AttributeTag::Label},
                    {ScriptedIo::reply(value_answer(text("k1"))), ScriptedIo::reply(value_answer(text("11"))),
                     ScriptedIo::reply(value_answer(text("1"))), ScriptedIo::reply(value_answer({0xFF, 0xFE}))});
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got->size(), 4u);
    EXPECT_EQ(shape((*got)[0]), "value:Label(\"k1\")");
    EXPECT_THAT(shape((*got)[1]), ::testing::StartsWith("failed:Sign:Internal:"));
    EXPECT_EQ(shape((*got)[2]), "value:Sign(true)");
    EXPECT_THAT(shape((*got)[3]), ::testing::StartsWith("failed:Label:Internal:"));
    EXPECT_THAT(errors(), ::testing::Each(::testing::StartsWith("Error creating new Attribute with returned data: ")));
    // Each() also accepts an empty list, so the count is what shows that both failures were
    // logged.
    EXPECT_EQ(errors().size(), 2u);
    // All four were asked for: a value that cannot be decoded does not stop the reads after it.
    EXPECT_EQ(io_.requests().size(), 4u);
}

TEST_F(GetAttributesTest, AttributesNeverSent) {
    const struct {
        AttributeTag tag;
        std::string outcome;
        std::size_t error_lines;
    } cases[] = {
        {AttributeTag::Value, "failed:Value:AttributeSensitive:", 0},
        {AttributeTag::PrivateExponent, "failed:PrivateExponent:AttributeSensitive:", 0},
        {AttributeTag::Prime1, "failed:Prime1:AttributeSensitive:", 0},
        {AttributeTag::Coefficient, "failed:Coefficient:AttributeSensitive:", 0},
        {AttributeTag::Subject, "failed:Subject:AttributeInvalid:", 1},
        {AttributeTag::SignRecover, "failed:SignRecover:AttributeInvalid:", 1},
        {AttributeTag::WrapTemplate, "failed:WrapTemplate:AttributeInvalid:", 1},
    };
    for (const auto& c : cases) {
        // The scripted answer would decode as a bool. If an attribute were sent after all, the
        // request list would show it.
        auto got = read({c.tag}, {ScriptedIo::reply(value_answer(text("1")))});
        ASSERT_TRUE(got.has_value()) << got.error().display();
        ASSERT_EQ(got->size(), 1u);
        EXPECT_THAT(shape(got->front()), ::testing::StartsWith(c.outcome));
        EXPECT_TRUE(io_.requests().empty()) << c.outcome;
        // Sensitive attributes are turned down silently, unsupported ones with a line. The count
        // is asserted because front() below needs an element.
        ASSERT_EQ(errors().size(), c.error_lines) << c.outcome;
        if (c.error_lines > 0) {
            EXPECT_EQ(errors().front(), "Provider does not support Attribute: " + std::string(core::name_of(c.tag)));
        }
    }
}

TEST_F(GetAttributesTest, AFailureOfTheRunDropsEarlierResultsAndStopsReading) {
    // The first two attributes decode, and the third gets 152, which ends the run. The caller
    // receives the error alone, without the two values.
    auto got = read({AttributeTag::Sign, AttributeTag::Sign, AttributeTag::Sign, AttributeTag::Sign, AttributeTag::Sign},
                    {ScriptedIo::reply(value_answer(text("1"))), ScriptedIo::reply(value_answer(text("0"))),
                     ScriptedIo::reply(fixtures::answer(152)), ScriptedIo::reply(value_answer(text("1")))});
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(run_error(got.error()), ::testing::StartsWith("Device/DeviceError"));
    // Three of five commands were sent, so the fourth answer in the script is never used.
    EXPECT_EQ(io_.requests().size(), 3u);
}

TEST_F(GetAttributesTest, EmptyQuerySendsNothingAndAnUnavailableKeyNothingEither) {
    io_.script({ScriptedIo::reply(value_answer(text("1")))});
    // No attributes is a valid query: it succeeds with an empty list and is not treated as an
    // error.
    auto empty = run(query());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    // One holder is below the two that the availability rule demands, so the run fails before its
    // attribute is sent.
    auto lonely = query(key_on({1}));
    lonely.add_attribute(attribute_of(AttributeTag::Sign));
    auto refused = run(std::move(lonely));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "Key 10601445 does not meet the availability requirements - The key must be available on at least 2 HSMs "
              "before being used.");
    // The script was not reset between the two runs, so this covers both of them.
    EXPECT_TRUE(io_.requests().empty());
}

TEST_F(GetAttributesTest, SetIfUnsetAppendsAndLogs) {
    auto builder = query();
    builder.set_attribute_if_unset(Attribute::of<AttributeTag::Sign>(true));
    // An equal attribute is already in the list, yet the call appends and logs again; the expected
    // size is 2, and a caller must not count on duplicates being dropped.
    builder.set_attribute_if_unset(Attribute::of<AttributeTag::Sign>(true));
    EXPECT_EQ(builder.attributes().size(), 2u);
    EXPECT_EQ(fx_.fx.messages(kGetAttributeLogTarget, spdlog::level::debug),
              (std::vector<std::string>{"Setting Sign(true) since it's not set", "Setting Sign(true) since it's not set"}));
}

// A nested template answer: list header (12 bytes, count at 4) and text-coded records.
Bytes template_list(const std::vector<std::pair<std::uint32_t, Bytes>>& records) {
    Bytes out(4, 0);
    put32(out, static_cast<std::uint32_t>(records.size()));
    put32(out, 0);
    // Records follow each other without padding, the first at byte 12. {0x104, "1"} takes 4 + 4 +
    // 1 bytes, so the next type starts at 21. Values are text here: "1" is the character, not the
    // byte 1 used in get-all answers.
    for (const auto& [type, value] : records) {
        put32(out, type);
        put32(out, static_cast<std::uint32_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

TEST_F(GetAttributesTest, NestedTemplatesReturnEveryEntryMarkedWithTheirKind) {
    auto builder = query();
    builder.add_attribute(attribute_of(AttributeTag::Sign));
    // The returned object writes into the builder's own entry: what is added through it shows up
    // in builder.sub_templates() further down.
    auto wrap = builder.add_sub_template(core::SubTemplateKind::WrapTemplate);
    ASSERT_TRUE(wrap.has_value());
    wrap->add_attribute(attribute_of(AttributeTag::Encrypt));
    // Each kind can be nested only once. The second attempt fails and leaves the first entry as it
    // was, with its one attribute.
    auto again = builder.add_sub_template(core::SubTemplateKind::WrapTemplate);
    EXPECT_THAT(again, IsError(core::AttributeTemplateErrorKind::InvalidSubTemplate));
    EXPECT_EQ(builder.sub_templates().size(), 1u);
    EXPECT_EQ(builder.sub_templates().front().attributes.size(), 1u);

    // Plain attributes are read before the nested templates, so the first answer is for Sign and
    // the second, a whole list, for the template.
    io_.script({ScriptedIo::reply(value_answer(text("1"))),
                ScriptedIo::reply(value_answer(template_list({{0x104, text("1")}, {0x3, text("inner")}})))});
    auto got = run(std::move(builder));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // Sign plus two template entries. Label was never asked for: the HSM's list is returned in
    // full, not filtered by what was added to the sub-template.
    ASSERT_EQ(got->size(), 3u);
    // An empty sub_template marks a result of the key itself; entries from a nested template carry
    // their kind, which is all that tells the two apart.
    EXPECT_EQ((*got)[0].sub_template, std::nullopt);
    EXPECT_EQ(shape((*got)[1]), "value:Encrypt(true)");
    EXPECT_EQ(shape((*got)[2]), "value:Label(\"inner\")");
    EXPECT_EQ((*got)[1].sub_template, core::SubTemplateKind::WrapTemplate);
    EXPECT_EQ((*got)[2].sub_template, core::SubTemplateKind::WrapTemplate);
    // Two commands are sent, but the handle is traced only once.
    EXPECT_EQ(fx_.fx.count(kGetAttributeLogTarget, spdlog::level::trace, "HSM key handle is 10601445"), 1u);
    EXPECT_EQ(asked_type(io_.requests()[1]), 0x40000211u);
}

// There is no result slot for a template as a whole, so its failure becomes the run's error. The
// same 175 on a plain attribute fails just that attribute. An answer of three bytes cannot even
// hold the 12-byte list header.
TEST_F(GetAttributesTest, NestedTemplateFailuresEndTheRun) {
    const struct {
        marshaling::HsmResponse answer;
        std::string error;
    } cases[] = {
        {fixtures::answer(175), "Provider/InternalError:The attribute type specified is invalid."},
        {value_answer({0, 0, 0}), "Provider/InternalError:"},
        {value_answer(template_list({{0x11, text("1")}})), "Provider/InternalError:"},
    };
    for (const auto& c : cases) {
        io_.script({ScriptedIo::reply(c.answer)});
        auto builder = query();
        // A sub-template without any attributes is enough to have the template read.
        ASSERT_TRUE(builder.add_sub_template(core::SubTemplateKind::UnwrapTemplate).has_value());
        auto got = run(std::move(builder));
        ASSERT_FALSE(got.has_value());
        EXPECT_THAT(run_error(got.error()), ::testing::StartsWith(c.error));
    }
}

// ---------------------------------------------------------------- derived attributes

const Bytes kP256Oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// What EcParams must hold when the HSM reports curve number 1087; the bytes before belong to 415.
const Bytes kEd25519Oid = {0x06, 0x03, 0x2B, 0x65, 0x70};

TEST_F(GetAttributesTest, CurveOfAnEcKey) {
    const struct {
        std::string number;
        std::string outcome;
    } cases[] = {
        {"415", "value:" + Attribute::of<AttributeTag::EcParams>(kP256Oid).debug()},
        {"1087", "value:" + Attribute::of<AttributeTag::EcParams>(kEd25519Oid).debug()},
        {"408", "failed:EcParams:Internal:Nid 408 could not be converted to CurveId."},
        {"2147483648", "failed:EcParams:Internal:The curve id from HSM, 2147483648, is not valid."},
    };
    // The HSM gives the curve as a decimal number in text, and the read turns it into the bytes of
    // EcParams. 408 is a well-formed number without a known curve. 2147483648 is 2^31, one more
    // than a signed 32-bit integer can hold, and fails with a different message.
    for (const auto& c : cases) {
        auto got = read({AttributeTag::EcParams}, {ScriptedIo::reply(value_answer(text(c.number)))});
        ASSERT_TRUE(got.has_value()) << got.error().display();
        ASSERT_EQ(got->size(), 1u);
        EXPECT_EQ(shape(got->front()), c.outcome);
        // The curve is requested under type 0x121, whatever the outcome of the conversion.
        EXPECT_EQ(asked_type(io_.requests().front()), 0x121u);
    }
}

TEST_F(GetAttributesTest, ParameterSetOfAnMldsaKey) {
    // The parameter set also arrives as a number in text: "3" becomes MlDsa65.
    auto three = read({AttributeTag::MldsaAlgorithm}, {ScriptedIo::reply(value_answer(text("3")))});
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(shape(three->front()), "value:MldsaAlgorithm(MlDsa65)");

    // 4 is a readable number that stands for no supported set. This ends the run, so Sign is never
    // asked for and one command is all that goes out.
    auto four = read({AttributeTag::MldsaAlgorithm, AttributeTag::Sign}, {ScriptedIo::reply(value_answer(text("4")))});
    ASSERT_FALSE(four.has_value());
    EXPECT_EQ(run_error(four.error()),
              "Provider/InternalError:The algorithm value 4 does not map to a supported MLDSA algorithm.");
    EXPECT_EQ(io_.requests().size(), 1u);

    // 300, which would not fit in a byte, fails the attribute alone, and the run goes on to read
    // Sign. The two kinds of bad number must stay apart, as callers see either a partial list or
    // no list.
    auto large = read({AttributeTag::MldsaAlgorithm, AttributeTag::Sign},
                      {ScriptedIo::reply(value_answer(text("300"))), ScriptedIo::reply(value_answer(text("1")))});
    ASSERT_TRUE(large.has_value());
    EXPECT_EQ(shape(large->front()), "failed:MldsaAlgorithm:Internal:The algorithm value from HSM, 300, is not valid.");
    EXPECT_EQ(shape(large->back()), "value:Sign(true)");
}

TEST_F(GetAttributesTest, ModulusSizeOnlyForRsaKeys) {
    const struct {
        std::string key_type;
        std::string outcome;
    } cases[] = {
        {"0", "value:ModulusBits(2048)"},
        {"3", "failed:ModulusBits:AttributeInvalid:"},
        {"31", "failed:ModulusBits:AttributeInvalid:"},
    };
    for (const auto& c : cases) {
        // The read sends two commands that may overlap, so the step answers by type and not by
        // turn: 0x100 gets the key type and the other gets "2048". Key type 0 lets the size
        // through, while 3 and 31 make it AttributeInvalid although the HSM supplied a size.
        auto got = read({AttributeTag::ModulusBits}, {by_type(0x100, text(c.key_type), text("2048"))});
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_THAT(shape(got->front()), ::testing::StartsWith(c.outcome));
        // Both commands are always sent.
        EXPECT_EQ(io_.requests().size(), 2u);
    }
    // A key type the HSM refuses fails ModulusBits the same way.
    io_.script({[](const auto&, const marshaling::HsmRequest& request) {
        // Only the key type is refused, and the size is still answered. Without a known key type
        // the size must not be reported.
        return SendOutcome{asked_type(request) == 0x100 ? fixtures::answer(175) : value_answer(text("2048")), true};
    }});
    auto builder = query();
    builder.add_attribute(attribute_of(AttributeTag::ModulusBits));
    auto refused = run(std::move(builder));
    ASSERT_TRUE(refused.has_value());
    EXPECT_THAT(shape(refused->front()), ::testing::StartsWith("failed:ModulusBits:AttributeInvalid:"));
}

// The generator of P-256, uncompressed.
const Bytes kP256Point = [] {
    // The leading 0x04 marks an uncompressed point. With two coordinates of 32 bytes each the
    // point is 65 bytes long.
    Bytes p = {0x04};
    const char* hex =
        "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
        "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
    // The two literals join into one string of 128 digits, and each step turns two of them into a
    // byte. The digit count has to be even, because the loop looks for the end only at even
    // positions.
    for (std::size_t i = 0; hex[i] != 0; i += 2) p.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    return p;
}();

// Wraps the content as a DER OCTET STRING. The length is a single byte, which DER allows only up
// to 127. The 65-byte point becomes 04 41 04 ...: tag, length, then the point's own leading 04.
Bytes octet_string(const Bytes& content) {
    Bytes out = {0x04, static_cast<std::uint8_t>(content.size())};
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

TEST_F(GetAttributesTest, PointOfAnEcKey) {
    // The two buffers differ in length because that is what matters on this curve: 32 bytes are a
    // bare key still to be encoded, 40 bytes count as already encoded.
    const Bytes raw_ed25519(32, 0x11);
    const Bytes other_ed25519(40, 0x22);
    const struct {
        Bytes exported;
        std::string curve;
        std::string outcome;
        // The last trace line shows which way the point went. The first two cases need it: a bare
        // point and a wrapped one end in the same value.
        std::string last_trace;
    } cases[] = {
        {kP256Point, "415", "value:" + Attribute::of<AttributeTag::EcPoint>(octet_string(kP256Point)).debug(),
         "Successfully DER encoded ec point value."},
        {octet_string(kP256Point), "415", "value:" + Attribute::of<AttributeTag::EcPoint>(octet_string(kP256Point)).debug(),
         "Successfully validated the public key point."},
        {other_ed25519, "1087", "value:" + Attribute::of<AttributeTag::EcPoint>(other_ed25519).debug(), "Point already encoded"},
        {Bytes{0x05, 0x01}, "415", "failed:EcPoint:Internal:", "DER encoding EC Point"},
        {kP256Point, "408", "failed:EcParams:Internal:Nid 408 could not be converted to CurveId.",
         "Generating a request packet to send over e2e"},
    };
    // The export is answered first and the curve second. A bare P-256 point gets wrapped, a
    // wrapped one passes as it is, and 05 01 is neither and fails EcPoint. When the curve number
    // is unknown, the failure carries the tag EcParams, although EcPoint was asked for.
    for (const auto& c : cases) {
        auto got = read({AttributeTag::EcPoint}, {ScriptedIo::reply(export_answer(c.exported)),
                                                  ScriptedIo::reply(value_answer(text(c.curve)))});
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_THAT(shape(got->front()), ::testing::StartsWith(c.outcome)) << c.curve;
        auto traces = fx_.fx.messages(kGetAttributeLogTarget, spdlog::level::trace);
        // back() below needs at least one message.
        ASSERT_FALSE(traces.empty());
        EXPECT_EQ(traces.back(), c.last_trace) << c.outcome;
    }

    auto ed = read({AttributeTag::EcPoint}, {ScriptedIo::reply(export_answer(raw_ed25519)),
                                             ScriptedIo::reply(value_answer(text("1087")))});
    ASSERT_TRUE(ed.has_value());
    const auto* der = ed->front().result->get<AttributeTag::EcPoint>();
    ASSERT_NE(der, nullptr);
    // Encoding puts 12 bytes in front of the 32-byte key, 44 in all, with the key itself as the
    // last 32.
    ASSERT_EQ(der->size(), 44u);
    EXPECT_TRUE(std::equal(raw_ed25519.begin(), raw_ed25519.end(), der->end() - 32));

    // A refused export fails only the point; the curve is not asked for. (A node that lacks
    // the key is not a refusal: the driver asks another holder.)
    io_.script({ScriptedIo::reply(fixtures::answer(192)), ScriptedIo::reply(value_answer(text("1")))});
    // Sign is added behind the point to show that the run carries on after the failed export.
    auto refusing = query(key_on({1, 2, 3}));
    refusing.add_attribute(attribute_of(AttributeTag::EcPoint));
    refusing.add_attribute(attribute_of(AttributeTag::Sign));
    auto refused = run(std::move(refusing));
    ASSERT_TRUE(refused.has_value());
    EXPECT_THAT(shape(refused->front()), ::testing::StartsWith("failed:EcPoint:Internal:"));
    EXPECT_EQ(shape(refused->back()), "value:Sign(true)");
    // The refused export and Sign; a read of the curve would have made it three.
    EXPECT_EQ(io_.requests().size(), 2u);
}

// The point's export is charged to the connection as the codec's refusal says, before the
// refusal becomes the attribute's failure.
TEST_F(GetAttributesTest, ARefusedPointExportCountsAsTheHsmsRefusal) {
    for (const std::uint32_t status : {192U, 160U}) {
        // The codec decides for each status whether the refusal counts. Taking the expectation
        // from it keeps the test in step when that choice changes.
        auto refusal = codec::process_export_public_key_response(fixtures::answer(status));
        ASSERT_FALSE(refusal.has_value());
        // The connections keep their counts from one status to the next, so the difference is
        // checked and not the total. Both members are added up because either may have been asked.
        const std::size_t before = fx_.errors_on("hsm-a") + fx_.errors_on("hsm-b");
        auto got = read({AttributeTag::EcPoint}, {ScriptedIo::reply(fixtures::answer(status))});
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_THAT(shape(got->front()), ::testing::StartsWith("failed:EcPoint:Internal:")) << status;
        // Either one charge or none: a refusal the codec marks must be counted once, even though
        // the caller sees only a failed attribute.
        EXPECT_EQ(fx_.errors_on("hsm-a") + fx_.errors_on("hsm-b") - before,
                  refusal.error().should_track_error_metric() ? 1u : 0u)
            << status;
    }
}

}  // namespace get_attributes_test
}  // namespace velmora::session
