// Text made safe for one log line: what each kind of character becomes, and that two
// different texts never log alike.

#include "config/log_safe.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velmora::config {
namespace log_safe_test {

TEST(LogSafe, EachKindOfCharacter) {
    const struct {
        const char* what;
        std::string text;
        std::string logged;
    } cases[] = {
        {"plain text", "key-1 name_2.x", "key-1 name_2.x"},
        {"line feed, return, tab", "a\nb\rc\td", R"(a\nb\rc\td)"},
        {"backslash", R"(a\b)", R"(a\\b)"},
        {"backslash and n", R"(a\nb)", R"(a\\nb)"},
        {"other controls and DEL", std::string("\x01\x1b[0m\x7f", 6), R"(\u{1}\u{1b}[0m\u{7f})"},
        {"a zero byte", std::string("a\0b", 3), R"(a\u{0}b)"},
        {"letters beyond ASCII", "cl\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91", "cl\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91"},
        {"next line U+0085", "a\xC2\x85" "b", R"(a\u{85}b)"},
        {"other C1 controls", "\xC2\x80\xC2\x9F\xC2\xA0", "\\u{80}\\u{9f}\xC2\xA0"},
        {"line separator U+2028", "a\xE2\x80\xA8" "b", R"(a\u{2028}b)"},
        {"paragraph separator U+2029", "a\xE2\x80\xA9" "b", R"(a\u{2029}b)"},
        {"a lone high byte", "a\x85" "b", R"(a\x{85}b)"},
        {"a cut sequence", "a\xE2\x80", R"(a\x{e2}\x{80})"},
        {"an overlong form", "\xC0\x8A", R"(\x{c0}\x{8a})"},
        {"a surrogate", "\xED\xA0\x80", R"(\x{ed}\x{a0}\x{80})"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"(\x{f4}\x{90}\x{80}\x{80})"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_safe(c.text), c.logged) << c.what;
}

// A name holding a line feed and one holding a backslash and an n, and the other pairs
// an escape could confuse, log as different texts, none of them on two lines.
TEST(LogSafe, DifferentTextsLogDifferently) {
    const std::string texts[] = {
        "a\nb", R"(a\nb)", "a\\\nb", R"(a\\nb)", "a\x7f" "b", R"(a\u{7f}b)", "a\xC2\x85" "b", R"(a\u{85}b)", "a\x85" "b",
        R"(a\x{85}b)", "a\xE2\x80\xA8" "b", R"(a\u{2028}b)",
    };
    std::set<std::string> logged;
    for (const auto& t : texts) {
        const std::string line = log_safe(t);
        EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << line;
        logged.insert(line);
    }
    EXPECT_EQ(logged.size(), std::size(texts));
}

}  // namespace log_safe_test
}  // namespace velmora::config
