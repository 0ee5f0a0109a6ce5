#include "platform/read_mostly_lock.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::platform {
namespace read_mostly_lock_test {

struct Mix {
    const char* name;
    int readers;
    int writers;
    int rounds;  // per thread
};

// A pair only a writer changes, and always both halves under the lock: a reader that finds
// them apart ran beside a writer, and a writer that finds a reader in did too. More reader
// threads than the lock has stripes share one, and each thread reads and writes in turn.
TEST(ReadMostlyLock, ReadersNeverMeetAWriterNorWritersEachOther) {
    const std::vector<Mix> mixes = {
        {"readers only", 8, 0, 2000},
        {"one writer among readers", 8, 1, 2000},
        {"writers among more readers than stripes", 20, 3, 500},
        {"writers only", 0, 4, 2000},
    };
    for (const Mix& m : mixes) {
        SCOPED_TRACE(m.name);
        ReadMostlyLock lock;
        long first = 0;
        long second = 0;
        int readers_in = 0;  // guarded by `count`
        std::mutex count;
        int torn = 0;
        int crowded = 0;
        std::latch start(m.readers + m.writers);
        std::vector<std::thread> threads;
        for (int r = 0; r < m.readers; ++r) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                int mine = 0;
                for (int i = 0; i < m.rounds; ++i) {
                    std::shared_lock read(lock);
                    {
                        std::lock_guard c(count);
                        ++readers_in;
                    }
                    if (first != second) ++mine;
                    std::lock_guard c(count);
                    --readers_in;
                }
                std::lock_guard c(count);
                torn += mine;
            });
        }
        for (int w = 0; w < m.writers; ++w) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < m.rounds; ++i) {
                    std::unique_lock write(lock);
                    {
                        std::lock_guard c(count);
                        if (readers_in != 0) ++crowded;
                    }
                    const long next = first + 1;
                    first = next;
                    second = next;
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(torn, 0) << "a reader saw half a write";
        EXPECT_EQ(crowded, 0) << "a writer was in beside a reader";
        EXPECT_EQ(first, static_cast<long>(m.writers) * m.rounds) << "a write was lost to another writer";
        EXPECT_EQ(second, first);
    }
}

// Readers on many threads hold it at once: each waits inside for all the others.
TEST(ReadMostlyLock, ReadersHoldItTogether) {
    constexpr int kReaders = 24;  // more than the stripes: some share one
    ReadMostlyLock lock;
    std::latch all_in(kReaders);
    std::vector<std::thread> threads;
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread watch([&] {
        for (int r = 0; r < kReaders; ++r) {
            threads.emplace_back([&] {
                std::shared_lock read(lock);
                all_in.arrive_and_wait();
            });
        }
        for (auto& t : threads) t.join();
        done.set_value();
    });
    // Only a guard against a hang, which would be the fault itself.
    if (finished.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        ADD_FAILURE() << "readers waited for each other";
        std::abort();
    }
    watch.join();
}

}  // namespace read_mostly_lock_test
}  // namespace velmora::platform
