/*
 * Exercises the coroutine mutex and reader-writer lock for exclusion, queue order and what a
 * cancelled waiter leaves behind. The coroutines take a guard, record what they saw in state owned
 * by the test, and release when the guard goes out of scope. The ordering tests first take the
 * lock with a try call outside any task, then poll the context so that tasks line up behind it,
 * and run the rest at the end. The stress tests run the context with four threads instead and
 * count conflicts in atomics.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "async/mutex.hpp"
#include "async/notifier.hpp"
#include "async/rwlock.hpp"
#include "async/task.hpp"
#include "async/timeout.hpp"
#include "async/tests/support.hpp"

namespace velmora::async {
namespace lock_test {

using namespace testing;

struct Occupancy {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> finished{0};
};

asio::awaitable<void> lock_and_work(Mutex& m, Occupancy& o) {
    auto guard = co_await m.lock();
    // With the lock working, the count goes from 0 to 1 here; a second holder inside would make it
    // 2 and count as an overlap.
    if (++o.inside != 1) ++o.overlaps;
    co_await yield();  // hold the lock across a suspension, as real users do
    if (o.inside.load() != 1) ++o.overlaps;
    // Lowered while the guard is still held; after the release, the next holder could enter first
    // and count a false overlap.
    --o.inside;
    ++o.finished;
}

TEST(AsyncMutex, ThousandConcurrentLockersNeverOverlapAndAllFinish) {
    asio::io_context ioc(4);
    Mutex m;
    Occupancy o;
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 1000; ++i) tasks.push_back(spawn(ioc.get_executor(), lock_and_work(m, o)));
    run_all(ioc, 4);
    EXPECT_EQ(o.finished.load(), 1000);
    EXPECT_EQ(o.overlaps.load(), 0);
    EXPECT_FALSE(m.is_locked());
}

// The vector is plain: pushes happen with the mutex held, and the test drives the context on one
// thread.
asio::awaitable<void> lock_in_turn(Mutex& m, std::vector<int>& order, int id) {
    auto guard = co_await m.lock();
    order.push_back(id);
    co_await yield();
}

TEST(AsyncMutex, WaitersAcquireInArrivalOrder) {
    asio::io_context ioc;
    Mutex m;
    std::vector<int> order;
    std::vector<TaskHandle> tasks;
    // Taken before any task starts, so that all five have to queue instead of the first one
    // getting the lock at once.
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    for (int i = 0; i < 5; ++i) {
        tasks.push_back(spawn(ioc.get_executor(), lock_in_turn(m, order, i)));
        // A context that ran out of work stays stopped, and poll would then return without running
        // anything; restart clears that state.
        ioc.restart();
        ioc.poll();  // runs until this task waits in the queue
    }
    EXPECT_FALSE(m.try_lock()) << "no barging past queued waiters";
    held->unlock();
    run_all(ioc, 1);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, CancelledLockLeavesTheQueueAndAcquiresNothing) {
    asio::io_context ioc;
    Mutex m;
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    // Starts as true so that the check below fails if the coroutine never assigns it.
    bool got = true;
    run(ioc, [](Mutex& mm, bool& g) -> asio::awaitable<void> {
        // The test holds the mutex for the whole wait, so only the 2ms limit can end it, leaving
        // an empty optional.
        g = (co_await timeout(2ms, mm.lock())).has_value();
    }(m, got));
    EXPECT_FALSE(got);
    // Released only after the waiter timed out: if it were still queued, this unlock could pass
    // the lock on to it.
    held->unlock();
    EXPECT_FALSE(m.is_locked()) << "the lock must not be handed to the cancelled waiter";
    EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, GuardOutlivingTheMutexObjectIsSafe) {
    std::optional<MutexGuard> g;
    {
        Mutex m;
        // The guard leaves the scope still owning the lock while the mutex object is destroyed, so
        // the unlock below has to work without that object.
        g = m.try_lock();
    }
    ASSERT_TRUE(g && *g);
    g->unlock();
    EXPECT_FALSE(g->owns_lock());
}

// ---- RwLock ------------------------------------------------------------------

asio::awaitable<void> read_and_mark(RwLock& l, std::vector<std::string>& log, std::string name) {
    auto g = co_await l.read();
    log.push_back(name);
}

// Logs while holding the guard, as the reader above does, so the log gives the order in which the
// lock was acquired.
asio::awaitable<void> write_and_mark(RwLock& l, std::vector<std::string>& log, std::string name) {
    auto g = co_await l.write();
    log.push_back(name);
}

TEST(AsyncRwLock, ReadersShareAndWriterExcludes) {
    RwLock l;
    auto r1 = l.try_read();
    auto r2 = l.try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(l.try_write());
    // One release is not enough for a writer; both readers have to be gone before the try below
    // succeeds.
    r1->unlock();
    r2->unlock();
    auto w = l.try_write();
    ASSERT_TRUE(w);
    EXPECT_FALSE(l.try_read());
    EXPECT_FALSE(l.try_write());
}

TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReadersThenReadersGoTogether) {
    asio::io_context ioc;
    RwLock l;
    std::vector<std::string> log;
    std::vector<TaskHandle> tasks;
    auto reader = l.try_read();
    ASSERT_TRUE(reader);
    auto queue = [&](asio::awaitable<void> a) {
        tasks.push_back(spawn(ioc.get_executor(), std::move(a)));
        ioc.restart();
        ioc.poll();  // runs until this task waits in the queue
    };
    queue(write_and_mark(l, log, "w1"));
    queue(read_and_mark(l, log, "r1"));
    queue(read_and_mark(l, log, "r2"));
    queue(write_and_mark(l, log, "w2"));
    EXPECT_TRUE(log.empty()) << "a reader arriving after a waiting writer must wait";
    // Only a reader holds the lock at this point, so the refusal comes from the writer waiting in
    // the queue.
    EXPECT_FALSE(l.try_read());
    reader->unlock();
    run_all(ioc, 1);
    EXPECT_EQ(log, (std::vector<std::string>{"w1", "r1", "r2", "w2"}));
}

TEST(AsyncRwLock, CancelledWriterAtTheFrontLetsQueuedReadersIn) {
    asio::io_context ioc;
    RwLock l;
    std::vector<std::string> log;
    auto reader = l.try_read();
    ASSERT_TRUE(reader);
    Notifier give_up;
    // Preset to true, so the final check proves that the notification ended the wait and the write
    // did not complete.
    bool wrote = true;
    auto writer = spawn(ioc.get_executor(), [](RwLock& ll, Notifier& n, bool& w) -> asio::awaitable<void> {
        w = co_await async::run_until(n.notified(), [](RwLock& lock) -> asio::awaitable<void> {
            auto g = co_await lock.write();
        }(ll));
    }(l, give_up, wrote));
    ioc.poll();  // the writer queues behind the reader
    auto late_reader = spawn(ioc.get_executor(), read_and_mark(l, log, "r"));
    ioc.restart();
    ioc.poll();
    EXPECT_TRUE(log.empty()) << "a reader waits behind a queued writer";
    give_up.notify_one();  // the writer gives up while the first reader still holds on
    ioc.restart();
    // The first reader's guard is not released before this run, so the late reader can get in only
    // if the departing writer itself lets the queue move on.
    run_all(ioc, 1);
    EXPECT_FALSE(wrote);
    EXPECT_EQ(log, (std::vector<std::string>{"r"}));
}

struct RwCounters {
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<int> violations{0};
    std::atomic<int> finished{0};
};

asio::awaitable<void> rw_worker(RwLock& l, RwCounters& c, int id) {
    for (int i = 0; i < 20; ++i) {
        // Each worker writes in 5 of its 20 rounds and reads in 15; worker 1 writes at i = 3, 7,
        // 11, 15 and 19. The id shifts the turns, so reads and writes from different workers mix.
        if ((id + i) % 4 == 0) {
            auto g = co_await l.write();
            if (++c.writers != 1 || c.readers.load() != 0) ++c.violations;
            co_await yield();
            // As in the mutex test, the count drops before the guard does, or the next holder
            // could see a writer that has already finished.
            --c.writers;
        } else {
            auto g = co_await l.read();
            ++c.readers;
            if (c.writers.load() != 0) ++c.violations;
            co_await yield();
            --c.readers;
        }
    }
    ++c.finished;
}

TEST(AsyncRwLock, ConcurrentReadersAndWritersNeverConflict) {
    asio::io_context ioc(4);
    RwLock l;
    RwCounters c;
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 100; ++i) tasks.push_back(spawn(ioc.get_executor(), rw_worker(l, c, i)));
    run_all(ioc, 4);
    EXPECT_EQ(c.finished.load(), 100);
    EXPECT_EQ(c.violations.load(), 0);
    // Succeeds only if no guard was left behind by the 100 workers.
    EXPECT_TRUE(l.try_write());
}

}  // namespace lock_test
}  // namespace velmora::async
