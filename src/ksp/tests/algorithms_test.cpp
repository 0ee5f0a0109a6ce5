// Algorithm enumeration and look-up on a provider table with fake services.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "context_support.hpp"
#include "ksp/algorithms.hpp"
#include "ksp/buffer_registry.hpp"
#include "support/error_matchers.hpp"

namespace velmora::ksp {
namespace algorithms_test {

using test_support::IsError;

// Copies up to the terminating zero unit, so pszName must not be null.
std::u16string name_of(const platform::NCryptAlgorithmName& r) { return std::u16string(r.pszName); }

// Each test gets its own provider handle, opened on the context that the base suite supplies.
class Algorithms : public test_context::ContextSuite {
protected:
    void SetUp() override { provider_ = open(); }
    std::uint64_t provider_ = 0;
};

TEST_F(Algorithms, EveryServedOperationGetsTheWholeList) {
    // Zero asks for no particular operation, and the other masks each share at least one bit with
    // 0x14, the operations of the RSA entry. The mask does not filter single entries: 0x4 still
    // returns the ECDSA names, whose operations are 0x10.
    for (std::uint32_t operations : {0x0u, 0x10u, 0x4u, 0x1Fu, 0x14u}) {
        SCOPED_TRACE(operations);
        std::uint32_t count = 0;
        platform::NCryptAlgorithmName* list = nullptr;
        ASSERT_TRUE(enum_algorithms(*context_, provider_, operations, &count, &list, platform::NCRYPT_SILENT_FLAG).has_value());
        // These checks stop the test before the list is indexed with too few entries or through a
        // null pointer.
        ASSERT_EQ(count, 4u);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(name_of(list[0]), u"RSA");
        EXPECT_EQ(list[0].dwClass, 3u);
        EXPECT_EQ(list[0].dwAlgOperations, 0x14u);
        const char16_t* ec[] = {u"ECDSA_P256", u"ECDSA_P384", u"ECDSA_P521"};
        // RSA takes index 0, so the curve names are shifted by one: list[1] is compared with
        // ec[0].
        for (int i = 1; i < 4; ++i) {
            EXPECT_EQ(name_of(list[i]), ec[i - 1]);
            EXPECT_EQ(list[i].dwClass, 5u);
            EXPECT_EQ(list[i].dwAlgOperations, 0x10u);
            EXPECT_EQ(list[i].dwFlags, 0u);
        }
        // The list is registered as handed out until it is freed. The first free succeeds and the
        // second is refused, which shows that the registry forgets a block once it is released.
        // Freeing inside the loop also gives back the block of each mask.
        EXPECT_TRUE(BufferRegistry::instance().is_handed_out(list));
        EXPECT_TRUE(BufferRegistry::instance().free_buffer(list));  // the block alone; the names are constant
        EXPECT_FALSE(BufferRegistry::instance().free_buffer(list));
    }
}

TEST_F(Algorithms, EnumerationRefusals) {
    using Kind = EnumAlgorithmError::Kind;
    // 99 is a value no successful call here would write, so a changed count reveals a write on a
    // failing path. The same count and list serve all cases.
    std::uint32_t count = 99;
    platform::NCryptAlgorithmName* list = nullptr;
    struct Case {
        const char* name;
        std::uint64_t provider;
        std::uint32_t operations;
        std::uint32_t* count;
        platform::NCryptAlgorithmName** list;
        std::uint32_t flags;
        Kind kind;
        platform::SECURITY_STATUS status;
    };
    // The first row breaks two rules at once, handle and flags, and expects the handle error,
    // which fixes the order of the checks. The refused masks 0x1, 0x2 and 0x8 share no bit with
    // 0x14.
    const Case cases[] = {
        {"unknown handle before flags", 0x2000000000FFFFFF, 0, &count, &list, 0x1, Kind::ProviderContext,
         platform::NTE_INVALID_HANDLE},
        {"flags", provider_, 0, &count, &list, 0x1, Kind::InvalidFlags, platform::NTE_BAD_FLAGS},
        {"cipher only", provider_, 0x1, &count, &list, 0, Kind::UnsupportedOperation, platform::NTE_NOT_SUPPORTED},
        {"hash only", provider_, 0x2, &count, &list, 0, Kind::UnsupportedOperation, platform::NTE_NOT_SUPPORTED},
        {"secret agreement only", provider_, 0x8, &count, &list, 0, Kind::UnsupportedOperation, platform::NTE_NOT_SUPPORTED},
        {"null count", provider_, 0, nullptr, &list, 0, Kind::NullArgument, platform::NTE_INVALID_PARAMETER},
        {"null list", provider_, 0, &count, nullptr, 0, Kind::NullArgument, platform::NTE_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = enum_algorithms(*context_, c.provider, c.operations, c.count, c.list, c.flags);
        // Must be an ASSERT: reading error() from a result that holds a value is undefined, so the
        // test has to stop here on an unexpected success.
        ASSERT_THAT(r, IsError(c.kind));
        EXPECT_EQ(r.error().status(), c.status);
        EXPECT_EQ(count, 99u);  // nothing written on a failure
        EXPECT_EQ(list, nullptr);
    }
    // With valid flags the same handle fails too, and the error must expose the underlying open
    // provider error and show its text.
    auto unknown = enum_algorithms(*context_, 0x2000000000FFFFFF, 0, &count, &list, 0);
    ASSERT_NE(unknown.error().open_provider_error(), nullptr);
    EXPECT_EQ(unknown.error().display(), "Invalid Provider Handle");
}

TEST_F(Algorithms, LookUp) {
    using Kind = IsAlgorithmSupportedError::Kind;
    for (const char16_t* supported : {u"RSA", u"ECDSA_P256", u"ECDSA_P384", u"ECDSA_P521"}) {
        EXPECT_TRUE(is_algorithm_supported(*context_, provider_, supported, platform::NCRYPT_SILENT_FLAG).has_value());
    }
    // 0xD800 is a high surrogate with no low surrogate after it, so the text is not valid UTF-16.
    // The closing zero still ends the string where a reader expects it.
    const char16_t lone[] = {u'R', 0xD800, 0};
    struct Case {
        const char* name;
        std::uint64_t provider;
        const char16_t* algorithm;
        std::uint32_t flags;
        Kind kind;
        platform::SECURITY_STATUS status;
    };
    // Rows with several faults fix the order of the checks: null name, then text conversion, then
    // handle, then flags. Names are matched exactly, so "rsa" is refused although "RSA" is served.
    // Text that does not convert has its own kind but the same status as an unknown algorithm. In
    // 0x41 the accepted silent flag does not excuse the extra bit 0x1.
    const Case cases[] = {
        {"lower case", provider_, u"rsa", 0, Kind::UnsupportedOperation, platform::NTE_NOT_SUPPORTED},
        {"P-224", provider_, u"ECDSA_P224", 0, Kind::UnsupportedOperation, platform::NTE_NOT_SUPPORTED},
        {"AES", provider_, u"AES", 0, Kind::UnsupportedOperation, platform::NTE_NOT_SUPPORTED},
        {"null before the handle", 0x2000000000FFFFFF, nullptr, 0x1, Kind::NullArgument, platform::NTE_INVALID_PARAMETER},
        {"not text before the handle", 0x2000000000FFFFFF, lone, 0x1, Kind::ArgumentConversion, platform::NTE_NOT_SUPPORTED},
        {"unknown handle before flags", 0x2000000000FFFFFF, u"RSA", 0x1, Kind::InvalidHandle, platform::NTE_INVALID_HANDLE},
        {"flags", provider_, u"RSA", 0x41, Kind::InvalidFlags, platform::NTE_BAD_FLAGS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = is_algorithm_supported(*context_, c.provider, c.algorithm, c.flags);
        ASSERT_THAT(r, IsError(c.kind));
        EXPECT_EQ(r.error().status(), c.status);
    }
}

}  // namespace algorithms_test
}  // namespace velmora::ksp
