// The AES-CTR counter block: its 16-byte form, and advancing it with the wrap checks.

#include "session/mechanisms/cipher/aes_ctr_counter.hpp"

#include <gtest/gtest.h>

#include "session/records/crypto_operation_errors.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace aes_ctr_counter_test {

using test_support::IsError;
using test_support::LogCapture;

// Pins how a 12-byte prefix and a 32-bit counter form the block, and when adding blocks to the
// counter is allowed. An advance may land exactly on 2^32, which stores 0 and sets maxed, because
// 0 alone cannot tell a fresh counter from a used-up one. Going past 2^32 is refused and leaves
// the block as it was. The table gives each row a new block, while the last test advances one
// block several times to see what carries over.
TEST(AesCtrCounter, BlockIsThePrefixThenTheBigEndianCounter) {
    AesCtrCounterBlock block;
    for (std::uint8_t i = 0; i < 12; ++i) block.prefix[i] = static_cast<std::uint8_t>(0xA0 + i);
    block.counter = 0x01020304;
    // Sixteen different bytes expose a wrong order: a little-endian counter would end in 04 03 02
    // 01.
    const std::array<std::uint8_t, 16> expected{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                                0xA8, 0xA9, 0xAA, 0xAB, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(aes_ctr_counter_block_as_array(block), expected);
    block.counter = 0xFFFFFFFE;
    EXPECT_EQ(aes_ctr_counter_block_as_array(block)[12], 0xFF);
    EXPECT_EQ(aes_ctr_counter_block_as_array(block)[15], 0xFE);
}

// The sum of start and blocks decides each row: 0xFFFFFFFE + 2 is exactly 2^32 and passes, while
// 0xFFFFFFFE + 3 is one past it and is refused. 0 + 0xFFFFFFFF stops one short, so maxed stays
// clear: the value 0xFFFFFFFF is still unused.
TEST(AesCtrCounter, AdvanceMovesTheCounterAndRefusesToWrapIt) {
    const std::string maxed_line =
        "warning|Counter has been maxed. The next attempt to use this counter for an operation will result in overflow";
    const std::string overflow =
        "Counter for AES CTR operation overflowed. Error: Counter will overflow during AES-CTR operation.";
    struct Case {
        const char* name;
        std::uint32_t start;
        std::uint32_t blocks;
        bool ok;
        std::uint32_t end;
        bool maxed;
        // Compared whole and in order: a refused advance logs only the current counter, and so
        // does an advance by 0, which has no increment to report.
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"lands exactly on 0",
         0xFFFFFFFE,
         2,
         true,
         0,
         true,
         {"trace|counter block is currently: 4294967294(00FFFFFFFE)", maxed_line,
          "trace|counter block incremented to: 0(0000000000)"}},
        {"one block from the top", 0xFFFFFFFF, 1, true, 0, true,
         {"trace|counter block is currently: 4294967295(00FFFFFFFF)", maxed_line,
          "trace|counter block incremented to: 0(0000000000)"}},
        {"wraps past 0", 0xFFFFFFFE, 3, false, 0xFFFFFFFE, false,
         {"trace|counter block is currently: 4294967294(00FFFFFFFE)"}},
        {"wraps far past 0", 0x11, 0xFFFFFFF0, false, 0x11, false, {"trace|counter block is currently: 17(0000000011)"}},
        {"fills the whole range", 0x10, 0xFFFFFFF0, true, 0, true,
         {"trace|counter block is currently: 16(0000000010)", maxed_line,
          "trace|counter block incremented to: 0(0000000000)"}},
        {"plain step", 0x12345678, 0x10, true, 0x12345688, false,
         {"trace|counter block is currently: 305419896(0012345678)",
          "trace|counter block incremented to: 305419912(0012345688)"}},
        {"everything but the last value", 0, 0xFFFFFFFF, true, 0xFFFFFFFF, false,
         {"trace|counter block is currently: 0(0000000000)",
          "trace|counter block incremented to: 4294967295(00FFFFFFFF)"}},
        // Advancing by 0 uses no counter value: a fresh counter is not maxed by it.
        {"0 by 0", 0, 0, true, 0, false, {"trace|counter block is currently: 0(0000000000)"}},
        {"5 by 0", 5, 0, true, 5, false, {"trace|counter block is currently: 5(0000000005)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        AesCtrCounterBlock block;
        // A non-zero prefix makes a carry out of the counter visible: it would turn the last 0x5A
        // into 0x5B.
        block.prefix.fill(0x5A);
        block.counter = c.start;
        const AesCtrCounterBlock before = block;
        const auto result = aes_ctr_counter_block_advance(block, c.blocks);
        if (c.ok) {
            EXPECT_TRUE(result.has_value());
        } else {
            EXPECT_THAT(result, IsError(AesCtrErrorKind::CounterOverflowed, overflow));
            // Compares the whole block, so a refusal may not set maxed either.
            EXPECT_EQ(block, before);
        }
        EXPECT_EQ(block.counter, c.end);
        EXPECT_EQ(block.maxed, c.maxed);
        EXPECT_EQ(block.prefix, before.prefix);
        EXPECT_EQ(logs.lines(), c.lines);
    }
}

// An advance by 0 needs no counter value, so it succeeds even on a used-up counter, and it must
// not clear maxed.
TEST(AesCtrCounter, MaxedStaysSetAndOverflowIsNotCountedOrRetried) {
    AesCtrCounterBlock block;
    block.counter = 0xFFFFFFFF;
    ASSERT_TRUE(aes_ctr_counter_block_advance(block, 1).has_value());
    ASSERT_TRUE(block.maxed);
    ASSERT_TRUE(aes_ctr_counter_block_advance(block, 0).has_value());
    EXPECT_TRUE(block.maxed);
    EXPECT_EQ(block.counter, 0u);

    // Only the counter is put back; maxed is still set from the first advance.
    block.counter = 0xFFFFFFFF;
    const auto overflow = aes_ctr_counter_block_advance(block, 2);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_FALSE(overflow.error().should_track_error_metric());
    EXPECT_FALSE(overflow.error().is_retryable());
}

}  // namespace aes_ctr_counter_test
}  // namespace velmora::session
