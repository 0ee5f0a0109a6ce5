#include "async/spare_block.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <memory>
#include <thread>

namespace velmora::async {
namespace spare_block_test {

// A type of this test's own: its slot starts empty.
struct Probe {
    std::array<std::byte, 40> bytes{};
};
using Alloc = SpareBlockAllocator<Probe>;

// One freed block waits for the next allocation of its type, whichever thread frees it and
// whichever takes it; a kept block is handed out once, and what finds the slot taken (or
// is no single object) goes to and comes from the heap.
TEST(SpareBlockAllocator, KeepsOneFreedBlockForTheNextAllocationOnAnyThread) {
    Alloc alloc;
    Probe* const a = alloc.allocate(1);
    Probe* const b = alloc.allocate(1);
    ASSERT_NE(a, b);
    alloc.deallocate(a, 1);  // kept
    alloc.deallocate(b, 1);  // the slot is taken: to the heap
    Probe* const c = alloc.allocate(1);
    EXPECT_EQ(c, a) << "the kept block";
    Probe* const d = alloc.allocate(1);
    EXPECT_NE(d, c) << "a kept block is handed out once";

    std::thread([&] { alloc.deallocate(d, 1); }).join();
    Probe* const e = alloc.allocate(1);
    EXPECT_EQ(e, d) << "freed on another thread, taken on this one";

    alloc.deallocate(c, 1);  // kept
    Probe* const several = alloc.allocate(2);
    EXPECT_NE(several, c) << "an array never comes from the slot";
    alloc.deallocate(several, 2);
    Probe* const f = alloc.allocate(1);
    EXPECT_EQ(f, c) << "nor goes into it";
    alloc.deallocate(f, 1);
    alloc.deallocate(e, 1);
}

// Through a shared pointer, as the states use it: the next state takes the last one's block.
TEST(SpareBlockAllocator, TheNextSharedStateTakesTheLastOnesBlock) {
    auto first = std::allocate_shared<Probe>(Alloc());
    const Probe* const block = first.get();
    first.reset();
    auto second = std::allocate_shared<Probe>(Alloc());
    EXPECT_EQ(second.get(), block);
    auto third = std::allocate_shared<Probe>(Alloc());
    EXPECT_NE(third.get(), second.get());
}

}  // namespace spare_block_test
}  // namespace velmora::async
