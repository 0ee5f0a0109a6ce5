// Provider properties on a provider table with fake services: the five constants and
// "Use Context" with size queries and short buffers, the order of the argument checks,
// and the values a set of "Use Context" takes or refuses.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context_support.hpp"
#include "ksp/provider_properties.hpp"
#include "support/error_matchers.hpp"

namespace velmora::ksp {
namespace provider_properties_test {

using test_support::IsError;

using Kind = ProviderPropertyError::Kind;

// Splits each unit low byte first whatever the host's byte order, so 0xD83D becomes 3D D8. No
// terminator is added; callers that need one put it in the text or append it.
std::vector<std::uint8_t> le_units(std::u16string_view units) {
    std::vector<std::uint8_t> out;
    for (char16_t u : units) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

class ProviderProperties : public test_context::ContextSuite {
protected:
    void SetUp() override { provider_ = open(); }

    // The value through a size query, then a buffer of exactly that size.
    std::optional<std::vector<std::uint8_t>> get(const char16_t* name) {
        // Starts at a value no property here has, so a size query that succeeds without writing
        // the size would show up as a mismatch with written below.
        std::uint32_t size = 0xFFFF;
        if (!get_provider_property(*context_, provider_, name, nullptr, 0, &size, 0)) return std::nullopt;
        std::vector<std::uint8_t> out(size);
        std::uint32_t written = 0;
        auto r = get_provider_property(*context_, provider_, name, out.data(), size, &written, 0);
        EXPECT_TRUE(r.has_value());
        EXPECT_EQ(written, size);
        return out;
    }
    std::expected<void, ProviderPropertyError> set(const std::vector<std::uint8_t>& value, std::uint32_t flags = 0) {
        // The data() of an empty vector may be null, and a null input is refused as a null
        // argument. Pointing at a real byte lets a zero-length value reach the check of the value
        // itself.
        static const std::uint8_t nothing = 0;  // an empty value still comes with a buffer
        return set_provider_property(*context_, provider_, u"Use Context", value.empty() ? &nothing : value.data(),
                                     static_cast<std::uint32_t>(value.size()), flags);
    }

    std::uint64_t provider_ = 0;
};

TEST_F(ProviderProperties, ConstantsAndName) {
    struct Case {
        const char16_t* name;
        std::vector<std::uint8_t> value;
    };
    // The view is given its length of 29 so that it keeps the terminating zero: 28 letters and
    // spaces plus one unit, 58 bytes in all. The other values are four-byte numbers, low byte
    // first, so 42, 0, 0, 0 reads as 42.
    const Case cases[] = {
        {u"Name", le_units(std::u16string_view(u"Velmora Key Storage Provider\0", 29))},
        {u"Impl Type", {9, 0, 0, 0}},
        {u"Version", {0x16, 0, 0, 0}},
        {u"Max Name Length", {42, 0, 0, 0}},
        {u"Security Descr Support", {5, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        EXPECT_EQ(get(c.name), c.value);

        // One byte short: the size is reported, the buffer left as it was.
        std::vector<std::uint8_t> small(c.value.size() - 1, 0xAA);
        std::uint32_t needed = 0;
        // For the name this offers 57 bytes where 58 are needed. The silent flag goes along to
        // show that it is accepted: the error is about the buffer, not the flags.
        auto r = get_provider_property(*context_, provider_, c.name, small.data(),
                                       static_cast<std::uint32_t>(small.size()), &needed, platform::NCRYPT_SILENT_FLAG);
        ASSERT_THAT(r, IsError(Kind::BufferTooSmall));
        EXPECT_EQ(r.error().status(), platform::NTE_BUFFER_TOO_SMALL);
        EXPECT_EQ(r.error().display(), "The provider buffer is length " + std::to_string(small.size()) +
                                           " but the requested property is length " + std::to_string(c.value.size()));
        EXPECT_EQ(needed, c.value.size());
        EXPECT_EQ(small, std::vector<std::uint8_t>(c.value.size() - 1, 0xAA));
    }
    // Whichever name opened the entry, it is the provider's own name.
    const std::uint64_t legacy = open(std::string(kLegacyProviderName));
    std::uint32_t size = 0;
    ASSERT_TRUE(get_provider_property(*context_, legacy, u"Name", nullptr, 0, &size, 0).has_value());
    // The same 29 units of two bytes as through the other handle.
    EXPECT_EQ(size, 58u);
}

TEST_F(ProviderProperties, UseContextIsSharedByTheEntrysHandles) {
    // A start value other than zero shows that the call really writes the size of an unset
    // property.
    std::uint32_t size = 77;
    std::uint8_t untouched = 0xAA;
    ASSERT_TRUE(get_provider_property(*context_, provider_, u"Use Context", &untouched, 0, &size, 0).has_value());
    EXPECT_EQ(size, 0u);  // nothing set: empty, not an error
    EXPECT_EQ(untouched, 0xAA);

    const std::u16string text = u"ctx \xD83D\xDE00 \0inner";  // a pair and an inner zero unit stay
    std::vector<std::uint8_t> value = le_units(text);
    // le_units adds no terminator, and a value that does not end in a zero unit is refused, so the
    // two zero bytes are appended here.
    value.push_back(0);
    value.push_back(0);
    ASSERT_TRUE(set(value).has_value());
    // Opened after the value was set, and still sees it, because the value is kept in the entry.
    const std::uint64_t second = open();
    std::uint32_t through_second = 0;
    ASSERT_TRUE(get_provider_property(*context_, second, u"Use Context", nullptr, 0, &through_second, 0).has_value());
    EXPECT_EQ(through_second, value.size());
    EXPECT_EQ(get(u"Use Context"), value);

    // Setting an empty text differs from never setting one: this reads back as two bytes, the
    // unset property as none.
    ASSERT_TRUE(set({0, 0}).has_value());  // the empty text reads back as its terminating unit
    EXPECT_EQ(get(u"Use Context"), (std::vector<std::uint8_t>{0, 0}));
}

TEST_F(ProviderProperties, UseContextValuesThatAreNotWholeTexts) {
    // A valid value goes in first, so that every refusal below can be shown to leave it alone.
    ASSERT_TRUE(set({'o', 0, 'k', 0, 0, 0}).has_value());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> value;
        Kind kind;
        platform::SECURITY_STATUS status;
    };
    // The first four values fail on shape: too short, not a whole number of two-byte units, or a
    // last unit that is not zero. The surrogate case has a proper terminator after the unit 0xD800
    // and fails only in the conversion, hence the other kind and status.
    const Case cases[] = {
        {"empty", {}, Kind::InvalidValue, platform::NTE_INVALID_PARAMETER},
        {"one byte", {0}, Kind::InvalidValue, platform::NTE_INVALID_PARAMETER},
        {"odd count", {'a', 0, 0, 0, 0}, Kind::InvalidValue, platform::NTE_INVALID_PARAMETER},
        {"no terminator", {'a', 0, 'b', 0}, Kind::InvalidValue, platform::NTE_INVALID_PARAMETER},
        {"lone surrogate", {0x00, 0xD8, 0, 0}, Kind::Utf16Error, platform::NTE_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = set(c.value);
        ASSERT_THAT(r, IsError(c.kind));
        EXPECT_EQ(r.error().status(), c.status);
        EXPECT_EQ(get(u"Use Context"), (std::vector<std::uint8_t>{'o', 0, 'k', 0, 0, 0}));  // kept
    }
    auto surrogate = set({0x00, 0xD8, 0, 0});
    EXPECT_EQ(surrogate.error().display(), "Failed to convert String from UTF-16: invalid utf-16: lone surrogate found");
}

TEST_F(ProviderProperties, GetChecksInOrder) {
    // The two lengths lie on either side of the limit: 64 units pass the length check and fail as
    // an unknown name, 65 fail on length.
    const std::u16string long64(64, u'x');
    const std::u16string long65(65, u'x');
    const char16_t lone[] = {0xD800, 0};
    std::uint32_t size = 0;
    struct Case {
        const char* name;
        std::uint64_t provider;
        const char16_t* property;
        std::uint32_t* result;
        std::uint32_t flags;
        Kind kind;
        std::string text;
    };
    // A handle that this test never opened.
    const std::uint64_t bad = 0x2000000000FFFFFF;
    // Many rows carry more than one wrong argument and expect the one that is checked first. A
    // null name comes first, then a name that does not decode, then a null result pointer, then
    // the handle. Length and handle are both checked before the flags, and the flags before the
    // name is looked up. Names match exactly, so case and a trailing space count.
    const Case cases[] = {
        {"both null", provider_, nullptr, nullptr, 0, Kind::NullArgument, "Argument expected to be non-null: pszProperty"},
        {"bad handle, null result", bad, u"Name", nullptr, 0, Kind::NullArgument, "Argument expected to be non-null: pcbResult"},
        {"lone surrogate first", bad, lone, nullptr, 0x1, Kind::UnsupportedProperty, "The provider property name  is not supported"},
        {"bad handle", bad, u"Name", &size, 0x1, Kind::InvalidProviderHandle, "Invalid Provider Handle"},
        {"65 units", provider_, long65.c_str(), &size, 0x1, Kind::PropertyNameTooLong,
         "Property name length 65 greater than max length 64"},
        {"64 units", provider_, long64.c_str(), &size, 0, Kind::UnsupportedProperty,
         "The provider property name " + std::string(64, 'x') + " is not supported"},
        {"bad flags", provider_, u"Bogus", &size, 0x41, Kind::InvalidFlags, "Invalid Flags: 65"},
        {"other flag", provider_, u"Name", &size, 0x1, Kind::InvalidFlags, "Invalid Flags: 1"},
        {"lower case", provider_, u"name", &size, 0, Kind::UnsupportedProperty, "The provider property name name is not supported"},
        {"upper case", provider_, u"NAME", &size, 0, Kind::UnsupportedProperty, "The provider property name NAME is not supported"},
        {"trailing space", provider_, u"Name ", &size, 0, Kind::UnsupportedProperty,
         "The provider property name Name  is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null buffer of length zero would make this a plain size query, so the buffer adds no
        // error of its own.
        auto r = get_provider_property(*context_, c.provider, c.property, nullptr, 0, c.result, c.flags);
        EXPECT_THAT(r, IsError(c.kind, c.text));
    }
}

TEST_F(ProviderProperties, SetChecksInOrder) {
    const std::u16string long65(65, u'x');
    // A low surrogate with no high one before it. A set reports it as a conversion error, while a
    // get calls an undecodable name unsupported.
    const char16_t lone[] = {u'a', 0xDC00, 0};
    // A valid value, the letter v and its terminator, so the errors below come from the other
    // arguments.
    const std::uint8_t value[] = {'v', 0, 0, 0};
    const std::uint64_t bad = 0x2000000000FFFFFF;
    struct Case {
        const char* name;
        std::uint64_t provider;
        const char16_t* property;
        const std::uint8_t* input;
        std::uint32_t flags;
        Kind kind;
        platform::SECURITY_STATUS status;
    };
    // The order differs from that of a get: here the handle is checked even before a null name.
    // Null input and bad flags are still found before the name is looked up. A read-only property
    // is refused just like an unknown one, and the 0x40 in the last row is the accepted silent
    // flag.
    const Case cases[] = {
        {"bad handle before null name", bad, nullptr, value, 0, Kind::InvalidProviderHandle, platform::NTE_INVALID_HANDLE},
        {"null name", provider_, nullptr, value, 0, Kind::NullArgument, platform::NTE_INVALID_PARAMETER},
        {"65 units", provider_, long65.c_str(), value, 0, Kind::PropertyNameTooLong, platform::NTE_INVALID_PARAMETER},
        {"lone surrogate name", provider_, lone, value, 0, Kind::Utf16Error, platform::NTE_FAIL},
        {"null input before the name", provider_, u"Bogus", nullptr, 0, Kind::NullArgument, platform::NTE_INVALID_PARAMETER},
        {"flags before the name", provider_, u"Bogus", value, 0x2, Kind::InvalidFlags, platform::NTE_BAD_FLAGS},
        {"read-only property", provider_, u"Name", value, 0, Kind::UnsupportedProperty, platform::NTE_NOT_SUPPORTED},
        {"unknown property", provider_, u"Bogus", value, 0x40, Kind::UnsupportedProperty, platform::NTE_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = set_provider_property(*context_, c.provider, c.property, c.input, sizeof value, c.flags);
        ASSERT_THAT(r, IsError(c.kind));
        EXPECT_EQ(r.error().status(), c.status);
    }
    // None of the refused calls stored anything.
    EXPECT_EQ(*context_->use_context(provider_), std::nullopt);
}

}  // namespace provider_properties_test
}  // namespace velmora::ksp
