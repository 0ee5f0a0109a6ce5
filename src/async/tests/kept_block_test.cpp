#include "async/kept_block.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>

namespace velmora::async {
namespace kept_block_test {

// The room serves one block that fits at a time; a second block while it is taken, or one
// too big, comes from the heap, and the room serves again once given back.
TEST(KeptBlock, ServesOneFittingBlockAtATime) {
    KeptMemory<64> memory;
    KeptAllocator<std::byte, 64> alloc(memory.get());
    std::byte* const first = alloc.allocate(48);
    std::byte* const second = alloc.allocate(48);
    std::byte* const big = alloc.allocate(65);
    EXPECT_NE(first, second);
    EXPECT_NE(first, big);
    alloc.deallocate(second, 48);
    alloc.deallocate(big, 65);
    alloc.deallocate(first, 48);
    EXPECT_EQ(alloc.allocate(64), first);
    alloc.deallocate(first, 64);
}

// A block made in the room outlives the owner's hold: freed after the owner is gone (as a
// queue destroyed at shutdown frees its operations), it is freed into live memory.
TEST(KeptBlock, ABlockFreedAfterItsOwnerIsGoneIsStillValid) {
    std::optional<KeptMemory<64>> memory(std::in_place);
    KeptAllocator<std::byte, 64> alloc(memory->get());
    std::byte* const block = alloc.allocate(32);
    memory.reset();
    block[0] = std::byte{1};  // still its own memory
    alloc.deallocate(block, 32);
}

// The same over a room inside its owner.
TEST(RoomAllocator, ServesOneFittingBlockAtATime) {
    KeptRoom<64> room;
    RoomAllocator<std::byte, 64> alloc(&room);
    std::byte* const first = alloc.allocate(48);
    std::byte* const second = alloc.allocate(48);
    std::byte* const big = alloc.allocate(65);
    EXPECT_TRUE(room.holds(first));
    EXPECT_FALSE(room.holds(second));
    EXPECT_FALSE(room.holds(big));
    alloc.deallocate(second, 48);
    alloc.deallocate(big, 65);
    alloc.deallocate(first, 48);
    EXPECT_EQ(alloc.allocate(64), first);
    alloc.deallocate(first, 64);
}

TEST(KeptRoom, IsTakenOnceUntilGivenBack) {
    KeptRoom<16> room;
    void* const p = room.take(16);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(room.holds(p));
    EXPECT_EQ(room.take(1), nullptr);
    room.give_back();
    EXPECT_EQ(room.take(17), nullptr);
    EXPECT_EQ(room.take(8), p);
}

}  // namespace kept_block_test
}  // namespace velmora::async
