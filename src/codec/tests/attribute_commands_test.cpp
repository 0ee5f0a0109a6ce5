/*
 * Checks the request builders and answer parsers for reading and setting HSM attributes, plus the
 * decoders for single values and attribute lists. Expected bytes are assembled by small helpers
 * that write big-endian words and type-length-value entries, so a wrong length or type number
 * shows up as a byte difference. Requests are opened again with view_payload and compared field by
 * field. Answers go the other way: a status and a payload are wrapped as an HSM response, in
 * secret memory for the get path, and handed to the parser. The tests are mostly tables in which
 * an absent expected value means that the row must fail with the given error kind.
 */
#include "codec/attribute_commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include "marshaling/requests/tests/payload_view.hpp"
#include "support/error_matchers.hpp"

namespace velmora::codec {
namespace attribute_commands_test {

using test_support::IsError;

using core::Attribute;
using T = core::AttributeTag;
using B = std::vector<std::uint8_t>;
using GK = GetAttributeResponseErrorKind;
using VK = AttributeValueErrorKind;
using marshaling::testing::be;
using marshaling::testing::view_payload;

// The same number appears below as 0xB7 inside a response header, where it gives
// HsmOperationFailed. As the outer status it gives DataBufferTooSmall, so the two places must not
// be mixed up.
constexpr std::uint32_t kResultSize = 183;  // the offered buffer was too small

// Copies by the string's size, so no terminator is added and an embedded zero byte is kept.
B str(const std::string& s) { return B(s.begin(), s.end()); }
// Big-endian whatever the host: 0x121 becomes 00 00 01 21.
B u32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}
// Joins the parts in the given order with nothing between them; empty parts add no bytes.
B cat(std::initializer_list<B> parts) {
    B out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The length is taken from the value, so an entry built here is consistent: entry(0x001, "1") is
// 00 00 00 01, 00 00 00 01, 31. Rows that need a wrong length write the words by hand instead.
B entry(std::uint32_t type, const B& value) { return cat({u32(type), u32(static_cast<std::uint32_t>(value.size())), value}); }
// Sets the status and the payload; the other header fields keep their defaults.
marshaling::HsmResponse answer(std::uint32_t status, B payload) {
    marshaling::HsmResponse r;
    r.header.status = status;
    r.payload = std::move(payload);
    return r;
}
// The same as the secret-answer path hands it over: the payload in secret memory.
marshaling::SecretHsmResponse secret_answer(std::uint32_t status, B payload) {
    return marshaling::to_secret_response(answer(status, std::move(payload)));
}
// Makes an ordinary copy of the secret bytes so that they can be compared and printed by the test
// macros. Test data only goes through here.
B revealed(const secret_alloc::SecretVec& v) { return B(v.as_slice().begin(), v.as_slice().end()); }
// A get-attribute answer: response header with `code`, the value length, the value.
B attr_payload(std::uint32_t code, std::uint32_t declared, const B& value) {
    // The code and three zero words make a 16-byte header, and the length word brings the fixed
    // part to 20 bytes. `declared` is separate from the value's real size so that rows can state a
    // length that does not match.
    return cat({u32(code), u32(0), u32(0), u32(0), u32(declared), value});
}

TEST(GetAttributeRequest, TypeNumberAndBuffer) {
    struct Row {
        Attribute a;
        std::uint32_t type;
        std::uint16_t buffer;
    };
    // The value inside each Attribute is a placeholder; what matters is the kind, which selects
    // the type number and the buffer size. A type number alone does not identify the kind:
    // MldsaAlgorithm and ModulusBits share 0x121 but ask for 5 and 11 bytes, and both quorum
    // values share 0x80000000.
    const std::vector<Row> rows = {
        {Attribute::of<T::MldsaAlgorithm>(core::MldsaAlgorithm::MlDsa44), 0x121, 5},
        {Attribute::of<T::ModulusBits>(0), 0x121, 11},
        {Attribute::of<T::ManageKeyQuorumValue>(0), 0x80000000, 5},
        {Attribute::of<T::UseKeyQuorumValue>(0), 0x80000000, 5},
        {Attribute::of<T::KeyType>(core::KeyType::Aes), 0x100, 11},
        {Attribute::of<T::EcPoint>({}), 0x181, 4096},
        {Attribute::of<T::Token>(false), 0x001, 1},
        {Attribute::of<T::Label>(""), 0x003, 128},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.a.debug());
        // The second argument has bits set in both 32-bit halves, so a builder that cut it to 32
        // bits would fail the check at offset 24.
        auto req = create_get_attribute_request(0x40000009, 0x0000000100000002ULL, r.a);
        ASSERT_TRUE(req.has_value()) << req.error().display();
        EXPECT_EQ(req->header().opcode, 0x13);
        const auto v = view_payload(B(req->payload().begin(), req->payload().end()));
        EXPECT_EQ(be(v.inputs[0], 32, 4), r.type);
        EXPECT_EQ(be(v.inputs[0], 24, 8), 0x0000000100000002ULL);
        // 0x40000009 was passed in and 9 is expected on the wire: the 0x40000000 bit is not sent.
        EXPECT_EQ(be(v.inputs[0], 12, 4), 9u);
        // The request offers two output buffers: 20 bytes, the size of the fixed part built by
        // attr_payload, and then the value buffer chosen for the attribute kind.
        EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{20, r.buffer}));
    }
    // These kinds are refused while the request is built, before there is anything to send.
    // SignRecover can still be set under number 0x109, and the wrap template has its own request
    // function, tested next.
    for (const auto& a : {Attribute::of<T::SignRecover>(false), Attribute::of<T::VerifyRecover>(false),
                          Attribute::of<T::WrapTemplate>({}), Attribute::of<T::Subject>({})}) {
        SCOPED_TRACE(a.debug());
        auto req = create_get_attribute_request(1, 1, a);
        EXPECT_THAT(req, IsError(GetAttributeRequestErrorKind::UnsupportedAttribute));
    }
    // The message names the attribute kind without its value.
    EXPECT_EQ(create_get_attribute_request(1, 1, Attribute::of<T::Subject>({})).error().display(),
              "Provider does not support Attribute: Subject");
}

