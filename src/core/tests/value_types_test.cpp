#include "core/value_types.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<std::uint8_t> bytes_of(const BigEndianUnsignedBigInteger& n) { return {n.bytes().begin(), n.bytes().end()}; }

TEST(BigEndianUnsignedBigInteger, StripsLeadingZerosAndConvertsBack) {
    const struct {
        BigEndianUnsignedBigInteger value;
        Bytes bytes;
    } cases[] = {
        {BigEndianUnsignedBigInteger::from_u32(0), {}},
        {BigEndianUnsignedBigInteger::from_u32(65537), {0x01, 0x00, 0x01}},
        {BigEndianUnsignedBigInteger::from_u32(16777216), {0x01, 0x00, 0x00, 0x00}},
        {BigEndianUnsignedBigInteger::from_vec(Bytes(9, 0)), {}},
        {BigEndianUnsignedBigInteger(Bytes{0, 0, 0x80, 0}), {0x80, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(bytes_of(c.value), c.bytes);

    EXPECT_EQ(BigEndianUnsignedBigInteger().to_u32().value(), 0u);
    EXPECT_EQ(BigEndianUnsignedBigInteger(Bytes{0xFF, 0, 0, 1}).to_u32().value(), 0xFF000001u);
    const auto too_long = BigEndianUnsignedBigInteger(Bytes{1, 2, 3, 4, 5}).to_u32();
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().display(), "Invalid number of bytes for u32. Expected 0 to 4 bytes. Found 5");
    EXPECT_FALSE(too_long.error().should_track_error_metric());
    EXPECT_EQ(BigEndianUnsignedBigInteger::from_u32(257).debug(), "BigEndianUnsignedBigInteger([1, 1])");
}

TEST(ObjectClassFit, AsymmetricKeysArePublicOrPrivateSymmetricAreSecret) {
    const struct {
        KeyType key;
        ObjectClass cls;
        bool fits;
    } cases[] = {
        {KeyType::Rsa, ObjectClass::SecretKey, false},  {KeyType::Rsa, ObjectClass::PrivateKey, true},
        {KeyType::Ec, ObjectClass::PublicKey, true},    {KeyType::GenericSecret, ObjectClass::SecretKey, true},
        {KeyType::Aes, ObjectClass::PublicKey, false},  {KeyType::MlDsa, ObjectClass::Certificate, false},
        {KeyType::Des3, ObjectClass::Certificate, false},
    };
    for (const auto& c : cases) EXPECT_EQ(object_class_fits(c.key, c.cls), c.fits) << name_of(c.key) << name_of(c.cls);
}

TEST(CapabilityCodes, FlagsAppendTheirBlocks) {
    EXPECT_EQ(capability_codes(false, false).size(), 82u);
    const auto both = capability_codes(true, true);
    ASSERT_EQ(both.size(), 89u);
    EXPECT_EQ(both.back(), 88);
    const auto second_only = capability_codes(false, true);
    EXPECT_EQ(second_only[82], 85);
}

}  // namespace
}  // namespace velmora::core
