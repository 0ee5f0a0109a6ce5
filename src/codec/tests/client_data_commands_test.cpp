/*
 * Checks the exchange that asks which features are allowed: the text of the request, the reading
 * of the answer, and the step that turns an answer into a feature list. Two entry points are used.
 * read_client_data_answer only reads the JSON and returns either a kind of answer or a text with
 * its position, whereas process_get_client_data_response also compares the request id, refuses
 * other kinds of answer and logs some of the refusals. The depth limit and the accepted forms are
 * therefore tested on the first, the id and the logging on the second.
 */
#include "codec/client_data_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::codec {
namespace client_data_commands_test {

using test_support::IsError;

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The id `r1` is the one the tests hand to process_get_client_data_response, so answers wrapped
// here pass its id check.
std::string wrap_body(std::string_view body) { return R"({"request_id":"r1","body":)" + std::string(body) + "}"; }
// `features` is raw JSON, so a test can also put a string or a list of numbers where the list of
// names belongs.
std::string ok_with(std::string_view features) {
    return wrap_body(R"({"operation":"GetClientData","result":{"Ok":{"allowed_features":)" + std::string(features) +
                     "}}}");
}

TEST(ClientDataRequest, IsTheCompactRequestWithAFreshVersionFourIdentifier) {
    auto first = create_get_client_data_request();
    auto second = create_get_client_data_request();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    const std::string text(first->text.begin(), first->text.end());
    // regex_match covers the whole text, so any added space or key fails. The 4 opening the third
    // group is the UUID version, and one of 8, 9, a or b opening the fourth is its variant.
    const std::regex shape(
        R"(\{"request_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","body":\{"operation":"GetClientData","parameters":null\}\})");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    // The shape leaves nothing but the id free to vary, so differing texts mean that each request
    // got its own id.
    EXPECT_NE(first->text, second->text);
    // The opening `{"request_id":"` is 15 characters long and a UUID in this form has 32 digits
    // and 4 hyphens, hence 36.
    EXPECT_EQ(text.substr(15, 36), first->request_id) << "the id kept is the one written";
}

// The list is neither sorted nor freed of repeats, and a name that is not known stays in its place
// as Unknown instead of failing the answer. An empty list is a valid result, not an error.
TEST(ClientDataAnswer, FeaturesKeepOrderRepeatsAndUnknownNames) {
    auto features = process_get_client_data_response(bytes(ok_with(R"(["EcdsaVerify","Ed448","EcdsaVerify"])")), "r1");
    ASSERT_TRUE(features);
    EXPECT_THAT(*features, ElementsAre(Feature::EcdsaVerify, Feature::Unknown, Feature::EcdsaVerify));

    auto none = process_get_client_data_response(bytes(ok_with("[]")), "r1");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(ClientDataAnswer, EveryFeatureNameReadsAsItsNumber) {
    // The cast relies on the Feature values running from 0 without gaps. The loop stops before the
    // last of the kFeatureCount numbers, and writing the bound as i + 1 avoids an unsigned wrap if
    // the count were 0.
    for (std::size_t i = 0; i + 1 < kFeatureCount; ++i) {
        const auto f = static_cast<Feature>(i);
        EXPECT_EQ(feature_from_name(name_of(f)), f) << name_of(f);
    }
    // Names are matched with their case, so a lower-case spelling is simply unknown.
    EXPECT_EQ(feature_from_name("ecdsaverify"), Feature::Unknown);
}

// Readable forms of one answer: all give MtlsConfiguration then AllowMldsa.
TEST(ClientDataAnswer, AcceptedForms) {
    // In the array form `Ok` holds two nested lists: the outer one is the record with its single
    // field, the inner one the features. A name may also be written as an object with that name as
    // its only key and null as value. The row with the id `any text` is accepted because this
    // function does not compare ids.
    const std::string cases[] = {
        ok_with(R"(["MtlsConfiguration","AllowMldsa"])"),
        // result before operation
        wrap_body(R"({"result":{"Ok":{"allowed_features":["MtlsConfiguration","AllowMldsa"]}},"operation":"GetClientData"})"),
        // unknown keys at every level, whitespace around tokens
        " { \"x\" : [1,{\"y\":2}], \"request_id\":\"any text\", \"body\": {\"extra\":null,\"operation\":\"GetClientData\","
        "\"result\":{\"Ok\":{\"more\":true,\"allowed_features\":[\"MtlsConfiguration\",\"AllowMldsa\"]}}}}\n\t",
        // array forms of the envelope, the body and the record
        R"(["r1",["GetClientData",{"Ok":[["MtlsConfiguration",{"AllowMldsa":null}]]}]])",
        // operation as a single-key object
        wrap_body(R"({"operation":{"GetClientData":null},"result":{"Ok":{"allowed_features":["MtlsConfiguration","AllowMldsa"]}}})"),
    };
    for (const auto& text : cases) {
        auto answer = read_client_data_answer(bytes(text));
        ASSERT_TRUE(answer) << text << " -> " << answer.error();
        // get_if gives a null pointer if the answer is of another kind, so the check below has to
        // come before the features are read.
        const auto* allowed = std::get_if<ClientDataAllowed>(&*answer);
        ASSERT_NE(allowed, nullptr) << text;
        EXPECT_THAT(allowed->features, ElementsAre(Feature::MtlsConfiguration, Feature::AllowMldsa)) << text;
    }
}

TEST(ClientDataAnswer, UnreadableAnswersNameTheirFault) {
    // `fault` needs to be only a part of the error, as the position follows it. A known operation
    // such as CreateObject must have a result, while an unknown one may lack it, as the
    // SomethingNew row further down shows. Even for an unknown operation a second `result` is
    // refused, so its keys are still checked.
    const struct {
        std::string text;
        std::string fault;
    } cases[] = {
        {"{", "parse error"},
        {ok_with(R"(["Ed25519"])") + " {}", "trailing characters"},  // a second value
        {R"({"body":{"operation":"GetClientData","result":{"Ok":{"allowed_features":[]}}}})", "missing field `request_id`"},
        {R"({"request_id":null,"body":{}})", "invalid type: unit value, expected a string"},
        {R"({"request_id":"a","request_id":"b","body":{}})", "duplicate field `request_id`"},
        {wrap_body("{}"), "missing field `operation`"},
        {wrap_body(R"({"result":null})"), "missing field `operation`"},
        {wrap_body(R"({"operation":"GetClientData"})"), "missing field `result`"},
        {wrap_body(R"({"operation":"CreateObject"})"), "missing field `result`"},
        {wrap_body(R"({"operation":"GetClientData","result":{"Ok":{"allowed_features":[]}},"operation":"X"})"),
         "duplicate field `operation`"},
        {wrap_body(R"({"result":1,"operation":"Nope","result":2})"), "duplicate field `result`"},
        {wrap_body(R"({"operation":"GetClientData","result":"Ok"})"), "invalid type: unit variant, expected newtype variant"},
        {wrap_body(R"({"operation":"GetClientData","result":{"Maybe":{}}})"), "unknown variant `Maybe`, expected `Ok` or `Err`"},
        {wrap_body(R"({"operation":"GetClientData","result":{"Err":"Other"}})"),
         "unknown variant `Other`, expected `ConfigFileNotFound`"},
        {ok_with(R"("EcdsaVerify")"), "invalid type: string \"EcdsaVerify\", expected a sequence"},
        {ok_with(R"([7])"), "invalid type: integer `7`, expected enum Feature"},
        {wrap_body(R"({"operation":"GetClientData","result":{"Ok":{}}})"), "missing field `allowed_features`"},
        {wrap_body(R"({"operation":"GetClientData","result":{"Ok":{"allowed_features":[],"allowed_features":[]}}})"),
         "duplicate field `allowed_features`"},
        {R"(["r1"])", "invalid length 1, expected struct Response with 2 elements"},
        {R"(["r1",["GetClientData",{"Ok":{"allowed_features":[]}}],3])", "trailing characters"},
        {"42", "invalid type: integer `42`, expected struct Response"},
    };
    for (const auto& c : cases) {
        auto answer = read_client_data_answer(bytes(c.text));
        ASSERT_FALSE(answer) << c.text;
        EXPECT_THAT(answer.error(), HasSubstr(c.fault)) << c.text;
        // Anchored at the end only: the position must be the last thing in the error. None of the
        // texts has a line break, so the line is always 1.
        EXPECT_TRUE(std::regex_search(answer.error(), std::regex(" at line 1 column [0-9]+$"))) << answer.error();
    }
}

// Opens and closes the same number of arrays, so depth is the only thing that can be wrong with
// the value.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ClientDataAnswer, DepthCountsOnlyForAResultHeldBeforeItsOperation) {
    // Read over when the operation came first: any depth.
    auto skipped = read_client_data_answer(bytes(wrap_body(R"({"operation":"Foo","result":)" + nested(5000) + "}")));
    ASSERT_TRUE(skipped);
    // The unknown operation is still an answer of its own kind here. Refusing it is left to
    // process_get_client_data_response.
    EXPECT_TRUE(std::holds_alternative<OtherOperationAnswer>(*skipped));
    // Held back: 125 levels fit under the envelope and the body, 126 do not.
    EXPECT_TRUE(read_client_data_answer(bytes(wrap_body(R"({"result":)" + nested(125) + R"(,"operation":"Foo"})"))));
    // Envelope and body count as two levels, so 125 brackets make 127 and 126 make 128, one too
    // many. The string is kept because the expected column is the offset of its first bracket plus
    // 126: plus 1 for columns starting at 1, plus 125 for the brackets after the first.
    const std::string deep_text = wrap_body(R"({"result":)" + nested(126) + R"(,"operation":"Foo"})");
    auto too_deep = read_client_data_answer(bytes(deep_text));
    ASSERT_FALSE(too_deep);
    // Where the 126th bracket opens the level beyond the limit.
    EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column " + std::to_string(deep_text.find('[') + 126));
}

// All six answers end in the same error kind, and only the log tells them apart. A readable body
// of another operation is logged, but a proper `Err` answer and text that cannot be read are not.
TEST(ClientDataAnswer, OtherBodiesAreLoggedRefusalsAreNot) {
    const struct {
        std::string text;
        bool logged;
    } cases[] = {
        {wrap_body(R"({"operation":"Error","result":{"kind":"InternalFailure"}})"), true},
        {wrap_body(R"({"operation":"DestroyObject","result":null})"), true},
        {wrap_body(R"({"operation":"SomethingNew"})"), true},
        {wrap_body(R"({"operation":"GetClientData","result":{"Err":"ConfigFileNotFound"}})"), false},
        {wrap_body(R"({"operation":"GetClientData","result":{"Err":{"ConfigFileNotFound":null}}})"), false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        // Made anew for each row, so the counts below belong to that row alone.
        test_support::LogCapture logs;
        auto features = process_get_client_data_response(bytes(c.text), "r1");
        EXPECT_THAT(features, IsError(GetClientDataErrorKind::ResponseFailed)) << c.text;
        // The line repeats the received text unchanged, so the whole answer ends up in the log.
        const std::string line = "Unexpected response body received for process get client data response. Value: " + c.text;
        EXPECT_EQ(logs.count(spdlog::level::err, line), c.logged ? 1U : 0U) << c.text;
        EXPECT_EQ(logs.count(spdlog::level::err, ""), c.logged ? 1U : 0U) << c.text;
    }
}

// Features answered to another request are not this HSM's answer: refused, and logged.
TEST(ClientDataAnswer, AnswerMustCarryTheRequestsId) {
    const std::string body = R"({"operation":"GetClientData","result":{"Ok":{"allowed_features":["Ed25519"]}}})";
    // The ids are compared exactly: another case or a trailing space is enough to refuse an answer
    // that would otherwise be accepted.
    const struct {
        std::string answered;
        bool accepted;
    } cases[] = {{"r1", true}, {"r2", false}, {"", false}, {"R1", false}, {"r1 ", false}};
    for (const auto& c : cases) {
        test_support::LogCapture logs;
        const std::string text = R"({"request_id":")" + c.answered + R"(","body":)" + body + "}";
        auto features = process_get_client_data_response(bytes(text), "r1");
        EXPECT_EQ(features.has_value(), c.accepted) << c.answered;
        // The received id stands first and the requested one second. The angle brackets show where
        // each id ends, which makes the trailing space of `r1 ` visible. An accepted answer must
        // not produce this line.
        EXPECT_EQ(logs.count(spdlog::level::err, "Response request id <" + c.answered + "> does not match the request id <r1>"),
                  c.accepted ? 0U : 1U)
            << c.answered;
    }
}

}  // namespace client_data_commands_test
}  // namespace velmora::codec