TEST(GetAttributeRequest, SubTemplateTypeNumbers) {
    for (auto [kind, type] : {std::pair{SubTemplateKind::WrapTemplate, 0x40000211u},
                              std::pair{SubTemplateKind::UnwrapTemplate, 0x40000212u}}) {
        // Here the caller passes the buffer length, where the plain get request derives it from
        // the attribute. The literal 8192 below also pins the value of kSubTemplateBufferLength.
        auto req = create_get_sub_template_request(5, 7, kind, kSubTemplateBufferLength);
        ASSERT_TRUE(req.has_value());
        const auto v = view_payload(B(req->payload().begin(), req->payload().end()));
        EXPECT_EQ(be(v.inputs[0], 32, 4), type);
        EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{20, 8192}));
    }
}

TEST(GetAttributeResponse, Answers) {
    struct Row {
        const char* name;
        std::uint32_t status;
        B payload;
        // Being optional keeps an empty value, which is a success, apart from a failure.
        std::optional<B> value;  // nullopt: fails with `kind`
        GK kind = GK::FirmwareError;
        std::string text = {};
    };
    // The rows also fix the order of the checks. Status 183 with a 3-byte payload gives
    // DataBufferTooSmall and not HeaderMalformed, so the status is judged before the payload is
    // read. A declared length of 2 with three bytes present returns 31 0A and drops the trailing
    // EE, while a declared length of 5 with no bytes left is an error.
    const std::vector<Row> rows = {
        {"20 bytes, length 0: empty value", 0, attr_payload(0, 0, {}), B{}},
        {"value and trailing bytes", 0, attr_payload(0, 2, {0x31, 0x0A, 0xEE}), B{0x31, 0x0A}},
        {"length 5 with nothing after the record", 0, attr_payload(0, 5, {}), std::nullopt, GK::ResponseLengthMismatch,
         "Expected attribute data to be 5 bytes, but was 0 bytes."},
        {"19 bytes", 0, B(19, 0), std::nullopt, GK::HeaderMalformed,
         "Response header could not be parsed due to Response is 19 bytes, but expected at least 20 bytes."},
        {"response code 0xB7", 0, attr_payload(0xB7, 0, {}), std::nullopt, GK::HsmOperationFailed,
         "Response header has a non-zero response code of 183."},
        {"buffer too small, whatever the payload", kResultSize, B(3, 0), std::nullopt, GK::DataBufferTooSmall},
        {"failing status", 0x30000080, attr_payload(0, 0, {}), std::nullopt, GK::FirmwareError},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto v = process_get_attribute_response(secret_answer(r.status, r.payload));
        if (r.value) {
            ASSERT_TRUE(v.has_value()) << v.error().display();
            EXPECT_EQ(revealed(*v), *r.value);
        } else {
            ASSERT_FALSE(v.has_value());
            // Rows without a text check the error kind alone.
            EXPECT_THAT(v, r.text.empty() ? IsError(r.kind) : IsError(r.kind, r.text));
        }
    }
}

