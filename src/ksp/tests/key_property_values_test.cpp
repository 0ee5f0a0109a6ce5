/*
 * Tests how key properties are read from and written to lists of key attributes. Reading takes a
 * private list, a public list and an optional recorded name, and returns the property as raw
 * bytes, whether the lists are templates of a key still being created or attributes of a generated
 * one. Writing changes the templates in place, and a refused value must leave them as they were.
 * The helpers build such lists and the expected bytes, so each case can be read as a property
 * name, a key and a result. The flag checks stand apart and need no key.
 */
#include "ksp/key_property_values.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "encoding/ec_curve.hpp"
#include "support/error_matchers.hpp"

namespace velmora::ksp {
namespace key_property_values_test {

using core::Attribute;
using core::AttributeTag;
using core::KeyType;
using encoding::CurveId;
using test_support::IsError;
using Bytes = std::vector<std::uint8_t>;
using GK = GetKeyPropertyErrorKind;
using SK = SetKeyPropertyErrorKind;

// Encodes the number with its low byte first, the layout of a DWORD in a Windows property buffer:
// 3072 (0x0C00) becomes 00 0C 00 00.
Bytes u32(std::uint32_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)}; }

// Encodes text as UTF-16 with the low byte first and a closing two-byte zero, which is part of the
// property value. For u"k1" the result is 6B 00 31 00 00 00, six bytes for two characters.
Bytes wide(std::u16string_view s) {
    Bytes out;
    for (char16_t c : s) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Copies the encoded curve identifier into a vector, the form in which the tests here give the
// EcParams attribute its value.
Bytes oid(CurveId c) {
    const auto der = encoding::curve_oid_der(c);
    return Bytes(der.begin(), der.end());
}

// The Id attribute holds the name as plain bytes and is not checked for valid UTF-8 when it is
// built; that happens when the name is read as a property.
Attribute id(std::string_view name) { return Attribute::of<AttributeTag::Id>(Bytes(name.begin(), name.end())); }

// The templates a key being created starts with (before any set).
struct Templates {
    std::vector<Attribute> priv;
    std::vector<Attribute> pub;
    // The empty third member is the recorded name, so the name properties must be answered from
    // the Id attribute.
    KeyPropertyAttributes view() const { return {priv, pub, std::nullopt}; }
    // Gives write access to this object's own lists rather than to copies: a change made through
    // edit() is visible in the next view(). It is therefore not const, and the object has to
    // outlive the edit.
    KeyTemplates edit() { return {priv, pub}; }
};

// Sign and Decrypt are both on and the key is extractable, so a fresh RSA template reads as usage
// 3 and export policy 1. The modulus size is present in the public list alone, so Length has to be
// taken from there.
Templates rsa_templates(std::string_view name) {
    return {{Attribute::of<AttributeTag::KeyType>(KeyType::Rsa), id(name), Attribute::of<AttributeTag::Sign>(true),
             Attribute::of<AttributeTag::Decrypt>(true), Attribute::of<AttributeTag::Extractable>(true)},
            {Attribute::of<AttributeTag::KeyType>(KeyType::Rsa), id(name),
             Attribute::of<AttributeTag::ModulusBits>(2048u)}};
}

// The size of an EC key is not stored as a number. Length, Lengths and the algorithm name have to
// be derived from the curve in EcParams, which is in the public list.
Templates ec_templates(std::string_view name, CurveId curve) {
    return {{Attribute::of<AttributeTag::KeyType>(KeyType::Ec), id(name), Attribute::of<AttributeTag::Sign>(true),
             Attribute::of<AttributeTag::Decrypt>(false), Attribute::of<AttributeTag::Extractable>(false)},
            {Attribute::of<AttributeTag::KeyType>(KeyType::Ec), id(name),
             Attribute::of<AttributeTag::EcParams>(oid(curve))}};
}

// A generated key: both lists are the same HSM object's attributes.
std::vector<Attribute> hsm_rsa(std::uint32_t bits) {
    // Signing without decryption and no extraction, the opposite of the RSA template where it
    // matters: usage reads as 2 and export policy as 0.
    return {Attribute::of<AttributeTag::KeyType>(KeyType::Rsa), id("hsm"), Attribute::of<AttributeTag::ModulusBits>(bits),
            Attribute::of<AttributeTag::Sign>(true), Attribute::of<AttributeTag::Decrypt>(false),
            Attribute::of<AttributeTag::Extractable>(false)};
}

// Covers both sources of attributes, HSM lists and pending templates, with the same property
// names.
TEST(KeyPropertyValue, ValuesOfGeneratedAndPendingKeys) {
    const auto rsa3072 = hsm_rsa(3072);
    // An unusual size, chosen because it is not a whole number of bytes: the block length rounds
    // up, (2049 + 7) / 8 = 257, while 3072 bits give exactly 384.
    const auto rsa2049 = hsm_rsa(2049);
    const auto p256 = ec_templates("e256", CurveId::Prime256v1);
    const auto p384 = ec_templates("e384", CurveId::Secp384r1);
    const auto p521 = ec_templates("e521", CurveId::Secp521r1);
    const auto rsa = rsa_templates("k1");
    const KeyPropertyAttributes hsm3072{rsa3072, rsa3072, std::nullopt};
    const KeyPropertyAttributes hsm2049{rsa2049, rsa2049, std::nullopt};

    // Key usage is a sum of bits, 1 for decryption and 2 for signing. Lengths is four numbers in a
    // row: minimum, maximum, increment and default. RSA gives 2048, 4096, 256, 2048. A curve has
    // one size, so P-384 gives 384, 384, 0, 384, with an increment of zero.
    struct Case {
        const char* property;
        KeyPropertyAttributes key;
        Bytes value;
    } cases[] = {
        {"Name", rsa.view(), wide(u"k1")},
        {"Unique Name", p384.view(), wide(u"e384")},
        {"Length", hsm3072, u32(3072)},
        {"Length", p521.view(), u32(521)},
        {"Lengths", hsm3072, [] { Bytes b = u32(2048); for (std::uint32_t v : {4096u, 256u, 2048u}) { auto x = u32(v); b.insert(b.end(), x.begin(), x.end()); } return b; }()},
        {"Lengths", p384.view(), [] { Bytes b = u32(384); for (std::uint32_t v : {384u, 0u, 384u}) { auto x = u32(v); b.insert(b.end(), x.begin(), x.end()); } return b; }()},
        {"Block Length", hsm2049, u32(257)},
        {"Block Length", hsm3072, u32(384)},
        {"Key Type", p256.view(), u32(0)},
        {"Key Usage", hsm3072, u32(2)},
        {"Key Usage", rsa.view(), u32(3)},
        {"Export Policy", rsa.view(), u32(1)},
        {"Export Policy", hsm3072, u32(0)},
        {"Algorithm Name", p521.view(), wide(u"ECDSA_P521")},
        {"Algorithm Name", p256.view(), wide(u"ECDSA_P256")},
        {"Algorithm Name", hsm3072, wide(u"RSA")},
        {"Algorithm Group", hsm3072, wide(u"RSA")},
        {"Algorithm Group", p384.view(), wide(u"ECDSA")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        const auto value = key_property_value(c.property, c.key);
        // Stops the test here if there is no value, because the next line dereferences the result.
        ASSERT_TRUE(value.has_value()) << value.error().display();
        EXPECT_EQ(*value, c.value);
    }
}

// The name is looked for in two places: the Id attribute first, then, if that is empty, the
// recorded name. If the recorded name is absent or empty too, the property counts as unsupported
// rather than as an empty string.
TEST(KeyPropertyValue, NameFallsBackToTheRecordedNameAndIsCheckedUtf8) {
    std::vector<Attribute> empty_id{Attribute::of<AttributeTag::Id>(Bytes{})};
    EXPECT_EQ(key_property_value("Name", {empty_id, empty_id, std::string("file-key")}), wide(u"file-key"));
    EXPECT_THAT(key_property_value("Name", {empty_id, empty_id, std::nullopt}),
                IsError(GK::UnsupportedProperty, "The key property name Name is not supported"));
    EXPECT_THAT(key_property_value("Unique Name", {empty_id, empty_id, std::string()}), IsError(GK::UnsupportedProperty));
    // 0xC3 opens a two-byte sequence, but 0x28 cannot continue one. The one bad byte therefore
    // lies at index 1, after the valid 'a'.
    std::vector<Attribute> bad{Attribute::of<AttributeTag::Id>(Bytes{'a', 0xC3, 0x28})};
    EXPECT_THAT(key_property_value("Name", {bad, bad, std::nullopt}),
                IsError(GK::Utf8Conversion, "invalid utf-8 sequence of 1 bytes from index 1"));
    // 0xE2 announces three bytes and the name ends after two of them. This is reported as
    // incomplete rather than invalid, counted from index 2 where the sequence begins.
    std::vector<Attribute> cut{Attribute::of<AttributeTag::Id>(Bytes{'a', 'b', 0xE2, 0x82})};
    EXPECT_THAT(key_property_value("Name", {cut, cut, std::nullopt}),
                IsError(GK::Utf8Conversion, "incomplete utf-8 byte sequence from index 2"));
    // A name that is not ASCII is handed out as UTF-16.
    std::vector<Attribute> accented{id("cl\xC3\xA9")};
    // Two UTF-8 bytes, C3 A9, become the single UTF-16 unit 00E9, so the bytes cannot simply be
    // widened one by one.
    EXPECT_EQ(key_property_value("Name", {accented, accented, std::nullopt}), wide(u"cl\u00E9"));
}

// Three kinds of failure are kept apart. A needed attribute that is absent, or a curve identifier
// that cannot be recognised, is FunctionFailed. A key type or curve that is recognised but not
// served, such as AES or secp256k1, is InvalidParameters. A property that is unknown, or not
// offered for this kind of key, is UnsupportedProperty. Names are case-sensitive, as "name" shows.
TEST(KeyPropertyValue, MissingOrUnservedAttributesFail) {
    const auto k1 = encoding::curve_oid_der(CurveId::Secp256k1);
    const std::vector<Attribute> nothing;
    const std::vector<Attribute> aes{Attribute::of<AttributeTag::KeyType>(KeyType::Aes)};
    const std::vector<Attribute> ec_no_params{Attribute::of<AttributeTag::KeyType>(KeyType::Ec)};
    const std::vector<Attribute> ec_unknown{Attribute::of<AttributeTag::KeyType>(KeyType::Ec),
                                            Attribute::of<AttributeTag::EcParams>(Bytes{6, 1, 0})};
    const std::vector<Attribute> ec_k1{Attribute::of<AttributeTag::KeyType>(KeyType::Ec),
                                       Attribute::of<AttributeTag::EcParams>(Bytes(k1.begin(), k1.end()))};
    const std::vector<Attribute> rsa_no_bits{Attribute::of<AttributeTag::KeyType>(KeyType::Rsa)};
    const auto p256 = ec_templates("e", CurveId::Prime256v1);
    struct Case {
        const char* property;
        // A reference, so the lists have to be named variables that live as long as the table; a
        // temporary vector would be gone before the loop reads it.
        const std::vector<Attribute>& list;
        GK kind;
    } cases[] = {
        {"Name", nothing, GK::FunctionFailed},
        {"Length", nothing, GK::FunctionFailed},
        {"Length", aes, GK::InvalidParameters},
        {"Length", ec_no_params, GK::FunctionFailed},
        {"Length", ec_unknown, GK::FunctionFailed},
        {"Length", ec_k1, GK::InvalidParameters},
        {"Block Length", rsa_no_bits, GK::FunctionFailed},
        {"Block Length", p256.pub, GK::UnsupportedProperty},
        {"Key Usage", nothing, GK::FunctionFailed},
        {"Export Policy", nothing, GK::FunctionFailed},
        {"Algorithm Group", aes, GK::InvalidParameters},
        {"Security Descr", p256.pub, GK::UnsupportedProperty},
        {"Impl Type", p256.pub, GK::UnsupportedProperty},
        {"name", p256.pub, GK::UnsupportedProperty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        // The same list is given for both halves, so a result does not depend on which half the
        // property is read from.
        const KeyPropertyAttributes key{c.list, c.list, std::nullopt};
        EXPECT_THAT(key_property_value(c.property, key), IsError(c.kind));
    }
    // RSA lengths are advertised whatever the key's size, so they need no ModulusBits.
    EXPECT_TRUE(key_property_value("Lengths", {rsa_no_bits, rsa_no_bits, std::nullopt}).has_value());
}

// For an ordinary property no flag is needed and the silent flag is allowed. "Security Descr"
// follows its own rule: it must come with flags, so 0 is refused, while 0x4 and 0x5F pass.
TEST(KeyPropertyFlags, SecurityDescriptorAndPersistOnly) {
    EXPECT_TRUE(check_get_key_property_flags("Length", 0).has_value());
    EXPECT_TRUE(check_get_key_property_flags("Length", platform::NCRYPT_SILENT_FLAG).has_value());
    // The same high bit gives a different error by property: PropertyListNotFound for "Length",
    // but InvalidFlags for "Security Descr" in the last check.
    EXPECT_THAT(check_get_key_property_flags("Length", 0x40000000), IsError(GK::PropertyListNotFound));
    // The silent flag, 0x40, is removed before the rest is judged, so the message names what is
    // left: 0x41 is reported as 1.
    EXPECT_THAT(check_get_key_property_flags("Length", 0x41), IsError(GK::InvalidFlags, "Invalid Flags provided: 1"));
    EXPECT_THAT(check_get_key_property_flags("Security Descr", 0), IsError(GK::InvalidFlags));
    EXPECT_TRUE(check_get_key_property_flags("Security Descr", 0x4).has_value());
    EXPECT_TRUE(check_get_key_property_flags("Security Descr", 0x5F).has_value());
    EXPECT_THAT(check_get_key_property_flags("Security Descr", 0x40000004), IsError(GK::InvalidFlags));
}

// Each change is read back through key_property_value, so the setter and the getter are tested as
// a pair and must agree on the encoding.
TEST(SetKeyProperty, ChangesOnlyWhatTheNameSays) {
    auto rsa = rsa_templates("k1");
    ASSERT_TRUE(set_key_property_on_templates("Length", u32(3072), rsa.edit()).has_value());
    EXPECT_EQ(key_property_value("Length", rsa.view()), u32(3072));
    // Surplus usage bits are dropped, not refused: of 0xFF only the bits for decryption and
    // signing remain, which reads back as 3.
    ASSERT_TRUE(set_key_property_on_templates("Key Usage", u32(0xFF), rsa.edit()).has_value());
    EXPECT_EQ(key_property_value("Key Usage", rsa.view()), u32(3));
    // Writing 2 after 3 must clear Decrypt as well as keep Sign; a setter that could only switch
    // usages on would still read as 3.
    ASSERT_TRUE(set_key_property_on_templates("Key Usage", u32(2), rsa.edit()).has_value());
    EXPECT_EQ(key_property_value("Key Usage", rsa.view()), u32(2));
    ASSERT_TRUE(set_key_property_on_templates("Export Policy", u32(0), rsa.edit()).has_value());
    EXPECT_EQ(key_property_value("Export Policy", rsa.view()), u32(0));
    // Nothing was added or removed.
    EXPECT_EQ(rsa.priv.size(), 5u);
    // The sizes are those from rsa_templates, so the four writes replaced values in place. An
    // appended duplicate would leave two attributes with the same tag in one template.
    EXPECT_EQ(rsa.pub.size(), 3u);

    auto ec = ec_templates("e", CurveId::Prime256v1);
    // A curve fixes the key size, so for an EC key the length can be confirmed but not changed:
    // 256 is accepted for P-256, and 384 is refused in the next test.
    EXPECT_TRUE(set_key_property_on_templates("Length", u32(256), ec.edit()).has_value());
}

// RSA sizes must lie between 2048 and 4096 in steps of 256. The rows sit just outside each rule:
// 2049 is off the step and 4352 is one step beyond the maximum. A buffer shorter than four bytes
// is ValueTooShort, and for the export policy a longer one is ValueTooLong. The last two rows use
// templates without a usable key type, and Length needs one to know which rule applies.
TEST(SetKeyProperty, RefusalsLeaveTheTemplatesAlone) {
    struct Case {
        const char* what;
        Templates key;
        const char* property;
        Bytes value;
        SK kind;
    } cases[] = {
        {"RSA length below the minimum", rsa_templates("r"), "Length", u32(1024), SK::UnsupportedProperty},
        {"RSA length off the increment", rsa_templates("r"), "Length", u32(2049), SK::UnsupportedProperty},
        {"RSA length above the maximum", rsa_templates("r"), "Length", u32(4352), SK::UnsupportedProperty},
        {"RSA length zero", rsa_templates("r"), "Length", u32(0), SK::UnsupportedProperty},
        {"EC length of another curve", ec_templates("e", CurveId::Prime256v1), "Length", u32(384), SK::UnsupportedProperty},
        {"short length", rsa_templates("r"), "Length", Bytes{0, 8, 0}, SK::ValueTooShort},
        {"short usage", rsa_templates("r"), "Key Usage", Bytes{}, SK::ValueTooShort},
        {"long export policy", rsa_templates("r"), "Export Policy", Bytes(8, 0), SK::ValueTooLong},
        {"short export policy", rsa_templates("r"), "Export Policy", Bytes{1}, SK::ValueTooShort},
        {"export policy 2", rsa_templates("r"), "Export Policy", u32(2), SK::UnsupportedProperty},
        {"export policy 16", rsa_templates("r"), "Export Policy", u32(16), SK::InvalidFlags},
        {"implementation type", rsa_templates("r"), "Impl Type", u32(1), SK::UnsupportedProperty},
        {"KDF secret", rsa_templates("r"), "KDFKeySecret", u32(1), SK::UnsupportedProperty},
        {"unknown name", rsa_templates("r"), "Colour", u32(1), SK::UnsupportedProperty},
        {"no key type", Templates{{}, {Attribute::of<AttributeTag::ModulusBits>(2048u)}}, "Length", u32(2048), SK::FunctionFailed},
        {"AES", Templates{{}, {Attribute::of<AttributeTag::KeyType>(KeyType::Aes)}}, "Length", u32(256), SK::InvalidParameters},
    };
    // The loop variable is a mutable reference because edit() needs a key that it can change.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A full copy taken before the call. Comparing both lists with it afterwards catches a
        // setter that writes part of a change before it finds the value unacceptable.
        const auto before = c.key;
        EXPECT_THAT(set_key_property_on_templates(c.property, c.value, c.key.edit()), IsError(c.kind));
        EXPECT_EQ(c.key.priv, before.priv);
        EXPECT_EQ(c.key.pub, before.pub);
    }
    Templates r = rsa_templates("r");
    // The refused value itself is shown, in decimal.
    EXPECT_THAT(set_key_property_on_templates("Export Policy", u32(16), r.edit()),
                IsError(SK::InvalidFlags, "Invalid Flags provided: 16"));
    // A length out of range is reported in the same words as an unknown property. The text names
    // the property and not the value, so it alone does not tell the caller which of the two was
    // wrong.
    EXPECT_THAT(set_key_property_on_templates("Length", u32(1024), r.edit()),
                IsError(SK::UnsupportedProperty, "The key property name Length is not supported"));
}

}  // namespace key_property_values_test
}  // namespace velmora::ksp
