// PKCS#7 padding before the last encryption request: the padded length for the block sizes
// the ciphers use, the whole block an aligned input gains, and the block too large for a
// one-byte padding length.

#include "session/mechanisms/cipher/pkcs7_padding.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::session {
namespace pkcs7_padding_test {

using Bytes = std::vector<std::uint8_t>;

TEST(AddPkcs7Padding, PadsToTheNextBlock) {
    const struct {
        std::size_t length;
        std::size_t block;
        std::uint8_t pad;
    } rows[] = {
        {0, 16, 16}, {15, 16, 1}, {16, 16, 16}, {17, 16, 15}, {5, 8, 3}, {8, 8, 8}, {255, 256, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.length << " bytes, block " << r.block);
        Bytes data(r.length, 0xEE);
        auto padded = add_pkcs7_padding(data, r.block);
        ASSERT_TRUE(padded.has_value());
        Bytes expected = data;
        expected.insert(expected.end(), r.pad, r.pad);
        EXPECT_EQ(*padded, expected);
        EXPECT_EQ(padded->size() % r.block, 0u);
    }
}

TEST(AddPkcs7Padding, APaddingLengthBeyondOneByteIsRefused) {
    for (const std::size_t length : {std::size_t{0}, std::size_t{256}, std::size_t{512}}) {
        auto padded = add_pkcs7_padding(Bytes(length, 1), 256);
        ASSERT_FALSE(padded.has_value()) << length;
        EXPECT_EQ(padded.error().debug(), "PaddingTooLong(256)");
        EXPECT_EQ(padded.error().display(), "Padding length 256 does not fit in one byte");
    }
}

}  // namespace pkcs7_padding_test
}  // namespace velmora::session
