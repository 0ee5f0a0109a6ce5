#pragma once
// IsError(kind, text): matches an error value, or a std::expected holding one, whose kind()
// equals `kind` and whose display() equals `text`. IsError(kind) checks the kind alone.
//   EXPECT_THAT(result, IsError(ConfigErrorKind::Parse, "Failed to parse config"));

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include <gmock/gmock.h>

namespace velmora::test_support {
namespace error_matchers_detail {

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

// Kinds are scoped enums, which gtest would print as raw bytes.
template <class Kind>
std::string kind_text(const Kind& kind) {
    if constexpr (std::is_enum_v<Kind>) {
        return std::to_string(static_cast<long long>(std::to_underlying(kind)));
    } else {
        return ::testing::PrintToString(kind);
    }
}

template <class Kind>
class IsErrorMatcher {
public:
    IsErrorMatcher(Kind kind, std::optional<std::string> text) : kind_(kind), text_(std::move(text)) {}

    template <class T>
    bool MatchAndExplain(const T& value, ::testing::MatchResultListener* listener) const {
        if constexpr (IsExpected<T>::value) {
            if (value.has_value()) {
                *listener << "which holds a value, not an error";
                return false;
            }
            return match_error(value.error(), listener);
        } else {
            return match_error(value, listener);
        }
    }

    void DescribeTo(std::ostream* os) const { describe(os, "is"); }
    void DescribeNegationTo(std::ostream* os) const { describe(os, "is not"); }

private:
    template <class E>
    bool match_error(const E& error, ::testing::MatchResultListener* listener) const {
        const auto kind = error.kind();
        const std::string display = error.display();
        *listener << "which is an error of kind " << kind_text(kind);
        if constexpr (requires { error.debug(); }) *listener << " (" << error.debug() << ")";
        *listener << " with display() " << ::testing::PrintToString(display);
        if (!(kind == kind_)) {
            *listener << ": the kind differs";
            return false;
        }
        if (text_ && display != *text_) {
            *listener << ": the text differs";
            return false;
        }
        return true;
    }

    void describe(std::ostream* os, const char* verb) const {
        *os << verb << " an error of kind " << kind_text(kind_);
        if (text_) *os << " with display() " << ::testing::PrintToString(*text_);
    }

    Kind kind_;
    std::optional<std::string> text_;
};

}  // namespace error_matchers_detail

template <class Kind>
::testing::PolymorphicMatcher<error_matchers_detail::IsErrorMatcher<Kind>> IsError(Kind kind, std::string text) {
    return ::testing::MakePolymorphicMatcher(error_matchers_detail::IsErrorMatcher<Kind>(kind, std::move(text)));
}

template <class Kind>
::testing::PolymorphicMatcher<error_matchers_detail::IsErrorMatcher<Kind>> IsError(Kind kind) {
    return ::testing::MakePolymorphicMatcher(error_matchers_detail::IsErrorMatcher<Kind>(kind, std::nullopt));
}

}  // namespace velmora::test_support
