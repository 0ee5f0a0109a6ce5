#include "dispatcher/log_line.hpp"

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

}  // namespace log_line_test
}  // namespace velmora::dispatcher