// A nested template that holds private components: the answer's value stays in secret
// memory, and each component is secret storage of its own with its leading zeros dropped.
TEST(GetAttributeResponse, SecretComponentsOfANestedTemplateStayInSecretStorage) {
    // One leading zero here and two in the prime, so dropping a fixed number of bytes would not
    // pass: 9 bytes become 8, and 8 become 6.
    const B exponent = {0x00, 0x9c, 0x4e, 0x11, 0xd7, 0x62, 0xa0, 0x3b, 0xf5};
    const B prime = {0x00, 0x00, 0xe3, 0x71, 0x08, 0xcc, 0x5d, 0x92};
    // The list starts with three words, of which the second is the entry count. The third is 0
    // here although 54 bytes follow the answer's fixed part, and the list must still parse, so a
    // size in that word is not required from an answer.
    const B list = cat({u32(0), u32(3), u32(0), entry(0x123, exponent), entry(0x124, prime), entry(0x001, str("1"))});
    auto value = process_get_attribute_response(
        secret_answer(0, attr_payload(0, static_cast<std::uint32_t>(list.size()), list)));
    ASSERT_TRUE(value.has_value()) << value.error().display();
    const secret_alloc::SecretVec& held = *value;
    // The value comes back unchanged, leading zeros included; they are dropped later, when the
    // list is parsed into attributes.
    EXPECT_EQ(revealed(held), list);
    auto parsed = parse_attribute_list(held.as_slice());
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    ASSERT_EQ(parsed->size(), 3u);
    // The pointer type is part of the check: this would not compile if the component were handed
    // out as a plain byte vector. A null pointer would mean that the entry was decoded as another
    // kind, hence the assertions before the bytes are read.
    const core::SecretBytes* private_exponent = (*parsed)[0]->get<T::PrivateExponent>();
    const core::SecretBytes* prime1 = (*parsed)[1]->get<T::Prime1>();
    ASSERT_NE(private_exponent, nullptr);
    ASSERT_NE(prime1, nullptr);
    // Skips the single leading zero of `exponent`; the prime below skips its two.
    EXPECT_EQ(B(private_exponent->bytes().begin(), private_exponent->bytes().end()), B(exponent.begin() + 1, exponent.end()));
    EXPECT_EQ(B(prime1->bytes().begin(), prime1->bytes().end()), B(prime.begin() + 2, prime.end()));
    EXPECT_EQ((*parsed)[2].value(), Attribute::of<T::Token>(true));
}

