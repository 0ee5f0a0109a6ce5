#include "dispatcher/log_line.hpp"

#include <initializer_list>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace velmora::dispatcher {
namespace log_line_test {

constexpr const char* kLiteral = "Processing new packet received from remote.";

// A literal line keeps the literal itself (no copy, no heap block); a made one keeps its
// own text; both read and compare by their text, before and after the lines move on.
TEST(LogLine, LiteralAndMadeTextsReadTheSameAfterAMove) {
    struct Case {
        const char* name;
        LogText text;
        bool literal;
    };
    const std::string long_text = std::string(kLiteral) + " And more than fits in place.";
    Case cases[] = {
        {"a literal", LogText(kLiteral), true},
        {"a short made text", LogText(std::string("short")), false},
        {"a long made text", LogText(std::string(long_text)), false},
        {"an empty made text", LogText(std::string()), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected(c.text.view());
        if (c.literal) {
            EXPECT_EQ(c.text.view().data(), kLiteral);
        }
        LogLines lines;
        lines.push_back(LogLine{platform::LogLevel::trace, "target", std::move(c.text)});
        LogLines moved = std::move(lines);
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(moved[0].text.view(), expected);
        if (c.literal) {
            EXPECT_EQ(moved[0].text.view().data(), kLiteral);
        }
        EXPECT_EQ(moved[0].text, LogText(std::string(expected)));
    }
    EXPECT_NE(LogText(kLiteral), LogText(std::string("other")));
}

// Lines move whole, in order, by construction and by assignment over lines already there;
// the list moved from is left empty.
TEST(LogLine, ListsOfAnyLengthMoveWholeAndLeaveTheSourceEmpty) {
    auto lines_of = [](std::initializer_list<const char*> texts) {
        LogLines out;
        for (const char* t : texts) out.push_back(LogLine{platform::LogLevel::debug, "target", LogText(std::string(t))});
        return out;
    };
    struct Case {
        const char* name;
        std::initializer_list<const char*> source;
        std::initializer_list<const char*> target;  // what the assigned-to list held before
    };
    const Case cases[] = {
        {"none over none", {}, {}},
        {"none over one", {}, {"old"}},
        {"one over none", {"a"}, {}},
        {"one over two", {"a"}, {"old", "older"}},
        {"two over none", {"a", "b"}, {}},
        {"three over one", {"a", "b", "c"}, {"old"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LogLines expected = lines_of(c.source);

        LogLines source = lines_of(c.source);
        LogLines constructed(std::move(source));
        EXPECT_EQ(constructed, expected);
        EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)

        LogLines assigned = lines_of(c.target);
        assigned = std::move(constructed);
        EXPECT_EQ(assigned, expected);
        EXPECT_TRUE(constructed.empty());  // NOLINT(bugprone-use-after-move)

        // A list moved from takes new lines like a fresh one.
        constructed.push_back(LogLine{platform::LogLevel::info, "target", "after"});
        ASSERT_EQ(constructed.size(), 1u);
        EXPECT_EQ(constructed[0].text.view(), "after");
    }
}

}  // namespace log_line_test
}  // namespace velmora::dispatcher
