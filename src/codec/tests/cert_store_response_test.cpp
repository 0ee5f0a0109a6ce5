// The answers of the JSON extension protocol read into their records: every body, keys
// in either order, the array forms, unknown names and keys, attributes and their value
// forms, numbers at their limits, and each kind of refusal with its text.

#include "codec/cert_store_response.hpp"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::codec::cert_store {
namespace cert_store_response_test {

// The span only views the characters of `text`, nothing is copied for the call. Many tests pass a
// temporary string and read the record in later statements, so they also rely on the result not
// pointing back into the text.
std::expected<Response, std::string> parse_text(std::string_view text) {
    return parse_response(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// The body is pasted in as raw JSON, neither quoted nor escaped, which lets the tests put arrays,
// broken records or an empty object there. The fixed id comes back in the first test as
// `request_id`.
std::string envelope(std::string_view body) { return R"({"request_id":"any id","body":)" + std::string(body) + "}"; }
// Puts the operation first, so the reader already knows which record to expect when it meets the
// result.
std::string with_result(std::string_view op, std::string_view result) {
    return envelope(R"({"operation":")" + std::string(op) + R"(","result":)" + std::string(result) + "}");
}
// Puts the result first, so the reader meets it before it can know the record type and has to hold
// it back. Both helpers must produce the same two keys, because the first test expects equal
// records from them.
std::string result_first(std::string_view op, std::string_view result) {
    return envelope(R"({"result":)" + std::string(result) + R"(,"operation":")" + std::string(op) + "\"}");
}

// Each row is read twice, once per key order, and both readings must equal the same expected
// record. A row added here therefore covers the direct path and the held-back path together.
TEST(StoreResponse, BodiesReadTheSameWithTheKeysInEitherOrder) {
    // These two bytes are what the base64 text `AAE=` in the "get values" row decodes to.
    const auto id = *Attribute::bytes(AttributeType::Id, {0x00, 0x01});
    struct Case {
        const char* what;
        std::string op;
        std::string result;
        ResponseBody expected;
    };
    // 18446744073709551615 is 2^64 - 1, the largest u64, so handles must not pass through a signed
    // or floating type. Names the reader does not know, such as `Shiny`, `Fly` or `Overheated`,
    // become the Unknown value of their enum and keep their place in the list, while an unknown
    // operation gives UnknownResponse whatever its result holds. A `next_token` of null reads the
    // same as one left out.
    const Case cases[] = {
        {"create", "CreateObject", R"({"object_id":18446744073709551615})", CreateObjectResponse{18446744073709551615ULL}},
        {"destroy", "DestroyObject", "null", DestroyObjectResponse{}},
        {"set", "SetAttributeValues", "null", SetAttributeValuesResponse{}},
        {"find with token", "FindObjects", R"({"object_handles":[1,18446744073709551615],"next_token":"p2"})",
         FindObjectsResponse{{1, 18446744073709551615ULL}, "p2"}},
        {"find, token null", "FindObjects", R"({"object_handles":[],"next_token":null})", FindObjectsResponse{}},
        {"find, token left out", "FindObjects", R"({"next":1,"object_handles":[7]})", FindObjectsResponse{{7}, {}}},
        {"find as array", "FindObjects", R"([[3],"t"])", FindObjectsResponse{{3}, "t"}},
        {"get values", "GetAttributeValues",
         R"({"attributes":[{"Some":{"value":"AAE=","type":"Id"}},{"None":"Label"}]})",
         GetAttributeValuesResponse{{id, AttributeType::Label}}},
        {"get all", "GetAllAttributeValues", R"({"attributes":[{"Some":["Token",true]},{"None":"Shiny"}]})",
         GetAllAttributeValuesResponse{{*Attribute::boolean(AttributeType::Token, true), AttributeType::Unknown}}},
        {"error with list", "Error", R"({"kind":{"DuplicateAttribute":["Label","Shiny"]}})",
         ErrorResponse{ErrorResponseKind::DuplicateAttribute, {AttributeType::Label, AttributeType::Unknown}}},
        {"error, empty list", "Error", R"({"kind":{"InvalidAttributeValue":[]}})",
         ErrorResponse{ErrorResponseKind::InvalidAttributeValue, {}}},
        {"error by name", "Error", R"({"kind":"ObjectNotFound"})", ErrorResponse{ErrorResponseKind::ObjectNotFound, {}}},
        {"error, name as object", "Error", R"({"kind":{"ThroughputLimitExceeded":null}})",
         ErrorResponse{ErrorResponseKind::ThroughputLimitExceeded, {}}},
        {"error, unknown kind", "Error", R"({"kind":"Overheated"})", ErrorResponse{ErrorResponseKind::Unknown, {}}},
        {"client data", "GetClientData", R"({"Ok":{"allowed_features":["EcdsaVerify","Fly"]}})",
         GetClientDataOutcome(GetClientDataResponse{{Feature::EcdsaVerify, Feature::Unknown}})},
        {"client data refused", "GetClientData", R"({"Err":"ConfigFileNotFound"})",
         GetClientDataOutcome(std::unexpected(GetClientDataResponseError::ConfigFileNotFound))},
        {"unknown operation", "Teleport", R"({"deep":[[[1]]]})", UnknownResponse{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& text : {with_result(c.op, c.result), result_first(c.op, c.result)}) {
            auto read = parse_text(text);
            // ASSERT leaves the whole test on failure, so `read` is not dereferenced when it holds
            // an error. The remaining rows are then not run.
            ASSERT_TRUE(read.has_value()) << read.error() << " in " << text;
            EXPECT_EQ(read->request_id, "any id");
            EXPECT_TRUE(read->body == c.expected) << text;
        }
    }
}

// Each attribute travels through a full GetAllAttributeValues answer as a single `Some` entry, so
// the value forms are checked on the path real answers take, not through a separate attribute
// reader.
TEST(StoreResponse, AttributeValueForms) {
    struct Case {
        const char* what;
        std::string attribute;
        Attribute expected;
    };
    // The bytes, date and boolean makers take a type as well as a value and return a wrapper that
    // is dereferenced here, so a row must pair a type with the value form it accepts.
    // 9223372036854775807 is 2^63 - 1, the largest i64, and -1 shows that dates are signed. For an
    // unknown type the value may have any shape or be missing, and nothing of it is kept.
    const Case cases[] = {
        {"label", R"({"type":"Label","value":""})", Attribute::label("")},
        {"empty bytes", R"({"type":"Subject","value":""})", *Attribute::bytes(AttributeType::Subject, {})},
        {"date before 1970", R"({"type":"StartDate","value":-1})", *Attribute::date(AttributeType::StartDate, -1)},
        {"latest date", R"({"type":"EndDate","value":9223372036854775807})",
         *Attribute::date(AttributeType::EndDate, 9223372036854775807)},
        {"other certificate type", R"({"type":"CertificateType","value":"WTLS"})",
         Attribute::certificate_type(CertificateType::Unknown)},
        {"category Unknown", R"({"type":"CertificateCategory","value":"Unknown"})",
         Attribute::category(CertificateCategory::Unknown)},
        {"class as object", R"({"type":"ObjectClass","value":{"Certificate":null}})",
         Attribute::object_class(ObjectClass::Certificate)},
        {"unknown type, any value", R"({"value":{"a":[1]},"type":"Colour"})", Attribute::unknown()},
        {"unknown type, no value", R"({"type":"Unknown"})", Attribute::unknown()},
        {"unknown keys skipped", R"({"x":1,"type":"Trusted","y":null,"value":false})",
         *Attribute::boolean(AttributeType::Trusted, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The pasted text closes the `Some` object, the list and the record in that order, so an
        // attribute in the table must be complete JSON by itself.
        auto read = parse_text(with_result("GetAllAttributeValues", R"({"attributes":[{"Some":)" + c.attribute + "}]}"));
        ASSERT_TRUE(read.has_value()) << read.error();
        const auto& all = std::get<GetAllAttributeValuesResponse>(read->body);
        // Must stop the test on a wrong size, since calling front() on an empty list is undefined.
        ASSERT_EQ(all.attributes.size(), 1u);
        // The expected attribute is wrapped into the list's element type, because an entry can
        // hold either a full attribute or, for `None`, a bare attribute type.
        EXPECT_TRUE(all.attributes.front() == MaybeAttribute(c.expected));
    }
}

// Pins the wording of each refusal and only the presence of a position. The exact columns are
// pinned in FailuresEndWithWhereTheReaderStood.
TEST(StoreResponse, RefusalsCarryTheReadersText) {
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    // Leaves the record, the list and the `Some` object open. Each row using it has to finish with
    // the attribute followed by `}]}`.
    const std::string attr_all = R"({"attributes":[{"Some":)";
    // Rows that look alike differ in the rule they hit. -1 is an integer outside the u64 range and
    // so an invalid value, while 1.5 is an invalid type. `DuplicateAttribute` carries a list and
    // is refused as a bare name, though `ObjectNotFound` is accepted that way. `AAF=` would give
    // the same bytes 00 01 as `AAE=`, but F is 000101 and leaves the bits 01 over where E, 000100,
    // leaves 00, so it is refused. With both keys missing, `operation` is the one reported.
    const Case cases[] = {
        {"create without result", envelope(R"({"operation":"CreateObject"})"), "missing field `result`"},
        {"only a result", envelope(R"({"result":null})"), "missing field `operation`"},
        {"empty body", envelope("{}"), "missing field `operation`"},
        {"second operation", envelope(R"({"operation":"DestroyObject","result":null,"operation":"DestroyObject"})"),
         "duplicate field `operation`"},
        {"destroy result not null", with_result("DestroyObject", "{}"),
         "invalid type: map, expected unit struct DestroyObjectResponse"},
        {"find without handles", with_result("FindObjects", R"({"next_token":null})"), "missing field `object_handles`"},
        {"negative handle", with_result("FindObjects", R"({"object_handles":[-1]})"),
         "invalid value: integer `-1`, expected u64"},
        {"fractional handle", with_result("FindObjects", R"({"object_handles":[1.5]})"),
         "invalid type: floating point `1.5`, expected u64"},
        {"bare payload kind", with_result("Error", R"({"kind":"DuplicateAttribute"})"),
         "invalid type: unit variant, expected newtype variant"},
        {"kind list not an array", with_result("Error", R"({"kind":{"DuplicateAttribute":"Label"}})"),
         "invalid type: string \"Label\", expected a sequence"},
        {"bare Ok", with_result("GetClientData", R"("Ok")"), "invalid type: unit variant, expected newtype variant"},
        {"other client data refusal", with_result("GetClientData", R"({"Err":"Busy"})"),
         "unknown variant `Busy`, expected `ConfigFileNotFound`"},
        {"null request id", R"({"request_id":null,"body":{"operation":"DestroyObject","result":null}})",
         "invalid type: unit value, expected a string"},
        {"one-element envelope", R"(["id"])", "invalid length 1, expected struct Response with 2 elements"},
        {"second value", with_result("DestroyObject", "null") + " {}", "trailing characters"},
        {"label without value", with_result("GetAllAttributeValues", attr_all + R"({"type":"Label"}}]})"),
         "missing field `value`"},
        {"attribute without type", with_result("GetAllAttributeValues", attr_all + R"({"value":1}}]})"),
         "missing field `type`"},
        {"type twice", with_result("GetAllAttributeValues", attr_all + R"({"type":"Id","type":"Id","value":""}}]})"),
         "duplicate field `type`"},
        {"short attribute array", with_result("GetAllAttributeValues", attr_all + R"(["Label"]}]})"),
         "invalid length 1, expected adjacently tagged enum Attribute"},
        {"unpadded base64", with_result("GetAllAttributeValues", attr_all + R"({"type":"Id","value":"AAE"}}]})"),
         "Invalid base64 encoding"},
        {"stray bits in base64", with_result("GetAllAttributeValues", attr_all + R"({"type":"Id","value":"AAF="}}]})"),
         "Invalid base64 encoding"},
        {"boolean as text", with_result("GetAllAttributeValues", attr_all + R"({"type":"Token","value":"yes"}}]})"),
         "invalid type: string \"yes\", expected a boolean"},
        {"date as fraction", with_result("GetAllAttributeValues", attr_all + R"({"type":"EndDate","value":0.5}}]})"),
         "invalid type: floating point `0.5`, expected i64"},
        {"maybe of another name", with_result("GetAllAttributeValues", R"({"attributes":[{"Maybe":"Id"}]})"),
         "unknown variant `Maybe`, expected `Some` or `None`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = parse_text(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        // The reader's text, then where it stood.
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(read.error(), parts, std::regex("(.*) at line 1 column [0-9]+"))) << read.error();
        EXPECT_EQ(parts[1].str(), c.message);
    }
}

// Space, newline, tab and carriage return may follow the value, whereas a second value is refused
// as trailing characters. In array form the fields go by position: id then body, and inside the
// body operation then result.
TEST(StoreResponse, TrailingSpaceAndArrayEnvelopeAccepted) {
    auto spaced = parse_text(with_result("DestroyObject", "null") + " \n\t\r");
    ASSERT_TRUE(spaced.has_value()) << spaced.error();
    auto array = parse_text(R"(["r",["SetAttributeValues",null]])");
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(array->request_id, "r");
    EXPECT_TRUE(std::holds_alternative<SetAttributeValuesResponse>(array->body));
}

TEST(StoreResponse, NestingLimitCountsHeldBackResultsOnly) {
    // Gives balanced brackets, so the text is valid JSON at any depth and a refusal can only come
    // from the depth.
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // Read over after its operation: any depth.
    auto skipped = parse_text(with_result("Teleport", nested(300)));
    ASSERT_TRUE(skipped.has_value()) << skipped.error();
    EXPECT_TRUE(std::holds_alternative<UnknownResponse>(skipped->body));
    // Held back before its operation: levels 3 to 127 are allowed, 128 is not.
    EXPECT_TRUE(parse_text(result_first("Teleport", nested(125))).has_value());
    // The envelope and the body objects are levels 1 and 2, so 125 brackets end at level 127 and
    // the 126th opens level 128. The text is kept in a variable because the expected column is
    // worked out from it.
    const std::string deep_text = result_first("Teleport", nested(126));
    auto too_deep = parse_text(deep_text);
    ASSERT_FALSE(too_deep.has_value());
    // find gives a zero-based offset and columns start at 1, so the first bracket stands at offset
    // + 1 and the 126th at offset + 126. This holds because no bracket comes earlier in the
    // envelope.
    EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column " + std::to_string(deep_text.find('[') + 126));
}

// Where the reader stood, on answers spread over lines: the last byte of the value at
// fault, the closing brace of an object missing a field, the closing quote of a repeated
// key, the last byte read of text that is not JSON.
TEST(StoreResponse, FailuresEndWithWhereTheReaderStood) {
    struct Case {
        const char* what;
        std::string text;
        std::string message;  // empty: the JSON reader's own words, only the position pinned
        // Starts with its own space, since it is appended straight to `message`.
        std::string position;
    };
    const Case cases[] = {
        {"negative handle", "{\"request_id\":\"r\",\n \"body\":{\"operation\":\"FindObjects\",\n  \"result\":{\"object_handles\":[1, -2]}}}",
         "invalid value: integer `-2`, expected u64", " at line 3 column 35"},
        {"number at the end of its line", "{\"request_id\":\"r\",\"body\":{\"operation\":\"CreateObject\",\"result\":{\"object_id\":-12\n}}}",
         "invalid value: integer `-12`, expected u64", " at line 1 column 78"},
        {"missing result", "{\"request_id\":\"r\",\n \"body\":{\"operation\":\"CreateObject\"\n }}",
         "missing field `result`", " at line 3 column 2"},
        {"repeated key", "{\"request_id\":\"r\",\n\"request_id\":\"s\",\"body\":{}}", "duplicate field `request_id`",
         " at line 2 column 12"},
        {"bad base64", "{\"request_id\":\"r\",\"body\":{\"operation\":\"GetAllAttributeValues\",\"result\":\n{\"attributes\":[{\"Some\":{\"type\":\"Id\",\"value\":\"AAE\"}}]}}}",
         "Invalid base64 encoding", " at line 2 column 49"},
        {"second value", "{\"request_id\":\"r\",\"body\":[\"DestroyObject\",null]}\n x", "trailing characters",
         " at line 2 column 2"},
        {"bad literal", "{\"request_id\":\"r\",\n\"body\":nul}", "", " at line 2 column 11"},
        {"nothing", "", "", " at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = parse_text(c.text);
        ASSERT_FALSE(read.has_value());
        // The record reader's messages are compared whole. For text that is not JSON only the
        // ending and the words "parse error" are checked, so the JSON library's wording can change
        // without breaking these rows.
        if (!c.message.empty()) {
            EXPECT_EQ(read.error(), c.message + c.position);
        } else {
            // The sizes are unsigned, so without this check an error shorter than the position
            // would make the subtraction below wrap around.
            ASSERT_GT(read.error().size(), c.position.size());
            EXPECT_EQ(read.error().substr(read.error().size() - c.position.size()), c.position) << read.error();
            EXPECT_NE(read.error().find("parse error"), std::string::npos) << read.error();
        }
    }
}

}  // namespace cert_store_response_test
}  // namespace velmora::codec::cert_store
