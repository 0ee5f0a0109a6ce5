/*
 * Checks the UTF-16 and UTF-8 conversions against hand-written units and bytes, with no session or
 * HSM involved. The pointer-taking functions are mostly fed from std::u16string::c_str(), which
 * supplies the terminating zero they read up to. Success, a null pointer and a lone surrogate are
 * told apart through the returned expected and the error's texts and source. The UTF-8 half probes
 * the decoder's limits through is_valid_utf8.
 */
#include "utils/utf16.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/error_matchers.hpp"

namespace velmora::utils {
namespace {

using test_support::IsError;

TEST(Utf16, PcwstrToString) {
    struct Case {
        std::u16string units;  // zero-terminated by the string itself
        std::string text;
    };
    const Case ok[] = {
        {u"", ""},
        {u"Velmora Key Storage Provider", "Velmora Key Storage Provider"},
        {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {u"caf\u00E9 \u20AC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {std::u16string(u"ab\0cd", 5), "ab"},  // stops at the first zero unit
    };
    for (const auto& c : ok) {
        const auto got = pcwstr_to_string(c.units.c_str());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.text);
    }
}

TEST(Utf16, LoneSurrogatesFailWithTheStandardTexts) {
    // Each entry breaks the pairing in another way: a high unit at the end, a low unit with no
    // high before it, a high unit followed by a letter, and a high unit followed by another high.
    // In the last one the valid pair DBFF DC00 does not rescue the text, because decoding stops at
    // the first unit.
    const std::u16string bad[] = {{0xD800}, {u'a', 0xDC00}, {0xD800, u'b'}, {0xDBFF, 0xDBFF, 0xDC00}};
    for (const auto& units : bad) {
        const auto got = pcwstr_to_string(units.c_str());
        ASSERT_FALSE(got.has_value());
        EXPECT_THAT(got, IsError(WideStringError::Kind::Utf16Error,
                                 "Failed to convert String from UTF-16: invalid utf-16: lone surrogate found"));
        ASSERT_NE(got.error().source(), nullptr);
        EXPECT_EQ(got.error().source()->display(), "invalid utf-16: lone surrogate found");
    }
    const auto e = pcwstr_to_string(std::u16string{0xD800}.c_str()).error();
    // 0xD800 is 55296 in decimal, so the debug form names the very unit that failed.
    EXPECT_EQ(e.debug(), "Utf16Error(DecodeUtf16Error { code: 55296 })");
}

TEST(Utf16, NullArguments) {
    const auto required = pcwstr_to_string(nullptr);
    ASSERT_FALSE(required.has_value());
    EXPECT_EQ(required.error().display(), "Supplied argument was NULL");
    EXPECT_EQ(required.error().debug(), "NullArgument");
    EXPECT_EQ(required.error().source(), nullptr);

    const auto optional = pcwstr_to_optional_string(nullptr);
    ASSERT_TRUE(optional.has_value());
    EXPECT_FALSE(optional->has_value());
    const auto present = pcwstr_to_optional_string(u"SHA256");
    ASSERT_TRUE(present.has_value());
    EXPECT_EQ(present->value_or(""), "SHA256");
    // A null optional argument succeeds as absent, but a present one with a lone surrogate still
    // fails.
    EXPECT_FALSE(pcwstr_to_optional_string(std::u16string{0xDC00}.c_str()).has_value());

    EXPECT_EQ(optional_wide_len(nullptr), std::nullopt);
    EXPECT_EQ(optional_wide_len(u""), 0u);
    EXPECT_EQ(optional_wide_len(std::u16string{0xD800, u'x'}.c_str()), 2u);  // counts, never decodes
}

TEST(Utf16, StrToWideNul) {
    const std::u16string name = str_to_wide_nul("Name");
    EXPECT_EQ(name.size(), 5u);
    EXPECT_EQ(name, std::u16string(u"Name\0", 5));
    EXPECT_EQ(str_to_wide_nul(""), std::u16string(1, u'\0'));
    // A character above U+FFFF takes two units, so with the terminator the result holds three.
    EXPECT_EQ(str_to_wide_nul("\xF0\x9F\x98\x80"), std::u16string({0xD83D, 0xDE00, 0}));
    // Invalid UTF-8 never produces invalid UTF-16.
    EXPECT_EQ(str_to_wide_nul("a\xFF"), std::u16string({u'a', 0xFFFD, 0}));
    // Round trip through both directions.
    const std::string text = "k\xC3\xA9y \xE2\x82\xAC \xF0\x9F\x98\x80";
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(text)).value(), text);
}

TEST(Utf8, Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC0\x80", false},          // overlong NUL
        {"\xED\xA0\x80", false},      // encoded surrogate
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\xE2\x82", false},          // truncated
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes.size();
}

}  // namespace
}  // namespace velmora::utils
