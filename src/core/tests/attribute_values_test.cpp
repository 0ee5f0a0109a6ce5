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

TEST(SecretAttributes, KeyMaterialRoundTripsWithoutBeingPrinted) {
    const Bytes key = {0xDE, 0xAD, 0xBE, 0xEF};
    const auto read = read_attribute_value(Attribute::of<T::Value>({}), key);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->debug(), "Value(4 bytes)");
    EXPECT_EQ(*read, Attribute::of<T::Value>(SecretBytes(key)));
    EXPECT_NE(*read, Attribute::of<T::Value>(SecretBytes(Bytes{0xDE, 0xAD, 0xBE, 0xEE})));
    const auto copy = *read;  // a deliberate clone
    EXPECT_EQ(copy, *read);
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
