#include "core/attribute_values.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace velmora::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using T = AttributeTag;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string outcome(const std::expected<Attribute, AttributeValueError>& r) {
    return r ? r->debug() : "error: " + r.error().display();
}

TEST(ReadAttributeValue, RulesPerAttribute) {
    const auto key_type = Attribute::of<T::KeyType>(KeyType::Aes);
    const auto cls = Attribute::of<T::ObjectClass>(ObjectClass::SecretKey);
    const auto token = Attribute::of<T::Token>(false);
    const struct {
        Attribute asked;
        Bytes value;
        std::string expected;
    } cases[] = {
        {key_type, text("0"), "KeyType(Rsa)"},
        {key_type, text("31\n"), "KeyType(Aes)"},
        {key_type, text("48"), "error: The key type id (48) supplied to the function is unsupported."},
        {key_type, text("2"), "error: The key type id (2) supplied to the function is invalid."},
        {key_type, text("51"), "error: The key type id (51) supplied to the function is invalid."},
        {key_type, text(""), "error: The data provided for this attribute is not valid due to it's length"},
        {key_type, text("123456789012"), "error: The data provided for this attribute is not valid due to it's length"},
        {key_type, text("4x"), "error: The String provided could not be converted to this attribute due to invalid digit found in string"},
        {key_type, text("99999999999"), "error: The String provided could not be converted to this attribute due to number too large to fit in target type"},
        {cls, text("4"), "ObjectClass(SecretKey)"},
        {cls, text("1"), "error: The object id (1) supplied to the function is unsupported."},
        {cls, text("9"), "error: The object class id (9) supplied to the function is invalid."},
        {token, Bytes{0x31}, "Token(true)"},
        {token, Bytes{0x30}, "Token(false)"},
        {token, Bytes{0x32}, "error: The data provided by the HSM, 50, was not expected."},
        {token, Bytes{0x31, 0x30}, "error: The data provided for this attribute is not valid due to it's length"},
        {Attribute::of<T::Id>({}), Bytes{0x41, 0x42, 0, 0}, "Id([65, 66])"},
        {Attribute::of<T::Id>({}), Bytes{0, 0}, "Id([])"},
        {Attribute::of<T::Label>(""), Bytes{0xC3, 0x28}, "error: The String provided could not be converted to this attribute due to invalid utf-8 sequence from index 0"},
        {Attribute::of<T::MldsaAlgorithm>(MldsaAlgorithm::MlDsa44), text("3"), "MldsaAlgorithm(MlDsa65)"},
        {Attribute::of<T::MldsaAlgorithm>(MldsaAlgorithm::MlDsa44), text("4"), "error: The String provided could not be converted to this attribute due to 4"},
        {Attribute::of<T::Modulus>({}), Bytes{0, 1, 0}, "Modulus(BigEndianUnsignedBigInteger([1, 0]))"},
        {Attribute::of<T::SignRecover>(true), text("1"), "error: Provider does not support attribute SignRecover(true)"},
        {Attribute::of<T::Value>({}), Bytes{1, 2, 3}, "Value(3 bytes)"},
        {Attribute::of<T::PrivateExponent>({}), Bytes{0, 5, 6}, "PrivateExponent(2 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(read_attribute_value(c.asked, c.value)), c.expected);
}

Bytes rec(std::uint32_t code, const Bytes& value) {
    Bytes out = {static_cast<std::uint8_t>(code >> 24), static_cast<std::uint8_t>(code >> 16),
                 static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code), 0, 0, 0,
                 static_cast<std::uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

TEST(WriteAttributeRecord, PlainListCodings) {
    const struct {
        Attribute attribute;
        std::string expected;  // hex of the record, or the error text
    } cases[] = {
        {Attribute::of<T::MldsaAlgorithm>(MldsaAlgorithm::MlDsa65), fmt::format("{}", fmt::join(rec(0x121, text("3\n")), ","))},
        {Attribute::of<T::ObjectClass>(ObjectClass::SecretKey), fmt::format("{}", fmt::join(rec(0x0, text("4\n")), ","))},
        {Attribute::of<T::KeyType>(KeyType::Aes), fmt::format("{}", fmt::join(rec(0x100, text("31\n")), ","))},
        {Attribute::of<T::Token>(true), fmt::format("{}", fmt::join(rec(0x1, text("1\n")), ","))},
        {Attribute::of<T::Label>("k1"), fmt::format("{}", fmt::join(rec(0x3, text("k1")), ","))},
        {Attribute::of<T::Label>(std::string("a\0b", 3)), "Invalid label: label contains null bytes"},
        {Attribute::of<T::SignRecover>(true), "Attribute SignRecover(true) is not supported in SetAttribute of ARK1"},
        {Attribute::of<T::WrapTemplate>({}), "Attribute WrapTemplate([]) is not supported in SetAttribute of ARK1"},
        {Attribute::of<T::ObjectClass>(ObjectClass::Certificate), "Unsupported Object Class Certificate"},
    };
    for (const auto& c : cases) {
        const auto r = write_attribute_record(c.attribute);
        EXPECT_EQ(r ? fmt::format("{}", fmt::join(*r, ",")) : r.error().display(), c.expected) << c.attribute.debug();
    }
}

TEST(WriteTemplateRecord, RewrittenAttributes) {
    const Bytes p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    const struct {
        Attribute attribute;
        std::string expected;
    } cases[] = {
        {Attribute::of<T::MldsaAlgorithm>(MldsaAlgorithm::MlDsa65), fmt::format("{}", fmt::join(rec(0x121, text("3\n")), ","))},
        {Attribute::of<T::EcParams>(p256), fmt::format("{}", fmt::join(rec(0x121, text("415\n")), ","))},
        {Attribute::of<T::EcParams>({0x06, 0x01, 0x00}), "Invalid Attribute Value: EcParams([6, 1, 0])"},
        {Attribute::of<T::EcPoint>({0, 0, 4, 9}), fmt::format("{}", fmt::join(rec(0x120, Bytes{4, 9}), ","))},
        {Attribute::of<T::PublicExponent>(BigEndianUnsignedBigInteger::from_u32(65537)),
         fmt::format("{}", fmt::join(rec(0x122, text("65537\n")), ","))},
        {Attribute::of<T::PublicExponent>(BigEndianUnsignedBigInteger(Bytes{1, 0, 0, 0, 1})),
         "Invalid Attribute Value: PublicExponent(BigEndianUnsignedBigInteger([1, 0, 0, 0, 1]))"},
        {Attribute::of<T::ManageKeyQuorumValue>(2),
         fmt::format("{}", fmt::join(rec(0x80000000, Bytes{'m', '_', 'v', 'a', 'l', 'u', 'e', ':', 0, 0, 0, 2}), ","))},
        {Attribute::of<T::UseKeyQuorumValue>(3),
         fmt::format("{}", fmt::join(rec(0x80000000, Bytes{'m', '_', 'v', 'a', 'l', 'u', 'e', '2', ':', 3}), ","))},
        {Attribute::of<T::VerifyRecover>(true), "Provider does not support Attribute: VerifyRecover(true)"},
    };
    for (const auto& c : cases) {
        const auto r = write_template_record(c.attribute);
        EXPECT_EQ(r ? fmt::format("{}", fmt::join(*r, ",")) : r.error().display(), c.expected) << c.attribute.debug();
    }
}

TEST(SecretAttributes, KeyMaterialRoundTripsWithoutBeingPrinted) {
    const Bytes key = {0xDE, 0xAD, 0xBE, 0xEF};
    const auto read = read_attribute_value(Attribute::of<T::Value>({}), key);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->debug(), "Value(4 bytes)");
    EXPECT_EQ(*read, Attribute::of<T::Value>(SecretBytes(key)));
    EXPECT_NE(*read, Attribute::of<T::Value>(SecretBytes(Bytes{0xDE, 0xAD, 0xBE, 0xEE})));
    const auto copy = *read;  // a deliberate clone
    EXPECT_EQ(copy, *read);
    const auto rec = write_attribute_record(*read);
    ASSERT_TRUE(rec);
    EXPECT_EQ(Bytes(rec->end() - 4, rec->end()), key);
}

TEST(AttributeTables, CodesAndReadSizes) {
    EXPECT_EQ(attribute_hsm_code(T::ModulusBits), attribute_hsm_code(T::MldsaAlgorithm));
    EXPECT_FALSE(attribute_hsm_code(T::SignRecover));
    EXPECT_EQ(attribute_read_size(T::Value), 800u);
    EXPECT_FALSE(attribute_read_size(T::WrapTemplate));
    EXPECT_EQ(curve_nid_of(Bytes{0x06, 0x03, 0x2B, 0x65, 0x70}), 1087u);
}

}  // namespace
}  // namespace velmora::core
