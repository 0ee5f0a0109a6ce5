/*
 * Pins the exact bytes that attributes take in HSM templates, along with the number tables and the
 * DER form of EC points. The encoders are tested in layers: a single entry, a key template with
 * its access and share-user entries, and then sub-templates nested inside a key template. The same
 * attribute can have different bytes in different layers, so an expected value cannot be carried
 * over from one table to another. Encoded results are copied out of secret memory before they are
 * compared.
 */
#include "codec/attribute_encoding.hpp"

#include <gtest/gtest.h>

#include <string>

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "support/error_matchers.hpp"

namespace velmora::codec {
namespace attribute_encoding_test {

using test_support::IsError;

using core::Attribute;
using T = core::AttributeTag;
using B = std::vector<std::uint8_t>;

// Copies the encoder's secret buffer into a plain vector that EXPECT_EQ can compare.
B plain(const secret_alloc::SecretVec& v) { return B(v.as_slice().begin(), v.as_slice().end()); }

B str(const std::string& s) { return B(s.begin(), s.end()); }
// Joins the parts without separators, in the order in which the template must hold them.
B cat(std::initializer_list<B> parts) {
    B out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Writes type and length as big-endian words before the value, so entry(0x100, {33, 31, 0A}) is 00
// 00 01 00, 00 00 00 03, 33 31 0A. Some rows spell out all their bytes instead, which keeps them
// independent of this helper.
B entry(std::uint32_t type, const B& value) {
    B out = {static_cast<std::uint8_t>(type >> 24), static_cast<std::uint8_t>(type >> 16),
             static_cast<std::uint8_t>(type >> 8),  static_cast<std::uint8_t>(type),
             static_cast<std::uint8_t>(value.size() >> 24), static_cast<std::uint8_t>(value.size() >> 16),
             static_cast<std::uint8_t>(value.size() >> 8),  static_cast<std::uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}
core::BigEndianUnsignedBigInteger big(const B& b) { return core::BigEndianUnsignedBigInteger::from_vec(b); }

const B kPrime256v1 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// The access entry of a key without share users: type 0x171, length 2, text \"1\\n\". The number
// is the count of share users plus one, so two users give 3 and 254 give 255.
const B kAccess1 = {0x00, 0x00, 0x01, 0x71, 0x00, 0x00, 0x00, 0x02, 0x31, 0x0A};

TEST(TemplateAttribute, EntryBytes) {
    struct Row {
        const char* name;
        Attribute a;
        B bytes;
    };
    // Numbers are written as decimal text with a line feed, while a label ends in a zero byte that
    // counts towards its length, making \"k\" 2 bytes long. Byte values get no terminator. An EC
    // point keeps its type 0x181 and its leading zeros in this function; encode_key_template
    // changes both.
    const std::vector<Row> rows = {
        {"object class public key", Attribute::of<T::ObjectClass>(core::ObjectClass::PublicKey),
         {0, 0, 0, 0, 0, 0, 0, 2, 0x32, 0x0A}},
        {"key type RSA", Attribute::of<T::KeyType>(core::KeyType::Rsa), {0, 0, 1, 0, 0, 0, 0, 2, 0x30, 0x0A}},
        {"key type AES", Attribute::of<T::KeyType>(core::KeyType::Aes), entry(0x100, {0x33, 0x31, 0x0A})},
        // Flags are decimal text and one line feed in templates.
        {"token true", Attribute::of<T::Token>(true), {0, 0, 0, 1, 0, 0, 0, 2, 0x31, 0x0A}},
        {"size 32", Attribute::of<T::Size>(32), {0, 0, 1, 0x61, 0, 0, 0, 3, 0x33, 0x32, 0x0A}},
        {"label k", Attribute::of<T::Label>("k"), {0, 0, 0, 3, 0, 0, 0, 2, 0x6B, 0x00}},
        {"modulus bits", Attribute::of<T::ModulusBits>(2048), entry(0x121, str("2048\n"))},
        {"ML-DSA parameter set", Attribute::of<T::MldsaAlgorithm>(core::MldsaAlgorithm::MlDsa65),
         entry(0x121, str("3\n"))},
        {"EC point keeps its bytes", Attribute::of<T::EcPoint>(B{0, 0, 4, 0xAB}), entry(0x181, {0, 0, 4, 0xAB})},
        {"quorum value as number text", Attribute::of<T::ManageKeyQuorumValue>(2), entry(0x80000000, str("2\n"))},
        {"modulus bytes", Attribute::of<T::Modulus>(big({0xC1, 0x02})), entry(0x120, {0xC1, 0x02})},
        {"key value keeps its bytes", Attribute::of<T::Value>(core::SecretBytes(B{0x5A, 0, 0xA5})),
         entry(0x011, {0x5A, 0, 0xA5})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto e = encode_template_attribute(r.a);
        ASSERT_TRUE(e.has_value()) << e.error().display();
        EXPECT_EQ(plain(*e), r.bytes);
    }
}

TEST(TemplateAttribute, Refusals) {
    struct Row {
        const char* name;
        Attribute a;
        AttributeConversionErrorKind kind;
    };
    // SignRecover is refused here although the number table maps 0x109 to it. A wrap template has
    // to go through encode_sub_templates, because it is a nested list and not a plain value. The
    // explicit length 3 keeps the zero byte inside the label.
    const std::vector<Row> rows = {
        {"certificate class", Attribute::of<T::ObjectClass>(core::ObjectClass::Certificate),
         AttributeConversionErrorKind::InvalidAttributeValue},
        {"subject", Attribute::of<T::Subject>(B{1}), AttributeConversionErrorKind::UnsupportedAttribute},
        {"sign recover", Attribute::of<T::SignRecover>(true), AttributeConversionErrorKind::UnsupportedAttribute},
        {"verify recover", Attribute::of<T::VerifyRecover>(true), AttributeConversionErrorKind::UnsupportedAttribute},
        {"wrap template as a plain entry", Attribute::of<T::WrapTemplate>({}),
         AttributeConversionErrorKind::UnsupportedAttribute},
        {"label with a zero byte", Attribute::of<T::Label>(std::string("a\0b", 3)),
         AttributeConversionErrorKind::ConversionToBufferFailed},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto e = encode_template_attribute(r.a);
        EXPECT_THAT(e, IsError(r.kind));
    }
}

struct KeyTemplateRow {
    const char* name;
    std::vector<Attribute> attrs;
    // No list and an empty list are different: without a list there is no share-user entry, while
    // an empty one still writes an entry with count 0.
    ShareUsers users;
    B bytes;
};

TEST(KeyTemplate, Bytes) {
    // The order is attributes, access entry, share users. Three kinds of entry share type
    // 0x80000000 and are told apart by the name that opens the value. The lengths cover that name:
    // two users take 6 + 2 + 4 = 12 bytes, m_value takes 8 + 4 = 12, and m_value2 takes 9 + 1 =
    // 10, since its number is a single byte. An EC point goes out as Modulus, type 0x120, without
    // its leading zeros. The exponent bytes 01 00 01 become the text 65537, and an empty exponent
    // becomes 0.
    const std::vector<KeyTemplateRow> rows = {
        {"nothing is the access entry alone", {}, std::nullopt, kAccess1},
        {"two share users", {}, std::vector<std::uint16_t>{1, 0x0203},
         cat({entry(0x171, {0x33, 0x0A}), {0x80, 0, 0, 0, 0, 0, 0, 0x0C}, str("users:"), {0, 0, 0, 1, 2, 3}})},
        {"an empty share-user list", {}, std::vector<std::uint16_t>{},
         cat({kAccess1, {0x80, 0, 0, 0, 0, 0, 0, 8}, str("users:"), {0, 0}})},
        {"254 share users", {}, std::vector<std::uint16_t>(254, 0),
         cat({entry(0x171, str("255\n")), entry(0x80000000, cat({str("users:"), B(2 + 508, 0)}))})},
        {"EcParams becomes the curve number", {Attribute::of<T::EcParams>(kPrime256v1)}, std::nullopt,
         cat({{0, 0, 1, 0x21, 0, 0, 0, 4, 0x34, 0x31, 0x35, 0x0A}, kAccess1})},
        {"public exponent as number text", {Attribute::of<T::PublicExponent>(big({1, 0, 1}))}, std::nullopt,
         cat({entry(0x122, str("65537\n")), kAccess1})},
        {"empty public exponent", {Attribute::of<T::PublicExponent>(big({}))}, std::nullopt,
         cat({entry(0x122, str("0\n")), kAccess1})},
        {"EC point without leading zeros as Modulus", {Attribute::of<T::EcPoint>(B{0, 0, 4, 0xAB})}, std::nullopt,
         cat({entry(0x120, {4, 0xAB}), kAccess1})},
        {"management quorum", {Attribute::of<T::ManageKeyQuorumValue>(2)}, std::nullopt,
         cat({{0x80, 0, 0, 0, 0, 0, 0, 0x0C}, str("m_value:"), {0, 0, 0, 2}, kAccess1})},
        {"usage quorum", {Attribute::of<T::UseKeyQuorumValue>(2)}, std::nullopt,
         cat({{0x80, 0, 0, 0, 0, 0, 0, 0x0A}, str("m_value2:"), {2}, kAccess1})},
        {"ML-DSA parameter set as ModulusBits", {Attribute::of<T::MldsaAlgorithm>(core::MldsaAlgorithm::MlDsa87)},
         std::nullopt, cat({entry(0x121, str("5\n")), kAccess1})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto t = encode_key_template(r.attrs, r.users);
        ASSERT_TRUE(t.has_value()) << t.error().display();
        EXPECT_EQ(plain(*t), r.bytes);
    }
}

TEST(KeyTemplate, Refusals) {
    using MK = marshaling::MarshalingErrorKind;
    struct Row {
        const char* name;
        std::vector<Attribute> attrs;
        ShareUsers users;
        MK kind;
        std::string text;
    };
    // 254 share users is the most that is accepted, which puts 255 in the access entry; one more
    // is refused. The exponent has to fit in 32 bits, and five bytes are too many. Errors from
    // single attributes are wrapped in a message that names the attribute.
    const std::vector<Row> rows = {
        {"255 share users", {}, std::vector<std::uint16_t>(255, 1), MK::InvalidShareUserValue, ""},
        {"unknown curve", {Attribute::of<T::EcParams>(B{6, 1, 1})}, std::nullopt, MK::InvalidAttribute,
         "Invalid attribute for Ark1. Attribute: EcParams, Error: Ec parameter attribute conversion to NID failed."},
        {"label with a zero byte", {Attribute::of<T::Label>(std::string("a\0b", 3))}, std::nullopt,
         MK::InvalidAttribute,
         "Invalid attribute for Ark1. Attribute: Label, Error: UX000: Failed to create Attribute request."},
        {"five-byte exponent", {Attribute::of<T::PublicExponent>(big({1, 0, 0, 0, 1}))}, std::nullopt,
         MK::InvalidAttribute,
         "Invalid attribute for Ark1. Attribute: PublicExponent, Error: Invalid number of bytes for u32. Expected 0 to "
         "4 bytes. Found 5"},
        {"wrap template in the list", {Attribute::of<T::WrapTemplate>({})}, std::nullopt, MK::InvalidAttribute, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto t = encode_key_template(r.attrs, r.users);
        ASSERT_FALSE(t.has_value());
        // An empty text in the row means that only the error kind is checked.
        EXPECT_THAT(t, r.text.empty() ? IsError(r.kind) : IsError(r.kind, r.text));
    }
}

TEST(SubTemplates, NestedValuesAndEntries) {
    const B token = {0, 0, 0, 1, 0, 0, 0, 2, 0x31, 0x0A};
    auto value = encode_sub_template_attributes({Attribute::of<T::Token>(true)});
    ASSERT_TRUE(value.has_value());
    // The 12-byte header holds zero, the entry count 1 and the total size: 0x16 is 22, the header
    // itself plus the 10-byte token entry.
    EXPECT_EQ(plain(*value), cat({{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x16}, token}));

    SubTemplateMap map;
    map[SubTemplateKind::WrapTemplate] = {Attribute::of<T::Token>(true)};
    auto entries = encode_sub_templates(map);
    ASSERT_TRUE(entries.has_value());
    // As an entry, the nested list gets type 0x40000211 and its full size, 22, as the length. Only
    // these 8 bytes are compared, since the list itself was checked above.
    EXPECT_EQ(B(entries->as_slice().begin(), entries->as_slice().begin() + 8), (B{0x40, 0, 2, 0x11, 0, 0, 0, 0x16}));

    // Nested templates nest one level only.
    auto nested = encode_sub_template_attributes({Attribute::of<T::UnwrapTemplate>({})});
    EXPECT_THAT(nested, IsError(SubTemplateErrorKind::AttributeConversion));
}

TEST(SubTemplates, KeyTemplateWithSubTemplatesCountsAndOrder) {
    SubTemplateMap map;
    map[SubTemplateKind::UnwrapTemplate] = {Attribute::of<T::Token>(false)};
    map[SubTemplateKind::WrapTemplate] = {Attribute::of<T::Token>(true)};
    auto t = encode_key_template_with_sub_templates({Attribute::of<T::KeyType>(core::KeyType::Aes)}, map,
                                                    std::vector<std::uint16_t>{7});
    ASSERT_TRUE(t.has_value());
    // One attribute, two sub-templates and the access entry make 4. Counting the share-user entry
    // as well would give 5.
    EXPECT_EQ(t->attribute_count, 4u) << "attributes + sub-templates + access; the share-user entry is not counted";
    const B kt = entry(0x100, str("31\n"));
    // One share user plus one gives 2.
    const B access = entry(0x171, str("2\n"));
    const B users = entry(0x80000000, cat({str("users:"), {0, 0, 0, 7}}));
    const B unwrap = entry(0x40000212, cat({{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x16}, entry(1, str("0\n"))}));
    const B wrap = entry(0x40000211, cat({{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x16}, entry(1, str("1\n"))}));
    // The sub-templates come after the share-user entry, with UnwrapTemplate before WrapTemplate.
    EXPECT_EQ(plain(t->bytes), cat({kt, access, users, unwrap, wrap}));

    // The error has to say which sub-template failed and why. Here the message shows the attribute
    // with its value, Subject([1]).
    SubTemplateMap bad;
    bad[SubTemplateKind::WrapTemplate] = {Attribute::of<T::Subject>(B{1})};
    auto failed = encode_key_template_with_sub_templates({}, bad, std::nullopt);
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed, IsError(TemplateBufferErrorKind::SubTemplateToBuffer,
                                "Invalid sub template WrapTemplate for Ark1. Error: Provider does not support Attribute: Subject([1])"));
}

TEST(NumberTables, AnswerNumbersAndIds) {
    // Reading a number back is not the exact reverse of writing it. 0x121 is read as ModulusBits
    // although ML-DSA parameter sets are written under it too, and the management quorum is
    // recognised by 0xF000000D, not by the 0x80000000 used in templates.
    EXPECT_EQ(attribute_kind_from_type_number(0x121)->tag(), T::ModulusBits);
    EXPECT_EQ(attribute_kind_from_type_number(0x109)->tag(), T::SignRecover);
    EXPECT_EQ(attribute_kind_from_type_number(0xF000000D)->tag(), T::ManageKeyQuorumValue);
    EXPECT_EQ(attribute_kind_from_type_number(0x000)->tag(), T::ObjectClass);
    // The kind returned for a number carries a fixed placeholder value, GenericSecret for key
    // types, and this comparison pins it.
    EXPECT_EQ(*attribute_kind_from_type_number(0x100), Attribute::of<T::KeyType>(core::KeyType::GenericSecret));
    // 0x181, 0x11 and 0x40000211 are valid when written, yet they have no kind here.
    for (std::uint32_t n : {0x181u, 0x11u, 0x80000000u, 0x40000211u, 0x999u}) {
        EXPECT_FALSE(attribute_kind_from_type_number(n).has_value()) << n;
    }
    // An attribute without a type number yields the default-constructed result, not an error.
    EXPECT_EQ(attribute_type_number(T::SignRecover), AttributeTypeNumber{});
    EXPECT_EQ(attribute_type_number(T::WrapTemplate), (AttributeTypeNumber{true, 0x40000211}));
    for (std::uint32_t id : {2u, 51u, 0xFFFFFFFFu}) EXPECT_FALSE(key_type_id_from_u32(id).has_value()) << id;
    // Unsupported and invalid ids are separate errors: 1 is recognised but not handled, 7 is not a
    // key type at all.
    EXPECT_THAT(key_type_from_id(1), IsError(core::KeyTypeIdErrorKind::UnsupportedKeyTypeId));
    EXPECT_THAT(key_type_from_id(7), IsError(core::KeyTypeIdErrorKind::InvalidKeyTypeId));
    EXPECT_EQ(object_class_from_id(1).error().display(), "The object id (1) supplied to the function is unsupported.");
    EXPECT_THAT(object_class_from_id(5), IsError(core::ObjectClassIdErrorKind::InvalidObjectClassId));
}

TEST(EcPoint, DerEncoding) {
    // A real P-256 point: the generator.
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    // An uncompressed P-256 point is a marker byte and two 32-byte coordinates, 65 bytes in all.
    B raw(65);
    ASSERT_EQ(EC_POINT_point2oct(g, EC_GROUP_get0_generator(g), POINT_CONVERSION_UNCOMPRESSED, raw.data(), raw.size(),
                                 nullptr),
              65u);
    // The generator belongs to the group, so freeing the group releases both; `raw` already holds
    // its own copy of the bytes.
    EC_GROUP_free(g);
    auto der = der_encode_ec_point(CurveId::Prime256v1, raw);
    ASSERT_TRUE(der.has_value()) << der.error()->display();
    // DER wraps the point as an OCTET STRING: tag 04, length 0x41, which is 65, then the point
    // unchanged.
    EXPECT_EQ(*der, cat({{0x04, 0x41}, raw}));
    EXPECT_EQ(is_der_encoded_point(CurveId::Prime256v1, *der), true);
    // The raw point also begins with 04, its marker for the uncompressed form, so the first byte
    // alone cannot decide whether a point is already wrapped.
    EXPECT_EQ(is_der_encoded_point(CurveId::Prime256v1, raw), false);

    // None of these is a point on the curve: one is empty, two begin like compressed points but
    // are far shorter than the 33 bytes P-256 needs, and the last starts with neither marker.
    for (const B& bad : {B{}, B{0x02, 1, 2}, B{0x03, 1}, B{0x30, 0}}) {
        EXPECT_FALSE(der_encode_ec_point(CurveId::Prime256v1, bad).has_value());
    }
}

}  // namespace attribute_encoding_test
}  // namespace velmora::codec
