// The request records of the JSON extension protocol as compact text: one body per
// operation, attributes and their value forms, string escapes, the largest numbers, and
// the framing the extension command carries.

#include "codec/cert_store_records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/json_extension.hpp"

namespace velmora::codec::cert_store {
namespace cert_store_records_test {

using Bytes = std::vector<std::uint8_t>;

// The bytes become a string so that a failed comparison prints readable text. Nothing is parsed or
// reformatted, so spaces and field order count.
std::string records_text(const Request& request) {
    const Bytes bytes = serialize_request(request);
    return std::string(bytes.begin(), bytes.end());
}
// The writer puts its text into a string it is given. Starting from an empty one leaves exactly
// one attribute to compare.
std::string attribute_text(const Attribute& attribute) {
    std::string out;
    write_attribute(out, attribute);
    return out;
}

// The comparison is by exact text, so a changed field order or an added space fails even where the
// JSON would mean the same.
TEST(StoreRequest, EveryBodyIsWrittenCompactWithEveryField) {
    const Attribute label = Attribute::label("web");
    struct Case {
        const char* what;
        Request request;
        std::string text;
    };
    // An absent token, limit or identifier is written as null and not left out. GetClientData has
    // null parameters, while the unknown operation has no parameters member at all. The limit of
    // -5 passes through unchanged: the serializer checks no range, and the upper limit for find is
    // enforced by the request builder.
    const Case cases[] = {
        {"create", {"r", CreateObjectParameters{{label}}},
         R"({"request_id":"r","body":{"operation":"CreateObject","parameters":{"attributes":[{"type":"Label","value":"web"}]}}})"},
        {"destroy 42", {"r", DestroyObjectParameters{42}},
         R"({"request_id":"r","body":{"operation":"DestroyObject","parameters":{"object_id":42}}})"},
        {"find without token or limit", {"r", FindObjectsParameters{{}, std::nullopt, std::nullopt}},
         R"({"request_id":"r","body":{"operation":"FindObjects","parameters":{"template":[],"start_token":null,"max_items":null}}})"},
        {"find with both", {"r", FindObjectsParameters{{label}, "t2", 2147483647}},
         R"({"request_id":"r","body":{"operation":"FindObjects","parameters":{"template":[{"type":"Label","value":"web"}],"start_token":"t2","max_items":2147483647}}})"},
        {"negative limit", {"r", FindObjectsParameters{{}, std::nullopt, -5}},
         R"({"request_id":"r","body":{"operation":"FindObjects","parameters":{"template":[],"start_token":null,"max_items":-5}}})"},
        {"get values", {"r", GetAttributeValuesParameters{18446744073709551615ULL, {AttributeType::Label, AttributeType::Id}}},
         R"({"request_id":"r","body":{"operation":"GetAttributeValues","parameters":{"object_id":18446744073709551615,"attributes":["Label","Id"]}}})"},
        {"get values of none", {"r", GetAttributeValuesParameters{0, {}}},
         R"({"request_id":"r","body":{"operation":"GetAttributeValues","parameters":{"object_id":0,"attributes":[]}}})"},
        {"get all", {"r", GetAllAttributeValuesParameters{7}},
         R"({"request_id":"r","body":{"operation":"GetAllAttributeValues","parameters":{"object_id":7}}})"},
        {"set", {"r", SetAttributeValuesParameters{7, {}}},
         R"({"request_id":"r","body":{"operation":"SetAttributeValues","parameters":{"object_id":7,"attributes":[]}}})"},
        {"client data", {"r", GetClientDataParameters{}},
         R"({"request_id":"r","body":{"operation":"GetClientData","parameters":null}})"},
        {"unknown", {"r", UnknownOperation{}}, R"({"request_id":"r","body":{"operation":"Unknown"}})"},
        {"no identifier", {std::nullopt, DestroyObjectParameters{1}},
         R"({"request_id":null,"body":{"operation":"DestroyObject","parameters":{"object_id":1}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = records_text(c.request);
        EXPECT_EQ(text, c.text);
        // Checks the text with a separate parser, so a slip repeated in both the writer and the
        // expected text, such as a missing brace, is still caught.
        EXPECT_TRUE(nlohmann::json::accept(text));
    }
}

TEST(StoreRequest, AttributeValueForms) {
    struct Case {
        const char* what;
        Attribute attribute;
        std::string text;
    };
    // Bytes are written as base64 with padding. The bytes 00 01 give the six-bit groups 0, 0 and
    // 4, so AAE and one "=". FF FE FD gives 63, 63, 59 and 61, so //79, which needs no padding and
    // shows the standard alphabet with its slash. Dates are plain signed seconds, and the largest
    // 64-bit number is written although no provider date can hold it.
    const Case cases[] = {
        {"bytes 00 01", *Attribute::bytes(AttributeType::Id, {0x00, 0x01}), R"({"type":"Id","value":"AAE="})"},
        {"three bytes, no padding", *Attribute::bytes(AttributeType::Value, {0xFF, 0xFE, 0xFD}),
         R"({"type":"Value","value":"//79"})"},
        {"empty bytes", *Attribute::bytes(AttributeType::Subject, {}), R"({"type":"Subject","value":""})"},
        {"boolean", *Attribute::boolean(AttributeType::Trusted, false), R"({"type":"Trusted","value":false})"},
        {"date before 1970", *Attribute::date(AttributeType::StartDate, -1), R"({"type":"StartDate","value":-1})"},
        {"latest date", *Attribute::date(AttributeType::EndDate, 9223372036854775807),
         R"({"type":"EndDate","value":9223372036854775807})"},
        {"empty label", Attribute::label(""), R"({"type":"Label","value":""})"},
        {"category", Attribute::category(CertificateCategory::Unspecified),
         R"({"type":"CertificateCategory","value":"Unspecified"})"},
        {"certificate type", Attribute::certificate_type(CertificateType::X509PublicKeyCertificate),
         R"({"type":"CertificateType","value":"X509PublicKeyCertificate"})"},
        {"object class", Attribute::object_class(ObjectClass::Certificate),
         R"({"type":"ObjectClass","value":"Certificate"})"},
        {"unknown has no value", Attribute::unknown(), R"({"type":"Unknown"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(attribute_text(c.attribute), c.text);
    }
}

// A maker returns an empty optional when the type does not take that form of value: a label is
// text, an id is not a boolean, and an unknown type takes no bytes. Other tests dereference makers
// directly, which is valid only for matching pairs.
TEST(StoreRequest, MakersRefuseAValueOfAnotherKind) {
    EXPECT_FALSE(Attribute::bytes(AttributeType::Label, {1}).has_value());
    EXPECT_FALSE(Attribute::bytes(AttributeType::Unknown, {1}).has_value());
    EXPECT_FALSE(Attribute::boolean(AttributeType::Id, true).has_value());
    EXPECT_FALSE(Attribute::date(AttributeType::Token, 0).has_value());
    EXPECT_TRUE(Attribute::boolean(AttributeType::Modifiable, true).has_value());
}

TEST(StoreRequest, StringsEscapedAsLittleAsJsonAllows) {
    const std::string label = std::string("q\"b\\/\b\f\n\r\t") + '\x01' + '\x1f' + "\xC3\xA9";
    EXPECT_EQ(attribute_text(Attribute::label(label)),
              "{\"type\":\"Label\",\"value\":\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\xC3\xA9\"}");
    const std::string text = attribute_text(Attribute::label(label));
    // Reading the text back must give the original label, so the escapes are proved by meaning as
    // well as by spelling.
    EXPECT_EQ(nlohmann::json::parse(text).at("value").get<std::string>(), label);
}

TEST(StoreRequest, FreshVersionFourIdentifiers) {
    const auto first = new_request_id();
    const auto second = new_request_id();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens. Index 14 is the version digit.
    // Index 19 carries the variant, whose top two bits are 1 and 0, which leaves only 8, 9, a or
    // b.
    ASSERT_EQ(first->size(), 36u);
    EXPECT_EQ((*first)[14], '4');
    EXPECT_NE(std::string("89ab").find((*first)[19]), std::string::npos);
}

TEST(StoreRequest, FramedBehindTheVersionWord) {
    const Bytes json = serialize_request(Request{"r", DestroyObjectParameters{42}});
    const Bytes framed = frame_extension_payload(json);
    ASSERT_EQ(framed.size(), json.size() + 4);
    // The prefix is the number 1 as four bytes with the lowest first. In big-endian order it would
    // read 0, 0, 0, 1.
    EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 4), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(Bytes(framed.begin() + 4, framed.end()), json);
    // The function takes the bare JSON and adds the prefix itself. Handing it a payload that is
    // already framed would put the four bytes there twice.
    auto request = create_tarsel_ext_request(json);
    ASSERT_TRUE(request);
    EXPECT_EQ(Bytes(request->payload().begin(), request->payload().end()), framed);
}

TEST(StoreRequest, TypesMapOntoProviderKindsByName) {
    using core::AttributeKind;
    const std::vector<AttributeType> types = {AttributeType::Label, AttributeType::Unknown, AttributeType::StartDate,
                                              AttributeType::CertificateCategory};
    // Each type gives one kind in the same place, and Unknown maps to Unknown instead of being
    // dropped, so the two lists can be matched by position.
    EXPECT_EQ(to_provider_attribute_kinds(types),
              (std::vector<AttributeKind>{AttributeKind::Label, AttributeKind::Unknown, AttributeKind::StartDate,
                                          AttributeKind::CertificateCategory}));
    EXPECT_TRUE(to_provider_attribute_kinds({}).empty());
    // Visits every type except the last, relying on the enum values running from 0 without gaps.
    // Writing i + 1 on the left avoids subtracting from an unsigned count.
    for (std::size_t i = 0; i + 1 < kAttributeTypeCount; ++i) {
        const auto type = static_cast<AttributeType>(i);
        // Ties the two enums together by name: renaming a type on one side only, or mapping it to
        // the wrong kind, fails here.
        EXPECT_EQ(core::name_of(to_provider_attribute_kinds(std::vector{type}).front()), name_of(type));
        EXPECT_EQ(attribute_type_from_name(name_of(type)), type);
    }
    // Names are matched with their exact case, and a name that does not match gives Unknown
    // instead of an error.
    EXPECT_EQ(attribute_type_from_name("label"), AttributeType::Unknown);
}

}  // namespace cert_store_records_test
}  // namespace velmora::codec::cert_store
