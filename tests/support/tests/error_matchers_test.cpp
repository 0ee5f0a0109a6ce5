#include "support/error_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>

namespace velmora::test_support {
namespace error_matchers_test {

using ::testing::DescribeMatcher;
using ::testing::Not;

enum class Kind { Parse, Io };

class SampleError {
public:
    SampleError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind() const { return kind_; }
    std::string display() const { return text_; }
    std::string debug() const { return kind_ == Kind::Parse ? "Parse(..)" : "Io(..)"; }

private:
    Kind kind_;
    std::string text_;
};

template <class M, class T>
std::string explain(const M& matcher, const T& value) {
    ::testing::StringMatchResultListener listener;
    (void)::testing::ExplainMatchResult(matcher, value, &listener);
    return listener.str();
}

TEST(IsError, MatchesAnErrorAndAnExpectedHoldingOne) {
    const SampleError error(Kind::Parse, "Failed to parse");
    const std::expected<int, SampleError> failed = std::unexpected(error);
    EXPECT_THAT(error, IsError(Kind::Parse, "Failed to parse"));
    EXPECT_THAT(error, IsError(Kind::Parse));
    EXPECT_THAT(failed, IsError(Kind::Parse, "Failed to parse"));
    EXPECT_THAT(failed, IsError(Kind::Parse));
    const std::expected<void, SampleError> failed_void = std::unexpected(error);
    EXPECT_THAT(failed_void, IsError(Kind::Parse, "Failed to parse"));
}

TEST(IsError, RefusalsSayWhatDiffers) {
    const SampleError error(Kind::Io, "Failed to read");
    struct Case {
        const char* what;
        ::testing::Matcher<const SampleError&> matcher;
        std::string explanation;
    };
    const Case cases[] = {
        {"kind", IsError(Kind::Parse, "Failed to read"),
         "which is an error of kind 1 (Io(..)) with display() \"Failed to read\": the kind differs"},
        {"kind alone", IsError(Kind::Parse),
         "which is an error of kind 1 (Io(..)) with display() \"Failed to read\": the kind differs"},
        {"text", IsError(Kind::Io, "Failed to write"),
         "which is an error of kind 1 (Io(..)) with display() \"Failed to read\": the text differs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.matcher.Matches(error));
        EXPECT_EQ(explain(c.matcher, error), c.explanation);
    }

    const std::expected<int, SampleError> value = 7;
    EXPECT_THAT(value, Not(IsError(Kind::Io)));
    EXPECT_EQ(explain(IsError(Kind::Io, "Failed to read"), value), "which holds a value, not an error");
}

TEST(IsError, Descriptions) {
    EXPECT_EQ(DescribeMatcher<SampleError>(IsError(Kind::Io, "Failed to read")),
              "is an error of kind 1 with display() \"Failed to read\"");
    EXPECT_EQ(DescribeMatcher<SampleError>(IsError(Kind::Parse)), "is an error of kind 0");
    EXPECT_EQ(DescribeMatcher<SampleError>(IsError(Kind::Parse), true), "is not an error of kind 0");
}

}  // namespace error_matchers_test
}  // namespace velmora::test_support
