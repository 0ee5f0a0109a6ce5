/*
 * Builds gmock matchers that look inside an error and explain a mismatch in words. IsError wraps
 * an IsErrorMatcher, which unwraps a std::expected if need be, then compares kind, text and blocks
 * in that order and stops at the first difference. HasBlock fetches a block from the error and
 * runs its inner IsError matcher on it, which may hold block matchers of its own; that recursion
 * gives the nesting.
 */
#pragma once
// IsError(kind, text): matches an error value, or a std::expected holding one, whose kind()
// equals `kind` and whose display() equals `text`. IsError(kind) checks the kind alone.
//   EXPECT_THAT(result, IsError(ConfigErrorKind::Parse, "Failed to parse config"));
// Further arguments match the error blocks it carries (payload_as<B>()), to any depth:
// HasBlock<B>(IsError(...)) wants a block B that the inner matcher matches, NoBlock<B>()
// wants none.
//   EXPECT_THAT(result, IsError(OpKind::KeyUsage, HasBlock<core::KeyUsageError>(IsError(UsageKind::NotPermitted)),
//                               NoBlock<core::DeviceError>()));

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <gmock/gmock.h>

namespace velmora::test_support {
namespace error_matchers_detail {

// Chooses the branch in MatchAndExplain at compile time; the specialisation below also covers
// std::expected<void, E>.
template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

// Kinds are scoped enums, which gtest would print as raw bytes.
template <class Kind>
std::string kind_text(const Kind& kind) {
    if constexpr (std::is_enum_v<Kind>) {
        // Going through the underlying integer prints a kind of value 3 as "3", even when the enum
        // is based on a character type.
        return std::to_string(static_cast<long long>(std::to_underlying(kind)));
    } else {
        return ::testing::PrintToString(kind);
    }
}

// What a block matcher must offer: it is matched against the error itself.
template <class M>
concept BlockMatcher = requires { typename M::IsBlockMatcher; };

// Names no error type: one matcher fits whatever offers kind() and display(), plus payload_as() if
// blocks are given. The member templates are instantiated for the type under test.
template <class Kind, class... Blocks>
class IsErrorMatcher {
public:
    IsErrorMatcher(Kind kind, std::optional<std::string> text, Blocks... blocks)
        : kind_(kind), text_(std::move(text)), blocks_(std::move(blocks)...) {}

    template <class T>
    bool MatchAndExplain(const T& value, ::testing::MatchResultListener* listener) const {
        // Must be if constexpr: a plain error has no has_value(), so the first branch would not
        // compile for it. Blocks handed over by HasBlock take the second branch.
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
    // Writes the actual kind and text to the listener before comparing, so the message shows the
    // whole error whichever check fails.
    template <class E>
    bool match_error(const E& error, ::testing::MatchResultListener* listener) const {
        const auto kind = error.kind();
        const std::string display = error.display();
        *listener << "which is an error of kind " << kind_text(kind);
        // debug() is optional: for an error type without it the requires expression is false and
        // the call is discarded.
        if constexpr (requires { error.debug(); }) *listener << " (" << error.debug() << ")";
        *listener << " with display() " << ::testing::PrintToString(display);
        if (!(kind == kind_)) {
            *listener << ": the kind differs";
            return false;
        }
        // Without a text this check is skipped. An empty text is still a text and matches only an
        // empty display().
        if (text_ && display != *text_) {
            *listener << ": the text differs";
            return false;
        }
        // The fold runs the block matchers left to right and stops at the first that fails. With
        // no blocks it yields true, so kind and text alone decide.
        return std::apply([&](const auto&... block) { return (match_block(block, error, listener) && ...); }, blocks_);
    }

    template <class B, class E>
    static bool match_block(const B& block, const E& error, ::testing::MatchResultListener* listener) {
        ::testing::StringMatchResultListener inner;
        if (block.MatchAndExplain(error, &inner)) return true;
        *listener << ", " << inner.str();
        return false;
    }

    // Serves both the plain and the negated description; only the verb differs, and the blocks are
    // always described positively. That is why block matchers need no DescribeNegationTo.
    void describe(std::ostream* os, const char* verb) const {
        *os << verb << " an error of kind " << kind_text(kind_);
        if (text_) *os << " with display() " << ::testing::PrintToString(*text_);
        std::apply([&](const auto&... block) { ((*os << ", ", block.DescribeTo(os)), ...); }, blocks_);
    }

    Kind kind_;
    std::optional<std::string> text_;
    std::tuple<Blocks...> blocks_;
};

// A block B of the error that `inner` (an IsError matcher) matches.
template <class B, class Inner>
class HasBlockMatcher {
public:
    using IsBlockMatcher = void;
    explicit HasBlockMatcher(Inner inner) : inner_(std::move(inner)) {}

