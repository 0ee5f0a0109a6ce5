#include "support/error_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <type_traits>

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

// An error that may carry one block, itself an error that may carry blocks.
template <class Block>
class Carrying {
public:
    Carrying(Kind kind, std::string text, std::optional<Block> block) : kind_(kind), text_(std::move(text)), block_(block) {}
    Kind kind() const { return kind_; }
    std::string display() const { return text_; }
    template <class B>
    const B* payload_as() const {
        if constexpr (std::is_same_v<B, Block>) return block_ ? &*block_ : nullptr;
        return nullptr;
    }

private:
    Kind kind_;
    std::string text_;
    std::optional<Block> block_;
};

using Middle = Carrying<SampleError>;
using Outer = Carrying<Middle>;

TEST(IsError, MatchesNestedBlocks) {
    const Outer outer(Kind::Io, "outer", Middle(Kind::Parse, "middle", SampleError(Kind::Io, "inner")));
    const std::expected<int, Outer> failed = std::unexpected(outer);
    EXPECT_THAT(failed, IsError(Kind::Io, "outer",
                                HasBlock<Middle>(IsError(Kind::Parse, "middle",
                                                         HasBlock<SampleError>(IsError(Kind::Io, "inner"))))));
    EXPECT_THAT(outer, IsError(Kind::Io, HasBlock<Middle>(IsError(Kind::Parse)), NoBlock<SampleError>()));

    struct Case {
        const char* what;
        ::testing::Matcher<const Outer&> matcher;
        std::string explanation;
    };
    const std::string head = "which is an error of kind 1 with display() \"outer\", ";
    const std::string middle = "whose " + ::testing::internal::GetTypeName<Middle>() +
                               " block which is an error of kind 0 with display() \"middle\"";
    const Case cases[] = {
        {"a block of another kind", IsError(Kind::Io, HasBlock<Middle>(IsError(Kind::Io))),
         head + middle + ": the kind differs"},
        {"a nested block's text",
         IsError(Kind::Io, HasBlock<Middle>(IsError(Kind::Parse, HasBlock<SampleError>(IsError(Kind::Io, "other"))))),
         head + middle + ", whose " + ::testing::internal::GetTypeName<SampleError>() +
             " block which is an error of kind 1 (Io(..)) with display() \"inner\": the text differs"},
        {"a block that is absent", IsError(Kind::Io, HasBlock<SampleError>(IsError(Kind::Io))),
         head + "which carries no " + ::testing::internal::GetTypeName<SampleError>()},
        {"a block that should be absent", IsError(Kind::Io, NoBlock<Middle>()),
         head + "which carries a " + ::testing::internal::GetTypeName<Middle>()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.matcher.Matches(outer));
        EXPECT_EQ(explain(c.matcher, outer), c.explanation);
    }
    // The outer error's own checks come first.
    EXPECT_THAT(outer, Not(IsError(Kind::Parse, HasBlock<Middle>(IsError(Kind::Parse)))));
    EXPECT_EQ(DescribeMatcher<Outer>(IsError(Kind::Io, HasBlock<Middle>(IsError(Kind::Parse)), NoBlock<SampleError>())),
              "is an error of kind 1, carrying a " + ::testing::internal::GetTypeName<Middle>() +
                  " block that is an error of kind 0, carrying no " + ::testing::internal::GetTypeName<SampleError>());
}

TEST(IsError, Descriptions) {
    EXPECT_EQ(DescribeMatcher<SampleError>(IsError(Kind::Io, "Failed to read")),
              "is an error of kind 1 with display() \"Failed to read\"");
    EXPECT_EQ(DescribeMatcher<SampleError>(IsError(Kind::Parse)), "is an error of kind 0");
    EXPECT_EQ(DescribeMatcher<SampleError>(IsError(Kind::Parse), true), "is not an error of kind 0");
}

}  // namespace error_matchers_test
}  // namespace velmora::test_support
