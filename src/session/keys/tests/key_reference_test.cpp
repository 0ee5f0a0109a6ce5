// Key references: the layout, round trips over every suffix remainder, and the refusals.

#include "session/keys/key_reference.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "session/keys/key_errors.hpp"
#include "support/error_matchers.hpp"

namespace velmora::session {
namespace key_reference_test {

using core::KeyType;
using test_support::IsError;
using Bytes = std::vector<std::uint8_t>;

// These four bytes fill both the prefix and the suffix of a reference. Read least significant byte
// first they are 0xEEFCFCEA, the handle value that the look-alike case relies on.
const Bytes kPattern{0xEA, 0xFC, 0xFC, 0xEE};

// Works in whole copies, as the encoding does: one copy is the Ec prefix, two are the Rsa prefix,
// and zero gives an empty buffer.
Bytes repeat_pattern(std::size_t copies) {
    Bytes out;
    for (std::size_t i = 0; i < copies; ++i) out.insert(out.end(), kPattern.begin(), kPattern.end());
    return out;
}

// Appends the parts in the order given, so an expected reference reads left to right as prefix,
// handle, suffix.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 0x20001 as eight bytes, least significant first: 01 00 02 00, then four zeros.
const Bytes kHandle20001{0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};

TEST(KeyReference, EncodedLayout) {
    struct Case {
        const char* name;
        std::uint64_t length;
        KeyType type;
        Bytes expected;
    };
    // The prefix is 4 bytes for Ec and 8 for Rsa, the handle takes 8, and the suffix is as many
    // whole 4-byte copies as still fit. Ec with 32 leaves 20, which is five copies. Rsa with 23
    // leaves 7, which is one copy, so the result is 20 bytes: an encoding may be shorter than the
    // length asked for.
    const Case cases[] = {
        {"Ec, 32 bytes", 32, KeyType::Ec, join({repeat_pattern(1), kHandle20001, repeat_pattern(5)})},
        {"Rsa, 16 bytes: no suffix", 16, KeyType::Rsa, join({repeat_pattern(2), kHandle20001})},
        {"Ec, 14 bytes: the 2 left over do not hold a copy", 14, KeyType::Ec, join({repeat_pattern(1), kHandle20001})},
        {"Rsa, 23 bytes", 23, KeyType::Rsa, join({repeat_pattern(2), kHandle20001, repeat_pattern(1)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto encoded = encode_key_reference(c.length, 0x20001, c.type);
        ASSERT_TRUE(encoded.has_value()) << encoded.error().display();
        EXPECT_EQ(*encoded, c.expected);
    }
}

TEST(KeyReference, RoundTripsForEveryRemainder) {
    // Zero and all ones show that no handle value is reserved. 0x0123456789ABCDEF has eight
    // different bytes, so any mix-up in byte order changes the result.
    const std::uint64_t handles[] = {0, 0x20001, 0x0123456789ABCDEFull, 0xFFFFFFFFFFFFFFFFull};
    for (const auto type : {KeyType::Ec, KeyType::Rsa}) {
        // The prefix length in bytes, from which the expected sizes below are worked out.
        const std::uint64_t p = type == KeyType::Ec ? 4 : 8;
        // Eight lengths in a row meet each remainder of 0 to 3 twice, first with no suffix copy
        // and then with one.
        for (std::uint64_t length = p + 8; length <= p + 15; ++length) {
            for (const auto handle : handles) {
                SCOPED_TRACE(::testing::Message() << static_cast<int>(type) << " length " << length << " handle " << handle);
                const auto encoded = encode_key_reference(length, handle, type);
                ASSERT_TRUE(encoded.has_value());
                // The integer division drops the remainder. For Ec and length 18, 6 bytes are left
                // after prefix and handle, 6 / 4 is 1, and the encoding is 12 + 4 = 16 bytes.
                EXPECT_EQ(encoded->size(), p + 8 + 4 * ((length - p - 8) / 4));
                EXPECT_EQ(decode_key_reference(*encoded, type), handle);
                // The 0 to 3 bytes the caller's length had beyond the encoding are not looked at.
                Bytes padded = *encoded;
                // The filler goes right after the handle and restores the length first asked for.
                // With Ec and 18 that gives 4 prefix, 8 handle, 2 filler and 4 suffix bytes, so
                // the suffix has to be located from the end of the buffer and not from the end of
                // the handle.
                padded.insert(padded.begin() + static_cast<std::ptrdiff_t>(p + 8), (length - p - 8) % 4, 0x99);
                EXPECT_EQ(decode_key_reference(padded, type), handle);
            }
        }
    }
}

TEST(KeyReference, RefusedInputs) {
    // One valid reference is the base for most rows, so each refusal comes from the single thing
    // that row changes.
    const Bytes ec32 = encode_key_reference(32, 0x20001, KeyType::Ec).value();
    Bytes bad_suffix = ec32;
    // Flipping one bit of the last byte is the smallest damage possible and lies in the last
    // suffix copy, with prefix and handle intact.
    bad_suffix.back() ^= 0x01;
    Bytes bad_prefix = ec32;
    bad_prefix.front() ^= 0x01;
    const std::string prefix_text =
        "Key reference does not begin with expected pattern. This key is not created in HSM";
    const std::string suffix_text = "Key reference does not end with expected pattern. This key is not created in HSM";
    struct Case {
        const char* name;
        Bytes bytes;
        KeyType type;
        KeyReferenceParseErrorKind kind;
        std::string text;
    };
    // The rows also fix the order of the checks. Fifteen bytes of 0xEA do not match the pattern
    // either, yet the answer is BufferTooSmall, so size comes before prefix. The Ec reference is
    // long enough for Rsa, but its second group of four bytes is the handle's 01 00 02 00 where
    // Rsa needs a second copy of the pattern.
    const Case cases[] = {
        {"Aes", ec32, KeyType::Aes, KeyReferenceParseErrorKind::UnsupportedKeyType,
         "KeyType Aes is not supported for KeyReference"},
        {"Des3", ec32, KeyType::Des3, KeyReferenceParseErrorKind::UnsupportedKeyType,
         "KeyType Des3 is not supported for KeyReference"},
        {"GenericSecret", ec32, KeyType::GenericSecret, KeyReferenceParseErrorKind::UnsupportedKeyType,
         "KeyType GenericSecret is not supported for KeyReference"},
        {"MlDsa", ec32, KeyType::MlDsa, KeyReferenceParseErrorKind::UnsupportedKeyType,
         "KeyType MlDsa is not supported for KeyReference"},
        {"Ec, 11 bytes", Bytes(ec32.begin(), ec32.begin() + 11), KeyType::Ec, KeyReferenceParseErrorKind::BufferTooSmall,
         "Input buffer length 11 is too small for the KeyReference. Must be at least 12"},
        {"Rsa, 15 bytes", Bytes(15, 0xEA), KeyType::Rsa, KeyReferenceParseErrorKind::BufferTooSmall,
         "Input buffer length 15 is too small for the KeyReference. Must be at least 16"},
        {"Ec reference read as Rsa", ec32, KeyType::Rsa, KeyReferenceParseErrorKind::InvalidKeyReferencePrefix,
         prefix_text},
        {"first byte changed", bad_prefix, KeyType::Ec, KeyReferenceParseErrorKind::InvalidKeyReferencePrefix,
         prefix_text},
        {"last byte changed", bad_suffix, KeyType::Ec, KeyReferenceParseErrorKind::InvalidKeyReferenceSuffix,
         suffix_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode_key_reference(c.bytes, c.type);
        ASSERT_THAT(decoded, IsError(c.kind, c.text));
        // These refusals are about the input itself: decoding the same bytes again gives the same
        // answer, so they are neither retried nor counted in the error metric.
        EXPECT_FALSE(decoded.error().should_track_error_metric());
        EXPECT_FALSE(decoded.error().is_retryable());
    }
}

TEST(KeyReference, EncodingRefusals) {
    // Encoding has the same minimum as decoding, with the same message. Fifteen is one byte short
    // of the 8 + 8 an Rsa reference needs.
    EXPECT_THAT(encode_key_reference(15, 1, KeyType::Rsa),
                IsError(KeyReferenceParseErrorKind::BufferTooSmall,
                        "Input buffer length 15 is too small for the KeyReference. Must be at least 16"));
    // The minimum must be checked before prefix and handle are subtracted from the length, since
    // an unsigned 0 - 12 would wrap to a huge suffix size.
    EXPECT_THAT(encode_key_reference(0, 1, KeyType::Ec),
                IsError(KeyReferenceParseErrorKind::BufferTooSmall,
                        "Input buffer length 0 is too small for the KeyReference. Must be at least 12"));
    // Sixty-four bytes would do for either supported type, which leaves the key type as the sole
    // reason to refuse.
    EXPECT_THAT(encode_key_reference(64, 1, KeyType::Aes),
                IsError(KeyReferenceParseErrorKind::UnsupportedKeyType, "KeyType Aes is not supported for KeyReference"));
}

// A length no buffer of the host can hold is refused as a value, before anything is
// allocated: the host lacks the memory.
TEST(KeyReference, LengthsBeyondWhatAReferenceTravelsInAreRefused) {
    const std::string no_memory = "The host does not have sufficient memory to perform the requested function.";
    // The last row marks the lower edge: 2^32 is the first length that 32 bits cannot hold. The
    // largest 64-bit value is there because adding anything to it wraps around, so the limit has
    // to be applied to the length as given.
    const struct {
        const char* name;
        std::uint64_t length;
        KeyType type;
    } cases[] = {
        {"Ec, 2^62 bytes", std::uint64_t{1} << 62, KeyType::Ec},
        {"Rsa, 2^62 bytes", std::uint64_t{1} << 62, KeyType::Rsa},
        {"Ec, the largest 64-bit length", std::numeric_limits<std::uint64_t>::max(), KeyType::Ec},
        {"Rsa, one byte beyond 32 bits", std::uint64_t{1} << 32, KeyType::Rsa},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto encoded = encode_key_reference(c.length, 1, c.type);
        ASSERT_THAT(encoded, IsError(KeyReferenceParseErrorKind::Provider, no_memory));
    }
}

TEST(KeyReference, EdgesOfTheChecks) {
    // Exactly P + 8 bytes: no suffix to check, whatever the handle bytes are.
    const Bytes bare = join({repeat_pattern(1), {1, 2, 3, 4, 5, 6, 7, 8}});
    // The first handle byte is the least significant, so 1 to 8 in memory read as
    // 0x0807060504030201.
    EXPECT_EQ(decode_key_reference(bare, KeyType::Ec), 0x0807060504030201ull);
    // An Ec reference whose low handle bytes happen to be the pattern reads as an Rsa one.
    const Bytes lookalike = encode_key_reference(20, 0xEEFCFCEAull, KeyType::Ec).value();
    EXPECT_EQ(decode_key_reference(lookalike, KeyType::Ec), 0xEEFCFCEAull);
    // The 20 bytes are pattern, EA FC FC EE, four zeros and two more copies. Read as Rsa, the
    // first eight bytes are a full prefix, the handle starts at the zeros and takes in one suffix
    // copy, and the last copy passes as the suffix. The bytes do not record their key type, so a
    // caller must decode with the type used for encoding.
    EXPECT_EQ(decode_key_reference(lookalike, KeyType::Rsa), 0xEEFCFCEA00000000ull);
}

}  // namespace key_reference_test
}  // namespace velmora::session