    template <class E>
    bool MatchAndExplain(const E& error, ::testing::MatchResultListener* listener) const {
        // payload_as gives a pointer, null when the error carries no such block. A missing block
        // is a mismatch with its own explanation, and the inner matcher is never asked.
        const B* block = error.template payload_as<B>();
        if (block == nullptr) {
            *listener << "which carries no " << ::testing::internal::GetTypeName<B>();
            return false;
        }
        *listener << "whose " << ::testing::internal::GetTypeName<B>() << " block ";
        // impl() reaches the matcher inside gmock's PolymorphicMatcher, so it can be called on a B
        // directly. The inner matcher must therefore be one that MakePolymorphicMatcher made, as
        // IsError's result is.
        return inner_.impl().MatchAndExplain(*block, listener);
    }
    void DescribeTo(std::ostream* os) const {
        *os << "carrying a " << ::testing::internal::GetTypeName<B>() << " block that ";
        inner_.impl().DescribeTo(os);
    }

private:
    Inner inner_;
};

// No block B on the error.
template <class B>
class NoBlockMatcher {
public:
    using IsBlockMatcher = void;

    template <class E>
    bool MatchAndExplain(const E& error, ::testing::MatchResultListener* listener) const {
        // Success explains nothing; only an unexpected block is reported, by its type.
        if (error.template payload_as<B>() == nullptr) return true;
        *listener << "which carries a " << ::testing::internal::GetTypeName<B>();
        return false;
    }
    void DescribeTo(std::ostream* os) const { *os << "carrying no " << ::testing::internal::GetTypeName<B>(); }
};

}  // namespace error_matchers_detail

// The BlockMatcher constraint keeps the two overloads apart: a string literal in second place is
// no block matcher, so it can only be the text here, while a HasBlock there does not convert to
// std::string and selects the overload below.
template <class Kind, error_matchers_detail::BlockMatcher... Blocks>
::testing::PolymorphicMatcher<error_matchers_detail::IsErrorMatcher<Kind, Blocks...>> IsError(Kind kind, std::string text,
                                                                                               Blocks... blocks) {
    return ::testing::MakePolymorphicMatcher(
        error_matchers_detail::IsErrorMatcher<Kind, Blocks...>(kind, std::move(text), std::move(blocks)...));
}

template <class Kind, error_matchers_detail::BlockMatcher... Blocks>
::testing::PolymorphicMatcher<error_matchers_detail::IsErrorMatcher<Kind, Blocks...>> IsError(Kind kind, Blocks... blocks) {
    return ::testing::MakePolymorphicMatcher(
        error_matchers_detail::IsErrorMatcher<Kind, Blocks...>(kind, std::nullopt, std::move(blocks)...));
}

// B is named by the caller and Inner deduced, as in HasBlock<B>(IsError(kind)).
template <class B, class Inner>
error_matchers_detail::HasBlockMatcher<B, Inner> HasBlock(Inner inner) {
    return error_matchers_detail::HasBlockMatcher<B, Inner>(std::move(inner));
}

// B appears in no parameter, so the caller has to spell it out.
template <class B>
error_matchers_detail::NoBlockMatcher<B> NoBlock() {
    return {};
}

}  // namespace velmora::test_support
