/*
 * Fixes the exact output of the formatting helpers, which build the debug forms of values, records
 * and variants. Most tests are tables of input and expected text, compared character by character,
 * so spacing, quotes and escapes all count. Small local types supply their own debug forms, and
 * the later tests nest them in optionals, lists and records to show that one form is built out of
 * another.
 */
#include "utils/format.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::utils {
namespace {

TEST(Hex32, EightUpperCaseDigitsWithLowerCasePrefix) {
    struct Case {
        std::int64_t value;
        bool is_signed;
        const char* expected;
    };
    // The 64-bit value column holds signed and unsigned 32-bit inputs alike, and is_signed picks
    // the type passed to hex32. For example, -2146893816 + 2^32 is 2148073480, which is
    // 0x80090008.
    const Case cases[] = {
        {0, false, "0x00000000"},
        {0xABCDEF, false, "0x00ABCDEF"},
        {0xFFFFFFFF, false, "0xFFFFFFFF"},
        {-2146893816, true, "0x80090008"},  // a negative status code prints as its bit pattern
        {-1, true, "0xFFFFFFFF"},
    };
    for (const auto& c : cases) {
        const std::string got = c.is_signed ? hex32(static_cast<std::int32_t>(c.value))
                                            : hex32(static_cast<std::uint32_t>(c.value));
        EXPECT_EQ(got, c.expected) << c.value;
    }
    EXPECT_EQ(hex32(std::uint8_t{0x0A}), "0x0000000A");
    EXPECT_EQ(hex32_bare(std::uint32_t{0x4000004A}), "4000004A");
    EXPECT_EQ(fmt::format("{}", dbg(std::int16_t{-3})), "-3");
}

TEST(DebugStr, QuotesAndEscapes) {
    struct Case {
        std::string in;
        const char* expected;
    };
    // The string with a NUL inside is built with its length, 5, because a plain literal would end
    // at the NUL. Bytes ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids, so each
    // byte is escaped by itself.
    const Case cases[] = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"a\"b", R"("a\"b")"},
        {"back\\slash", R"("back\\slash")"},
        {"it's", R"("it's")"},
        {"t\tr\rn\n", R"("t\tr\rn\n")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // valid UTF-8 kept
        {"bad\xff\xc3", R"("bad\x{ff}\x{c3}")"},                     // invalid bytes escaped
        {"\xed\xa0\x80", R"("\x{ed}\x{a0}\x{80}")"},                 // encoded surrogate is invalid
    };
    for (const auto& c : cases) EXPECT_EQ(debug_str(c.in), c.expected) << c.in;
}

// Only the quote that delimits the output needs escaping, the reverse of debug_str, which leaves
// the one in "it's" alone.
TEST(DebugChar, EscapesSingleQuoteNotDouble) {
    EXPECT_EQ(debug_char('a'), "'a'");
    EXPECT_EQ(debug_char('\''), R"('\'')");
    EXPECT_EQ(debug_char('"'), R"('"')");
    EXPECT_EQ(debug_char('\n'), R"('\n')");
}

enum class Color { Red, Green };
// An enum cannot have member functions, so its debug form comes from a free function, whereas
// Point below brings a member.
std::string debug_form(Color c) { return c == Color::Red ? "Red" : "Green"; }

struct Point {
    int x;
    int y;
    [[nodiscard]] std::string debug() const { return DebugStruct("Point").field("x", x).field("y", y).finish(); }
};

TEST(Debug, BuiltInAndCustomTypes) {
    EXPECT_EQ(debug(true), "true");
    EXPECT_EQ(debug(std::uint8_t{200}), "200");  // bytes print as numbers, not characters
    EXPECT_EQ(debug(std::int64_t{-5}), "-5");
    EXPECT_EQ(debug(1.5), "1.5");
    // A whole floating-point value keeps its .0, which tells it apart from an integer.
    EXPECT_EQ(debug(2.0), "2.0");
    EXPECT_EQ(debug(std::string("x")), R"("x")");
    EXPECT_EQ(debug("lit"), R"("lit")");
    EXPECT_EQ(debug(Color::Green), "Green");
    EXPECT_EQ(debug(Point{1, -2}), "Point { x: 1, y: -2 }");
    // An owning pointer prints as the value it points to, with nothing to mark the pointer.
    EXPECT_EQ(debug(std::make_unique<int>(7)), "7");
    EXPECT_EQ(debug(std::pair<int, std::string>{1, "a"}), R"((1, "a"))");
}

TEST(Debug, OptionalsAndLists) {
    struct Case {
        std::string got;
        const char* expected;
    };
    const std::optional<std::string> name = "SHA256";
    const std::optional<std::string> none;
    // Each optional adds its own layer: an outer one holding an empty inner one prints Some(None),
    // not None. The last case formats its elements with the given callable, while debug_list adds
    // the brackets and commas.
    const Case cases[] = {
        {debug(name), R"(Some("SHA256"))"},
        {debug(none), "None"},
        {debug(std::optional<Color>(Color::Red)), "Some(Red)"},
        {debug(std::optional<std::optional<int>>(std::optional<int>())), "Some(None)"},
        {debug(std::vector<int>{}), "[]"},
        {debug(std::vector<std::uint8_t>{1, 0, 255}), "[1, 0, 255]"},
        {debug(std::vector<Color>{Color::Red, Color::Green}), "[Red, Green]"},
        {debug(std::vector<std::string>{"a", "b\""}), R"(["a", "b\""])"},
        {debug_list(std::vector<int>{1, 2}, [](int v) { return fmt::format("<{}>", v); }), "[<1>, <2>]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Debug, RecordsAndVariants) {
    struct Case {
        std::string got;
        const char* expected;
    };
    // Without fields, a record or tuple prints as its bare name, with no brackets. field puts
    // quotes around a string, while field_raw inserts its text unchanged. The last case shows that
    // dbg obeys a width: 7 is padded with seven spaces to fill eight columns.
    const Case cases[] = {
        {DebugStruct("Empty").finish(), "Empty"},
        {DebugStruct("S").field("a", 1).field("b", "x").finish(), R"(S { a: 1, b: "x" })"},
        {DebugStruct("S").field("p", Point{0, 0}).field_raw("raw", "unquoted").finish(),
         "S { p: Point { x: 0, y: 0 }, raw: unquoted }"},
        {DebugTuple("Disconnected").finish(), "Disconnected"},
        {DebugTuple("InvalidBool").field(std::uint8_t{2}).finish(), "InvalidBool(2)"},
        {debug_variant("InvalidEnumValue", 7, "Mode"), R"(InvalidEnumValue(7, "Mode"))"},
        {debug_variant("InternalError", Point{1, 2}), "InternalError(Point { x: 1, y: 2 })"},
        {fmt::format("Digest algorithm {}", dbg(std::optional<std::string>("SHA1"))),
         R"(Digest algorithm Some("SHA1"))"},
        {fmt::format("[{:>8}]", dbg(7)), "[       7]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace velmora::utils
