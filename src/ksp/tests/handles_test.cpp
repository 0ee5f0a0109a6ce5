/*
 * Checks the layout of a 64-bit handle: the kind sits in the top four bits and the index in the
 * sixty below, and handle_kind reads the kind back out. An index that would spill into the kind
 * bits is refused.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "ksp/handles.hpp"

namespace velmora::ksp {
namespace handles_test {

struct HandleCase {
    std::uint8_t kind;
    std::uint64_t index;
    std::uint64_t handle;
};

TEST(KspHandles, KindGoesAboveTheIndex) {
    const HandleCase cases[] = {
        {kProviderHandleKind, 1, 0x2000000000000001},
        {kProviderHandleKind, 2, 0x2000000000000002},
        {kKeyHandleKind, 1, 0x1000000000000001},
        {kKeyHandleKind, 0x0FFFFFFFFFFFFFFF, 0x1FFFFFFFFFFFFFFF},
    };
    for (const auto& c : cases) {
        auto made = make_ksp_handle(c.kind, c.index);
        ASSERT_TRUE(made.has_value()) << c.index;
        EXPECT_EQ(*made, c.handle);
        EXPECT_EQ(handle_kind(*made), c.kind);
    }
    // The first row again in decimal: 2 shifted left by 60, plus index 1.
    EXPECT_EQ(*make_ksp_handle(kProviderHandleKind, 1), 2305843009213693953u);
}

TEST(KspHandles, IndexBeyondSixtyBitsIsRefused) {
    // This is 2 to the power 60, the first index that no longer fits; the last row above holds the
    // largest one that does.
    auto made = make_ksp_handle(kKeyHandleKind, 0x1000000000000000);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().display(), "Handle 0x1000000000000000 is out of range");
    EXPECT_FALSE(make_ksp_handle(kProviderHandleKind, ~std::uint64_t{0}).has_value());
}

TEST(KspHandles, HexWordHasAtLeastEightDigits) {
    EXPECT_EQ(hex_word(0x40), "0x00000040");
    EXPECT_EQ(hex_word(0x1000000000000001), "0x1000000000000001");
}

}  // namespace handles_test
}  // namespace velmora::ksp
