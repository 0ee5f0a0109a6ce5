#include "async/spare_block.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <latch>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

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

// A type of its own for the next test, whose slot starts empty too.
struct OtherProbe {
    std::array<std::byte, 40> bytes{};
};

// Two threads that free and make their states in turn each take back the block they freed
// last, not the one the other freed first; what a thread kept is handed on as it ends.
// (OtherProbe has Probe's size: a thread's kept blocks serve every type of their size.)
TEST(SpareBlockAllocator, EachThreadTakesBackTheBlockItFreedLast) {
    using OtherAlloc = SpareBlockAllocator<OtherProbe>;
    std::latch made(2);
    std::latch first_freed(1);
    std::latch second_took(1);
    OtherProbe* own[2] = {};
    OtherProbe* taken[2] = {};
    std::thread first([&] {
        OtherAlloc alloc;
        own[0] = alloc.allocate(1);
        made.arrive_and_wait();
        alloc.deallocate(own[0], 1);
        first_freed.count_down();
        second_took.wait();
        taken[0] = alloc.allocate(1);
        alloc.deallocate(taken[0], 1);
    });
    std::thread second([&] {
        OtherAlloc alloc;
        own[1] = alloc.allocate(1);
        made.arrive_and_wait();
        first_freed.wait();
        alloc.deallocate(own[1], 1);
        taken[1] = alloc.allocate(1);
        second_took.count_down();
        alloc.deallocate(taken[1], 1);
    });
    first.join();
    second.join();
    EXPECT_EQ(taken[1], own[1]) << "the second thread takes its own block, not the first's";
    EXPECT_EQ(taken[0], own[0]) << "the first thread's block waited for it";
    OtherProbe* after = nullptr;
    std::thread([&] {
        OtherAlloc alloc;
        after = alloc.allocate(1);
        alloc.deallocate(after, 1);
    }).join();
    EXPECT_TRUE(after == own[0] || after == own[1]) << "an ended thread's block is taken by the next that asks";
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