TEST(AttributeList, ShapeFailuresFailTheWholeList) {
    const B token = entry(0x001, str("1"));
    struct Row {
        const char* name;
        B value;
        AttributeListErrorKind kind;
        std::string text;
    };
    // Each row breaks the framing in one place, and the message gives the sizes. With two entries
    // declared and one present, 0 bytes remain where an 8-byte entry header is needed. A value
    // declared as 4 bytes with 1 left fails the same way. Type 0x181 is reported in decimal as
    // 385. Unlike a single get answer, a list may not have trailing bytes.
    const std::vector<Row> rows = {
        {"11 bytes", B(11, 0), AttributeListErrorKind::DataMalformed,
         "HSM response could not be interpreted due to Expected 12 bytes for Ark1AttributeList, but got 11 from the "
         "HSM"},
        {"two declared, one present", cat({u32(0), u32(2), u32(0), token}), AttributeListErrorKind::DataMalformed,
         "HSM response could not be interpreted due to Wanted to consume 8 bytes to get attribute header, but was "
         "only 0 bytes left."},
        {"value past the end", cat({u32(0), u32(1), u32(0), u32(1), u32(4), B{0x31}}),
         AttributeListErrorKind::DataMalformed,
         "HSM response could not be interpreted due to Wanted to consume 4 bytes to get attribute value, but were "
         "only 1 bytes left."},
        {"EC point is not read in lists", cat({u32(0), u32(1), u32(0), entry(0x181, {4})}),
         AttributeListErrorKind::UnexpectedHsmAttribute, "HSM response included an unknown attribute ID 385"},
        {"one byte after the last entry", cat({u32(0), u32(1), u32(0), token, B{0}}),
         AttributeListErrorKind::DataMalformed,
         "HSM response could not be interpreted due to After processing results, 1 bytes were not consumed."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto list = parse_attribute_list(r.value);
        ASSERT_FALSE(list.has_value());
        EXPECT_THAT(list, IsError(r.kind, r.text));
    }
}

TEST(AttributeList, ValueErrorsStayWithTheirEntry) {
    // The middle entry is well framed but key type 2 is not accepted. The entries on both sides of
    // it must still decode.
    const B list = cat({u32(0), u32(3), u32(0), entry(0x001, str("1\n")), entry(0x100, str("2")),
                        entry(0x003, str("key-1"))});
    auto parsed = parse_attribute_list(list);
    // There are two levels of result: the outer one reports the framing of the list, the inner
    // ones the value of their own entry. Callers have to check both.
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->size(), 3u);
    EXPECT_EQ((*parsed)[0].value(), Attribute::of<T::Token>(true));
    ASSERT_FALSE((*parsed)[1].has_value());
    EXPECT_THAT((*parsed)[1], IsError(VK::KeyType));
    EXPECT_EQ((*parsed)[2].value(), Attribute::of<T::Label>("key-1"));
}

