/*
 * Checks the layer that turns raw bytes and pointers into typed values, mostly at the edges where
 * input is refused. Expected texts are compared in full, so a change of wording in an error breaks
 * these tests. The readers are driven through one cursor whose position carries over from call to
 * call, which makes the order of the reads part of each expectation. The raw-slice checks are
 * covered twice: once for the view or error they return, and once, through a fixture that captures
 * logging, for the records they write.
 */
#include "utils/conversion.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"
#include "utils/element.hpp"
#include "utils/slice.hpp"

namespace velmora::utils {
namespace {

using test_support::IsError;

// A stand-in inner error whose answers can be chosen.
class FakeInner final : public VelmoraInnerError {
public:
    // The two answers are set independently, so that a test can run through all four combinations
    // and notice if they are swapped.
    FakeInner(bool track, bool retry) : track_(track), retry_(retry) {}
    std::string display() const override { return "inner text"; }
    std::string debug() const override { return "Fake"; }
    bool should_track_error_metric() const noexcept override { return track_; }
    bool is_retryable() const noexcept override { return retry_; }
    // The copy constructor carries both flags over, so a cloned error answers as the one it came
    // from.
    std::unique_ptr<VelmoraInnerError> clone() const override { return std::make_unique<FakeInner>(*this); }

private:
    bool track_;
    bool retry_;
};

TEST(ConversionError, TextsAndDebugForms) {
    struct Case {
        ConversionError error;
        const char* display;
        const char* debug;
    };
    // The order of the arguments matters: the expected length comes first, so (16, 15) reads as 16
    // wanted and 15 found. The last case shows the nesting: the display text ends with the inner
    // display(), while the debug form holds the inner debug(), here Fake.
    const Case cases[] = {
        {ConversionError::empty_slice(), "Empty slice is not allowed.", "EmptySlice"},
        {ConversionError::invalid_length_of_slice(16, 15), "Invalid length of slice. Expect 16 bytes, but got 15 bytes.",
         "InvalidLengthOfSlice(16, 15)"},
        {ConversionError::bad_alignment(4), "Bad alignment, expect alignment of 4.", "BadAlignment(4)"},
        {ConversionError::size_of_type_too_large("Rec", 9), "Size of type Rec is larger than isize::MAX: 9",
         R"(SizeOfTypeTooLarge("Rec", 9))"},
        {ConversionError::invalid_enum_value(7, "KeyType"), "Invalid numerical value of 7 for enum KeyType",
         R"(InvalidEnumValue(7, "KeyType"))"},
        {ConversionError::invalid_bool(2), "Invalid byte pattern for boolean value: 2", "InvalidBool(2)"},
        {ConversionError::unexpected_value(FakeInner(true, false)),
         "Found an unexpected value when converting types: inner text", "UnexpectedValue(Fake)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(ConversionError, OnlyUnexpectedValueForwardsClassificationAndSource) {
    // An error that wraps nothing answers false to both questions and reports no source.
    const auto plain = ConversionError::undersized_slice();
    EXPECT_FALSE(plain.should_track_error_metric());
    EXPECT_FALSE(plain.is_retryable());
    EXPECT_EQ(plain.source(), nullptr);

    // All four pairs are needed: with true and false, swapped answers would show, and an answer
    // that ignored the inner error would fail for at least one value.
    for (const bool track : {false, true}) {
        for (const bool retry : {false, true}) {
            const auto wrapped = ConversionError::unexpected_value(FakeInner(track, retry));
            EXPECT_EQ(wrapped.should_track_error_metric(), track);
            EXPECT_EQ(wrapped.is_retryable(), retry);
            ASSERT_NE(wrapped.source(), nullptr);
            EXPECT_EQ(wrapped.source()->display(), "inner text");
            // Boxed copies keep the inner error.
            InnerErrorBox boxed(wrapped);
            // Copying the box calls clone() on the conversion error, which has to take its inner
            // error along. The pass with retry set to true would catch a clone that fell back to
            // the plain answer, false.
            InnerErrorBox copy = boxed;
            EXPECT_EQ(copy->is_retryable(), retry);
        }
    }
}

TEST(ByteReaders, ReadBoolSequence) {
    const std::vector<std::uint8_t> bytes{0x01, 0x00, 0x02};
    ByteCursor cursor(bytes);
    EXPECT_EQ(read_bool(cursor).value(), true);
    EXPECT_EQ(read_bool(cursor).value(), false);
    // The third byte, 0x02, is neither 0 nor 1; the error keeps it as its value.
    const auto bad = read_bool(cursor);
    ASSERT_THAT(bad, IsError(ConversionError::Kind::InvalidBool));
    EXPECT_EQ(bad.error().value(), 2u);
    // The refused byte was consumed all the same: this read reports the end of the input, not 0x02
    // a second time.
    const auto end = read_bool(cursor);
    EXPECT_THAT(end, IsError(ConversionError::Kind::UndersizedSlice));
}

TEST(ByteReaders, CursorEndiannessAndShortReads) {
    const std::vector<std::uint8_t> bytes{0x12, 0x34, 0x56, 0x78, 0x9A};
    ByteCursor be(bytes);
    EXPECT_EQ(be.read_u32_be().value(), 0x12345678u);
    ByteCursor le(bytes);
    // Each call picks its own byte order while the position is shared: bytes 0 and 1 (12 34) read
    // little-endian give 0x3412, then bytes 2 and 3 (56 78) read big-endian give 0x5678.
    EXPECT_EQ(le.read_u16_le().value(), 0x3412u);
    EXPECT_EQ(le.read_u16_be().value(), 0x5678u);
    const auto short_read = le.read_u32_be();  // one byte left
    EXPECT_THAT(short_read, IsError(ConversionError::Kind::UndersizedSlice));
    EXPECT_EQ(le.remaining(), 0u);  // a failed read moves to the end
    EXPECT_THAT(ByteCursor(std::span<const std::uint8_t>(bytes).first(0)).read_u8(),
                IsError(ConversionError::Kind::UndersizedSlice));
}

TEST(ByteReaders, TrimTrailingZeros) {
    struct Case {
        std::vector<std::uint8_t> in;
        std::vector<std::uint8_t> out;
    };
    // Only the run of zeros at the end is cut. The zero between 0x62 and 0x63 stays, and input
    // made of zeros alone becomes empty.
    const Case cases[] = {
        {{0x61, 0x62, 0x00, 0x63, 0x00, 0x00}, {0x61, 0x62, 0x00, 0x63}},
        {{0x00, 0x00}, {}},
        {{}, {}},
        {{0x01}, {0x01}},
    };
    for (const auto& c : cases) {
        const auto got = trim_trailing_zeros(c.in);
        EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), c.out);
    }
}

TEST(ByteReaders, Utf8AndIntegerChecks) {
    const std::vector<std::uint8_t> good{'k', 0xC3, 0xA9};
    EXPECT_EQ(utf8_from_bytes(good).value(), "k\xC3\xA9");
    // 0xC3 opens a two-byte sequence, and here the input ends before its second byte.
    const std::vector<std::uint8_t> bad{'k', 0xC3};
    EXPECT_EQ(utf8_from_bytes(bad).error().display(), "Bytes are invalid UTF8");

    // 0xFFFFFFFF is the largest 32-bit value; one more is refused instead of being cut to 0, and
    // -1 is refused instead of wrapping to 65535.
    EXPECT_EQ(checked_int_cast<std::uint32_t>(std::uint64_t{0xFFFFFFFF}).value(), 0xFFFFFFFFu);
    EXPECT_EQ(checked_int_cast<std::uint32_t>(std::uint64_t{0x100000000}).error().display(), "Invalid integer conversion");
    EXPECT_FALSE(checked_int_cast<std::uint16_t>(-1).has_value());
    EXPECT_EQ(checked_int_cast<std::int32_t>(std::uint8_t{200}).value(), 200);
}

// Four 32-bit fields give the size of 16 and the alignment of 4 that the expected error texts
// below quote.
struct Header16 {
    std::uint32_t a, b, c, d;
};
struct Version2 {
    std::uint8_t major, minor;
};

TEST(ElementFromBytes, ChecksLengthThenAlignment) {
    // The array starts on a multiple of 8, so an offset of 2 is certain to be misaligned for
    // Header16. Field d lies at offset 12, where the bytes 4, 0, 0, 0 make 4 on a little-endian
    // machine.
    alignas(8) std::uint8_t storage[32] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
    const std::span<const std::uint8_t> all(storage);

    const auto ok = element_from_bytes<Header16>(all.first(16));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ((*ok)->d, 4u);
    EXPECT_EQ(static_cast<const void*>(*ok), static_cast<const void*>(storage));  // in place, no copy

    struct Case {
        std::span<const std::uint8_t> bytes;
        const char* text;
    };
    // A length of 0 gets its own error although it also differs from 16. The last view has the
    // right length, so only its address can be refused.
    const Case bad[] = {
        {all.first(0), "Empty slice is not allowed."},
        {all.first(15), "Invalid length of slice. Expect 16 bytes, but got 15 bytes."},
        {all.subspan(2, 16), "Bad alignment, expect alignment of 4."},
    };
    for (const auto& c : bad) EXPECT_EQ(element_from_bytes<Header16>(c.bytes).error().display(), c.text);

    const auto v = element_copy_from_bytes<Version2>(all.subspan(1, 2));  // odd address is fine
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->major, 0);
    // Three bytes would be enough for the two needed, yet they are refused: the length has to
    // match exactly.
    EXPECT_THAT(element_copy_from_bytes<Version2>(all.first(3)), IsError(ConversionError::Kind::InvalidLengthOfSlice));
}

TEST(SliceFromRaw, NullPointersAndLimits) {
    // The element type is spelled out because it cannot be deduced from nullptr.
    const auto empty = slice_from_raw_parts_checked<std::uint8_t>(nullptr, 0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    const auto null3 = slice_from_raw_parts_checked<std::uint8_t>(nullptr, 3);
    ASSERT_FALSE(null3.has_value());
    EXPECT_EQ(null3.error(), SliceFromRawError::invalid_length_for_null_pointer(3));
    EXPECT_EQ(null3.error().display(), "Length for null pointer is expected to be 0. Found `3`");

    std::uint8_t byte = 0;
    // For one-byte elements the limit is 2^63 - 1, so 2^63 is the first count refused. The check
    // compares numbers only and does not read through the pointer.
    const auto huge = slice_from_raw_parts_checked(&byte, std::size_t{1} << 63);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().max(), 9223372036854775807u);
    EXPECT_EQ(huge.error().display(),
              "Expected number of items to be less than `9223372036854775807`. Found `9223372036854775808`");

    char16_t unit = 0;
    // The limit is on bytes, so two-byte elements halve it: (2^63 - 1) / 2 rounds down to 2^62 -
    // 1. That makes 2^62 one too many, and the count just below it is accepted.
    const auto wide = slice_from_raw_parts_checked(&unit, (std::size_t{1} << 62));
    ASSERT_FALSE(wide.has_value());
    EXPECT_EQ(wide.error().max(), (std::size_t{1} << 62) - 1);
    // Just one element exists behind this pointer, so the view may be created and tested but its
    // elements must not be read.
    EXPECT_TRUE(slice_from_raw_parts_checked(&unit, (std::size_t{1} << 62) - 1).has_value());

    std::uint8_t buf[4] = {9, 8, 7, 6};
    auto view = slice_from_raw_parts_mut_checked(buf, 4);
    ASSERT_TRUE(view.has_value());
    (*view)[0] = 1;
    // The write made through the view is seen in the array, so the view shares its memory.
    EXPECT_EQ(buf[0], 1);
}

// Captures the records of the slice helpers.
class SliceLog : public ::testing::Test {
protected:
    // Records as "level|target|message".
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& r : logs_.records()) {
            out.push_back(fmt::format("{}|{}|{}", test_support::level_name(r.level), r.target, r.message));
        }
        return out;
    }

    // GoogleTest builds the fixture anew for each test, so the capture is in place before the test
    // body runs.
    test_support::LogCapture logs_;
};

TEST_F(SliceLog, RecordsOfTheSliceChecks) {
    std::uint8_t byte = 0;
    (void)slice_from_raw_parts_checked<std::uint8_t>(nullptr, 0);          // nothing logged
    (void)slice_from_raw_parts_checked(&byte, std::size_t{1} << 63);       // nothing logged
    (void)slice_from_raw_parts_checked<std::uint8_t>(nullptr, 3);
    (void)slice_from_raw_parts_checked(&byte, 1);
    // Comparing the whole list also proves that the first two calls stayed silent. The const form
    // calls the mutable one and logs nothing itself, so the accepted view leaves one record, not
    // two.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "debug|velmora_utils::slice|Null pointer but length is 3.",
                           "trace|velmora_utils::slice|Extracting from raw parts",
                       }));
}

}  // namespace
}  // namespace velmora::utils
