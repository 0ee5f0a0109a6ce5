// The draws every random value of the library comes from: their ranges, and that they
// are not constant.

#include "utils/random.hpp"

#include <cstdint>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::utils {
namespace random_test {

TEST(Random, BelowStaysInItsRange) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t n;
        std::uint64_t bound;  // every draw is below it
    };
    const Case cases[] = {
        {0, 1}, {1, 1}, {2, 2}, {3, 3}, {10, 10}, {(std::uint64_t{1} << 63) + 1, (std::uint64_t{1} << 63) + 1},
        {kMax, kMax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        for (int i = 0; i < 500; ++i) ASSERT_LT(random_below(c.n), c.bound);
    }
}

TEST(Random, BelowReachesEveryValue) {
    // 3000 draws of six values: missing one has a chance of about 6 * (5/6)^3000.
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 3000; ++i) seen.insert(random_below(6));
    EXPECT_EQ(seen, (std::set<std::uint64_t>{0, 1, 2, 3, 4, 5}));
}

TEST(Random, UnitStaysInItsRangeAndVaries) {
    std::set<double> seen;
    for (int i = 0; i < 1000; ++i) {
        const double u = random_unit();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        seen.insert(u);
    }
    EXPECT_GT(seen.size(), 990u);
}

TEST(Random, BytesFillTheWholeSpan) {
    const std::size_t sizes[] = {0, 1, 16, 4096};
    for (std::size_t n : sizes) {
        SCOPED_TRACE(n);
        std::vector<std::uint8_t> a(n, 0), b(n, 0);
        ASSERT_TRUE(random_bytes(a));
        ASSERT_TRUE(random_bytes(b));
        if (n >= 16) {
            EXPECT_NE(a, b);
            // A tail left unwritten would stay all zero.
            EXPECT_NE(std::vector<std::uint8_t>(a.end() - 16, a.end()), std::vector<std::uint8_t>(16, 0));
        }
    }
    EXPECT_NE(random_u64(), random_u64());
}

TEST(Random, DrawsDoNotRepeatAcrossRefills) {
    // Many times the per-thread block: a block handed out twice repeats its values.
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(random_u64());
    EXPECT_EQ(seen.size(), 1000u);
}

// Threads that each draw a few values and end, as short-lived callers do: the draws they
// take from what all threads share are handed out once.
TEST(Random, ThreadsNeverShareADraw) {
    constexpr int kThreads = 16;
    constexpr int kDraws = 40;  // past one thread's first share
    std::vector<std::vector<std::uint64_t>> drawn(kThreads);
    for (int round = 0; round < 2; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads / 2; ++t) {
            threads.emplace_back([&drawn, slot = round * (kThreads / 2) + t] {
                for (int i = 0; i < kDraws; ++i) drawn[slot].push_back(random_u64());
            });
        }
        for (auto& t : threads) t.join();
    }
    std::set<std::uint64_t> seen;
    for (const auto& mine : drawn) seen.insert(mine.begin(), mine.end());
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kDraws));
}

// Parent and child each draw well past what the thread held at the fork: none of the
// child's draws is one of the parent's.
TEST(Random, ForkedChildDoesNotRepeatItsParentsLaterDraws) {
    constexpr int kDraws = 200;
    (void)random_u64();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::uint64_t drawn[kDraws];
        for (auto& d : drawn) d = random_u64();
        const bool written = ::write(fds[1], drawn, sizeof drawn) == static_cast<ssize_t>(sizeof drawn);
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    std::set<std::uint64_t> parents;
    for (int i = 0; i < kDraws; ++i) parents.insert(random_u64());
    std::uint64_t childs[kDraws] = {};
    std::size_t got = 0;
    while (got < sizeof childs) {
        const auto n = ::read(fds[0], reinterpret_cast<char*>(childs) + got, sizeof childs - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, sizeof childs);
    for (const std::uint64_t c : childs) EXPECT_EQ(parents.count(c), 0u) << "the child repeats a draw of its parent";
}

TEST(Random, ForkedChildDoesNotRepeatItsParentsDraws) {
    (void)random_u64();  // the block is filled before the fork
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::uint64_t drawn = random_u64();
        const bool written = ::write(fds[1], &drawn, sizeof drawn) == static_cast<ssize_t>(sizeof drawn);
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    const std::uint64_t parents = random_u64();
    std::uint64_t childs = 0;
    const auto got = ::read(fds[0], &childs, sizeof childs);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof childs));
    EXPECT_NE(parents, childs);
}

}  // namespace random_test
}  // namespace velmora::utils