// An entry of a list keeps the text form templates are written in: a flag's digit may be
// followed by a line feed or a NUL, where a flag read on its own is the digit alone.
TEST(AttributeList, FlagsInTheirTemplateForms) {
    // At most one byte may follow the digit, so 31 0A 00 is refused although 31 0A passes. Two
    // digits have the permitted length but still fail with DataWrongSize.
    const struct {
        const char* name;
        B value;
        std::optional<bool> flag;  // nullopt: the entry fails with DataWrongSize
    } rows[] = {
        {"digit alone", {0x31}, true},
        {"digit and line feed", {0x31, 0x0A}, true},
        {"digit and NUL", {0x30, 0x00}, false},
        {"two digits", {0x31, 0x31}, std::nullopt},
        {"digit, line feed and NUL", {0x31, 0x0A, 0x00}, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The count is 1 and the entry is correctly framed, so a bad flag can only show up as that
        // entry's own error.
        auto parsed = parse_attribute_list(cat({u32(0), u32(1), u32(0), entry(0x001, r.value)}));
        ASSERT_TRUE(parsed.has_value());
        ASSERT_EQ(parsed->size(), 1u);
        if (r.flag) {
            EXPECT_EQ((*parsed)[0].value(), Attribute::of<T::Token>(*r.flag));
        } else {
            EXPECT_THAT((*parsed)[0], IsError(VK::DataWrongSize));
        }
    }
}

TEST(AttributeValue, TextDecoding) {
    struct Row {
        const char* name;
        // Selects how the bytes are read; the value it carries is not used. The class rows pass
        // SecretKey, yet the text \"2\\n\" must yield PublicKey.
        Attribute kind;
        B value;
        std::optional<Attribute> expected;  // nullopt: fails with `error`
        VK error = VK::DataWrongSize;
        std::string text = {};
    };
    const auto cls = Attribute::of<T::ObjectClass>(core::ObjectClass::SecretKey);
    const auto kt = Attribute::of<T::KeyType>(core::KeyType::GenericSecret);
    const auto flag = Attribute::of<T::Token>(false);
    // Numbers arrive as decimal text, and a line feed or a leading plus sign is accepted. Twelve
    // digits fail on their length even though 000000000004 reads as 4. Known but unsupported ids
    // and invalid ids share one error kind, so only the message tells class 1 from class 7. Zeros
    // are dropped at opposite ends: an id 01 02 00 00 becomes 01 02, and a modulus 00 00 01
    // becomes 01. A number that parses but is out of range, such as quorum 300 or ML-DSA level 4,
    // is reported as InvalidString.
    const std::vector<Row> rows = {
        {"class 4", cls, str("4"), Attribute::of<T::ObjectClass>(core::ObjectClass::SecretKey)},
        {"class with a line feed", cls, str("2\n"), Attribute::of<T::ObjectClass>(core::ObjectClass::PublicKey)},
        {"class with a plus sign", cls, str("+3"), Attribute::of<T::ObjectClass>(core::ObjectClass::PrivateKey)},
        {"class 1 unsupported", cls, str("1"), std::nullopt, VK::ObjectClass,
         "The object id (1) supplied to the function is unsupported."},
        {"class 7 invalid", cls, str("7"), std::nullopt, VK::ObjectClass,
         "The object class id (7) supplied to the function is invalid."},
        {"empty class", cls, {}, std::nullopt, VK::DataWrongSize},
        {"twelve-digit class", cls, str("000000000004"), std::nullopt, VK::DataWrongSize},
        {"class not a number", cls, str("x"), std::nullopt, VK::InvalidString},
        {"key type 49", kt, str("49"), Attribute::of<T::KeyType>(core::KeyType::MlDsa)},
        {"key type 19 unsupported", kt, str("19"), std::nullopt, VK::KeyType,
         "The key type id (19) supplied to the function is unsupported."},
        {"key type 2 invalid", kt, str("2"), std::nullopt, VK::KeyType},
        // A flag read on its own is one digit, nothing after it.
        {"flag 1", flag, {0x31}, Attribute::of<T::Token>(true)},
        {"flag 0", flag, {0x30}, Attribute::of<T::Token>(false)},
        {"flag 1 and line feed", flag, {0x31, 0x0A}, std::nullopt, VK::DataWrongSize},
        {"flag 0 and NUL", flag, {0x30, 0x00}, std::nullopt, VK::DataWrongSize},
        {"flag 1 and NUL", flag, {0x31, 0x00}, std::nullopt, VK::DataWrongSize},
        {"empty flag", flag, {}, std::nullopt, VK::DataWrongSize},
        {"two digits", flag, {0x31, 0x31}, std::nullopt, VK::DataWrongSize},
        {"flag x", flag, {0x78}, std::nullopt, VK::InvalidBoolean, "The data provided by the HSM, 120, was not expected."},
        {"id without trailing zeros", Attribute::of<T::Id>({}), {1, 2, 0, 0}, Attribute::of<T::Id>(B{1, 2})},
        {"modulus without leading zeros", Attribute::of<T::Modulus>({}), {0, 0, 1},
         Attribute::of<T::Modulus>(core::BigEndianUnsignedBigInteger::from_vec({1}))},
        {"ML-DSA level 4", Attribute::of<T::MldsaAlgorithm>(core::MldsaAlgorithm::MlDsa44), str("4"), std::nullopt,
         VK::InvalidString, "The String provided could not be converted to this attribute due to Invalid security level "
                            "for MLDSA: 4"},
        {"size", Attribute::of<T::Size>(0), str("32\n"), Attribute::of<T::Size>(32)},
        {"quorum 300", Attribute::of<T::UseKeyQuorumValue>(0), str("300"), std::nullopt, VK::InvalidString},
        {"label not UTF-8", Attribute::of<T::Label>(""), {0xFF}, std::nullopt, VK::InvalidString},
        {"issuer", Attribute::of<T::Issuer>({}), {1}, std::nullopt, VK::UnsupportedAttribute},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto a = decode_attribute_value(r.kind, r.value);
        if (r.expected) {
            ASSERT_TRUE(a.has_value()) << a.error().display();
            // Compares the whole attribute, so the kind has to match as well as the value.
            EXPECT_EQ(*a, *r.expected);
        } else {
            ASSERT_FALSE(a.has_value());
            EXPECT_THAT(a, r.text.empty() ? IsError(r.error) : IsError(r.error, r.text));
        }
    }
}

TEST(SetAttributeRequest, ValuesSent) {
    struct Row {
        const char* name;
        Attribute a;
        std::uint32_t type;
        B value;
    };
    // The set request uses its own value forms, which differ from those in templates. A key type
    // or class is a 4-byte number and a size an 8-byte one, with a zero byte after it; a flag is
    // its digit and a zero byte; a label has no terminator. The wrap template has no extra zero
    // byte: its third word, 0x16, is 22, the 12-byte list header plus one 10-byte entry. The flag
    // nested in it keeps the template form with a line feed.
    const std::vector<Row> rows = {
        {"token true", Attribute::of<T::Token>(true), 0x001, {0x31, 0x00}},
        {"key type RSA", Attribute::of<T::KeyType>(core::KeyType::Rsa), 0x100, {0, 0, 0, 0, 0}},
        {"class private key", Attribute::of<T::ObjectClass>(core::ObjectClass::PrivateKey), 0x000, {0, 0, 0, 3, 0}},
        {"size", Attribute::of<T::Size>(16), 0x161, {0, 0, 0, 0, 0, 0, 0, 16, 0}},
        {"label without terminator", Attribute::of<T::Label>("ab"), 0x003, str("ab")},
        {"id and a zero byte", Attribute::of<T::Id>(B{7}), 0x102, {7, 0}},
        {"sign recover has a number here", Attribute::of<T::SignRecover>(false), 0x109, {0x30, 0}},
        {"wrap template", Attribute::of<T::WrapTemplate>({Attribute::of<T::Token>(true)}), 0x40000211,
         cat({{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x16}, entry(1, str("1\n"))})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto req = create_set_attribute_request(0x40000005, 9, r.a);
        ASSERT_TRUE(req.has_value()) << req.error().display();
        EXPECT_EQ(req->header().opcode, 0x15);
        const auto v = view_payload(B(req->payload().begin(), req->payload().end()));
        EXPECT_EQ(be(v.inputs[1], 0, 4), r.type);
        // The length includes the appended zero byte: 2 for the token flag, 9 for the size.
        EXPECT_EQ(be(v.inputs[1], 4, 4), r.value.size());
        // An assertion and not an expectation, because the next line reads the third input.
        ASSERT_EQ(v.inputs.size(), 3u);
        EXPECT_EQ(v.inputs[2], r.value);
    }
}

TEST(SetAttributeRequest, Refusals) {
    using K = SetAttributeRequestErrorKind;
    struct Row {
        const char* name;
        Attribute a;
        K kind;
        std::string text = {};
    };
    // Strings with a zero byte need the explicit length 3; built from the literal alone, the
    // string would end at \"a\". The 9000-byte value is not caught by the attribute checks that
    // give AttributeValueTooLarge, so its refusal arrives as InternalError.
    const std::vector<Row> rows = {
        {"128-byte label", Attribute::of<T::Label>(std::string(128, 'a')), K::AttributeValueTooLarge},
        {"label with a zero byte", Attribute::of<T::Label>(std::string("a\0b", 3)), K::NullInLabel},
        {"certificate class", Attribute::of<T::ObjectClass>(core::ObjectClass::Certificate), K::UnsupportedObjectClass,
         "Unsupported Object Class Certificate"},
        {"quorum value", Attribute::of<T::ManageKeyQuorumValue>(2), K::UnsupportedAttribute},
        {"ML-DSA parameter set", Attribute::of<T::MldsaAlgorithm>(core::MldsaAlgorithm::MlDsa44),
         K::UnsupportedAttribute},
        {"9000-byte value reaches the builder", Attribute::of<T::Value>(core::SecretBytes(B(9000, 1))), K::InternalError},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto req = create_set_attribute_request(5, 9, r.a);
        ASSERT_FALSE(req.has_value());
        EXPECT_THAT(req, r.text.empty() ? IsError(r.kind) : IsError(r.kind, r.text));
    }
    // 127 bytes is the longest label accepted, one less than the first row above.
    EXPECT_TRUE(create_set_attribute_request(5, 9, Attribute::of<T::Label>(std::string(127, 'a'))).has_value());
    auto too_large = create_set_attribute_request(5, 9, Attribute::of<T::Label>(std::string(128, 'a')));
    EXPECT_NE(too_large.error().display().find("with length 128"), std::string::npos);
}

TEST(SetAttributeResponse, NamedStatus) {
    // Success needs a zero status and a 16-byte response header whose first word is also zero. One
    // byte less is a processing error, and code 153 in the header fails although the status is 0.
    EXPECT_TRUE(process_set_attribute_response(answer(0, B(16, 0))).has_value());
    EXPECT_THAT(process_set_attribute_response(answer(0, B(15, 0))),
                IsError(core::FirmwareErrorKind::HsmResponseProcessing));
    EXPECT_FALSE(process_set_attribute_response(answer(0, cat({u32(153), B(12, 0)}))).has_value());
}

}  // namespace attribute_commands_test
}  // namespace velmora::codec
