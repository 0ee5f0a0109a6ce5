/*
 * Tests an asynchronous read-write lock, first in exact order and then under races. Scripted
 * scenarios run on one context that is polled after each step, and compare the names holding the
 * lock with the expected ones; a further table does the same for borrowed shares. The threaded
 * tests let a release on one thread meet the start, or the cancellation, of a wait on another, and
 * count overlaps in atomics. The rule behind them is that a queued writer holds back later
 * readers, and that each case must leave the lock idle, which a final try_write checks.
 */
#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/notifier.hpp"
#include "async/rwlock.hpp"
#include "async/task.hpp"
#include "async/timeout.hpp"
#include "async/tests/support.hpp"

namespace velmora::async {
namespace rwlock_test {

using namespace testing;

// One step of a scenario, run on a single-threaded context that is polled after
// every step, so each waiter is queued (or admitted) before the next step.
struct Step {
    // The Try kinds ask for the lock and get an answer at once. The Queue kinds spawn a coroutine
    // that waits, Release drops the named guard, and Cancel tells the named waiter to give up.
    enum Kind { TryRead, TryWrite, QueueRead, QueueWrite, Release, Cancel } kind;
    // Ties the steps of one scenario together: Release and Cancel find the guard or the waiter
    // under the name an earlier step gave it.
    std::string name;
    bool expect = true;  // for TryRead/TryWrite: whether it succeeds
    // Must be written in sorted order, because held() sorts what it is compared with. After a
    // Queue step, a name missing here means the waiter is still parked.
    std::vector<std::string> held_after;  // names holding the lock after the step
};

struct Case {
    const char* title;
    std::vector<Step> steps;
};

// Plays one case against a lock of its own. Guards are kept in maps by name, so that holding the
// lock and being present with a non-empty guard mean the same thing.
class Scenario {
public:
    void run(const Case& c) {
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(std::string(c.title) + ", step " + std::to_string(i) + " (" + s.name + ")");
            apply(s);
            // The context stops whenever a poll leaves it without work, and must be restarted
            // before the next one can run anything.
            ioc_.restart();
            ioc_.poll();
            EXPECT_EQ(held(), s.held_after);
        }
        // A scenario may end with guards still held, such as "r4" in the first one. They are given
        // back here so that the last check looks at an idle lock.
        for (auto& [name, g] : reads_) g.unlock();
        for (auto& [name, g] : writes_) g.unlock();
        // Lets a waiter that is still parked give up; for waits that have already ended, the
        // notification has no one left to wake.
        for (auto& [name, n] : give_up_) n->notify_one();
        ioc_.restart();
        ioc_.poll();
        EXPECT_TRUE(lock_.try_write()) << c.title << ": the lock ends idle";
    }

private:
    void apply(const Step& s) {
        switch (s.kind) {
        case Step::TryRead: {
            auto g = lock_.try_read();
            EXPECT_EQ(g.has_value(), s.expect) << "try_read";
            // A refused attempt stores nothing, so its name stays out of held(). On success
            // operator[] creates an empty guard that the move then fills.
            if (g) reads_[s.name] = std::move(*g);
            break;
        }
        case Step::TryWrite: {
            auto g = lock_.try_write();
            EXPECT_EQ(g.has_value(), s.expect) << "try_write";
            if (g) writes_[s.name] = std::move(*g);
            break;
        }
        case Step::QueueRead:
        case Step::QueueWrite: {
            // A reference into a std::map stays valid when other names are inserted later, and the
            // Notifier itself lives on the heap, where the waiting coroutine can refer to it.
            auto& n = give_up_[s.name];
            n = std::make_unique<Notifier>();
            tasks_.push_back(spawn(ioc_.get_executor(), wait_for(s.kind == Step::QueueWrite, s.name, *n)));
            break;
        }
        // Erasing destroys the guard, which gives the lock back. The name may be in either map,
        // and erasing a name that is absent does nothing.
        case Step::Release:
            reads_.erase(s.name);
            writes_.erase(s.name);
            break;
        case Step::Cancel:
            // at() throws for a name that was never queued, so a mistyped scenario fails instead
            // of passing without cancelling anything.
            give_up_.at(s.name)->notify_one();
            break;
        }
    }

    // Races the wait for the lock against the notifier, and ends with whichever comes first. The
    // inner lambda captures nothing: its arguments are kept in the coroutine frame, so it does not
    // depend on how long the closure lives.
    asio::awaitable<void> wait_for(bool write, std::string name, Notifier& give_up) {
        co_await async::run_until(give_up.notified(), [](Scenario& self, bool w, std::string n) -> asio::awaitable<void> {
            // The right side of the assignment is evaluated first, so the map entry appears after
            // the lock has been granted. A wait that is cancelled leaves no entry behind.
            if (w)
                self.writes_[n] = co_await self.lock_.write();
            else
                self.reads_[n] = co_await self.lock_.read();
        }(*this, write, name));
    }

    std::vector<std::string> held() const {
        std::vector<std::string> out;
        for (const auto& [name, g] : reads_)
            if (g) out.push_back(name);
        // The guard is tested as well as the key, so an entry whose guard is empty does not count
        // as a holder.
        for (const auto& [name, g] : writes_)
            if (g) out.push_back(name);
        // Each map is in name order by itself, but joining the two need not be.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Members are destroyed from the last to the first: the guards go before the lock they refer
    // to, and the context goes last.
    asio::io_context ioc_;
    RwLock lock_;
    std::map<std::string, ReadGuard> reads_;
    std::map<std::string, WriteGuard> writes_;
    std::map<std::string, std::unique_ptr<Notifier>> give_up_;
    std::vector<TaskHandle> tasks_;
};

TEST(AsyncRwLockEdges, ReadersWritersAndWaitersHandOverInOrder) {
    using S = Step;
    // A row reads kind, name, whether a Try succeeds, and who holds the lock afterwards; the third
    // value has no effect for the other kinds. In the fourth case r1 holds while w and then r2
    // wait: cancelling w must admit r2 at once, giving r1 and r2. In the fifth, releasing w1
    // admits r1 and r2 together, but r3 is refused because w2 is next.
    const Case cases[] = {
        {"the last of two readers admits a queued writer",
         {{S::TryRead, "r1", true, {"r1"}},
          {S::TryRead, "r2", true, {"r1", "r2"}},
          {S::QueueWrite, "w", true, {"r1", "r2"}},
          {S::Release, "r1", true, {"r2"}},
          {S::Release, "r2", true, {"w"}},
          {S::TryRead, "r3", false, {"w"}},
          {S::Release, "w", true, {}},
          {S::TryRead, "r4", true, {"r4"}}}},
        {"a reader after a queued writer waits behind it",
         {{S::TryRead, "r1", true, {"r1"}},
          {S::QueueWrite, "w", true, {"r1"}},
          {S::TryRead, "r2", false, {"r1"}},
          {S::QueueRead, "r3", true, {"r1"}},
          {S::Release, "r1", true, {"w"}},
          {S::Release, "w", true, {"r3"}},
          {S::Release, "r3", true, {}}}},
        {"a failed try_write leaves readers free to come and go",
         {{S::TryRead, "r1", true, {"r1"}},
          {S::TryWrite, "w", false, {"r1"}},
          {S::TryRead, "r2", true, {"r1", "r2"}},
          {S::Release, "r1", true, {"r2"}},
          {S::Release, "r2", true, {}},
          {S::TryWrite, "w", true, {"w"}},
          {S::TryRead, "r3", false, {"w"}}}},
        {"a writer cancelled behind readers lets the readers queued after it in",
         {{S::TryRead, "r1", true, {"r1"}},
          {S::QueueWrite, "w", true, {"r1"}},
          {S::QueueRead, "r2", true, {"r1"}},
          {S::Cancel, "w", true, {"r1", "r2"}},
          {S::TryRead, "r3", true, {"r1", "r2", "r3"}},
          {S::Release, "r1", true, {"r2", "r3"}},
          {S::Release, "r2", true, {"r3"}},
          {S::Release, "r3", true, {}},
          {S::TryWrite, "w2", true, {"w2"}}}},
        {"readers admitted from the queue hand over to the next writer",
         {{S::TryWrite, "w1", true, {"w1"}},
          {S::QueueRead, "r1", true, {"w1"}},
          {S::QueueRead, "r2", true, {"w1"}},
          {S::QueueWrite, "w2", true, {"w1"}},
          {S::Release, "w1", true, {"r1", "r2"}},
          {S::TryRead, "r3", false, {"r1", "r2"}},
          {S::Release, "r2", true, {"r1"}},
          {S::Release, "r1", true, {"w2"}},
          {S::Release, "w2", true, {}}}},
        {"a writer that waited for readers and was cancelled leaves the lock free",
         {{S::TryRead, "r1", true, {"r1"}},
          {S::QueueWrite, "w", true, {"r1"}},
          {S::Cancel, "w", true, {"r1"}},
          {S::TryRead, "r2", true, {"r1", "r2"}},
          {S::Release, "r1", true, {"r2"}},
          {S::Release, "r2", true, {}},
          {S::TryWrite, "w2", true, {"w2"}}}},
        {"a writer queued behind a writer takes over at its release, readers after both",
         {{S::TryWrite, "w1", true, {"w1"}},
          {S::QueueWrite, "w2", true, {"w1"}},
          {S::TryWrite, "w3", false, {"w1"}},
          {S::Release, "w1", true, {"w2"}},
          {S::TryRead, "r1", false, {"w2"}},
          {S::Release, "w2", true, {}},
          {S::TryRead, "r1", true, {"r1"}},
          {S::TryRead, "r2", true, {"r1", "r2"}}}},
        {"a reader cancelled behind a writer leaves the lock to readers once the writer goes",
         {{S::TryWrite, "w", true, {"w"}},
          {S::QueueRead, "r1", true, {"w"}},
          {S::Cancel, "r1", true, {"w"}},
          {S::Release, "w", true, {}},
          {S::TryRead, "r2", true, {"r2"}},
          {S::TryWrite, "w2", false, {"r2"}},
          {S::Release, "r2", true, {}},
          {S::TryWrite, "w2", true, {"w2"}}}},
        {"a queued writer holds back try_read and try_write until it has been and gone",
         {{S::TryRead, "r1", true, {"r1"}},
          {S::QueueWrite, "w", true, {"r1"}},
          {S::TryWrite, "w2", false, {"r1"}},
          {S::TryRead, "r2", false, {"r1"}},
          {S::Release, "r1", true, {"w"}},
          {S::Release, "w", true, {}},
          {S::TryRead, "r3", true, {"r3"}}}},
    };
    // A new Scenario for each case, so no guard or waiter is left over from the one before.
    for (const auto& c : cases) Scenario{}.run(c);
}

// A borrowed share is a share like any other: taken under the same rules, it holds back
// a writer, and its release is the one that admits the writer queued behind it.
TEST(AsyncRwLockEdges, ABorrowedShareTakesAndHandsOverLikeAReadGuard) {
    struct Case {
        const char* title;
        bool reader_holds;
        bool writer_holds;
        bool writer_queued;
        // The expected answer of try_borrow_read. It is false when a writer holds the lock, and
        // also when one merely waits behind a reader.
        bool borrowed;
    };
    const Case cases[] = {
        {"an idle lock lends a share", false, false, false, true},
        {"a lock another reader holds lends a share", true, false, false, true},
        {"a held writer refuses it", false, true, false, false},
        {"a queued writer is not passed", true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        asio::io_context ioc;
        RwLock lock;
        std::optional<ReadGuard> reader;
        std::optional<WriteGuard> writer;
        // Starts out empty and becomes true when the coroutine below is admitted, so it doubles as
        // the sign that the writer got in.
        WriteGuard queued;
        // Reads its captures through the closure, which therefore has a name and is declared
        // before the tasks that use it.
        auto queue_writer = [&]() -> asio::awaitable<void> { queued = co_await lock.write(); };
        std::vector<TaskHandle> tasks;
        if (c.reader_holds) reader = lock.try_read();
        if (c.writer_holds) writer = lock.try_write();
        if (c.writer_queued) {
            tasks.push_back(spawn(ioc.get_executor(), queue_writer()));
            // Runs the writer up to its wait. Without this poll it would not be in the queue yet,
            // and the borrow would be tried against a reader alone.
            ioc.poll();
        }
        {
            auto share = lock.try_borrow_read();
            EXPECT_EQ(share.has_value(), c.borrowed);
            if (share) {
                // Has to come before the writer is queued, since a waiting writer would turn this
                // reader away. The share it obtains is a temporary and is given back at the end of
                // the statement.
                EXPECT_TRUE(lock.try_read()) << "other readers still come in";
                EXPECT_FALSE(lock.try_write());
                tasks.push_back(spawn(ioc.get_executor(), queue_writer()));
                ioc.restart();
                ioc.poll();
                // In the second case this takes away the ordinary reader, so the borrowed share is
                // all that still blocks the writer. In the first case there is no reader and
                // nothing happens.
                reader.reset();
                ioc.restart();
                ioc.poll();
                EXPECT_FALSE(queued) << "the borrowed share still holds the writer back";
            }
        }
        // By now the borrowed share has gone out of scope. In the last case nothing was lent, so
        // it is this reader's release that admits the queued writer.
        reader.reset();
        ioc.restart();
        ioc.poll();
        // With a writer already holding the lock the borrow was refused and no second writer was
        // queued, so that case has nothing to admit.
        if (!c.writer_holds) {
            EXPECT_TRUE(queued) << "the last share out admitted the writer";
        }
        writer.reset();
        // Given back by hand because the guard itself lives to the end of the loop body, past the
        // check for an idle lock.
        queued.unlock();
        ioc.restart();
        ioc.poll();
        EXPECT_TRUE(lock.try_write()) << "the lock ends idle";
    }
}

// Readers on other threads take and give back shares while a writer on a context keeps
// starting to wait: no share overlaps the writer, and each last reader's release, on
// its own thread, admits the writer.
TEST(AsyncRwLockEdges, ReadersOnOtherThreadsRaceAWriterThatStartsWaiting) {
    constexpr int kReaders = 3;
    constexpr int kRounds = 2000;
    RwLock l;
    std::atomic<int> readers_in{0};
    std::atomic<bool> writer_in{false};
    std::atomic<int> violations{0};
    std::atomic<int> writes{0};
    // Counts the readers and the writer, so that the rounds begin when all four are ready.
    std::latch start(kReaders + 1);
    std::atomic<bool> done{false};

    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&] {
            start.arrive_and_wait();
            while (!done.load()) {
                auto g = l.try_read();
                // Refused while the writer holds the lock or waits for it. The loop simply tries
                // again, and looks at done each time.
                if (!g) continue;
                // A reader announces itself and then looks for the writer, while the writer raises
                // its flag and then looks for readers. With sequentially consistent atomics at
                // least one side sees the other if the two overlap.
                ++readers_in;
                if (writer_in.load()) ++violations;
                --readers_in;
            }
        });
    }
    asio::io_context ioc;
    // Named: the coroutine reads its captures through the closure, which must outlive it.
    auto write_rounds = [&]() -> asio::awaitable<void> {
        // Blocks the thread that runs the context, which is harmless here because the readers have
        // threads of their own.
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            // The guard lives for one turn of the loop, so each round gives the lock back and has
            // to win it again from the readers.
            auto w = co_await l.write();
            writer_in = true;
            if (readers_in.load() != 0) ++violations;
            // Cleared while the lock is still held. After the release a newly admitted reader
            // could see the old flag and count a violation that did not happen.
            writer_in = false;
            ++writes;
        }
        // Set after the last round, to keep the readers competing for as long as the writer needs
        // the lock.
        done = true;
    };
    auto writer = spawn(ioc.get_executor(), write_rounds());
    ioc.run();
    for (auto& t : readers) t.join();
    EXPECT_EQ(writes.load(), kRounds);
    EXPECT_EQ(violations.load(), 0);
    EXPECT_TRUE(l.try_write());
}

// Rounds another thread waits for, within the safety limit: a round that never ends (a
// waiter left queued) fails the test instead of hanging it.
class FinishedRounds {
public:
    void finish() {
        {
            std::lock_guard lock(mutex_);
            // A count and not a flag: a round that finishes before the other thread starts to wait
            // is still seen, because the predicate compares totals.
            ++done_;
        }
        cv_.notify_all();
    }
    [[nodiscard]] bool wait_for(int n) {
        std::unique_lock lock(mutex_);
        // Returns false if round n has not finished within the limit, which the caller must take
        // as a sign to stop.
        return cv_.wait_for(lock, test_support::kSafetyLimit, [&] { return done_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int done_ = 0;
};

// Takes the lock once in the given mode and checks that the holder had left. The guard ends with
// its block, so the lock is free again before the round is counted; a wait that is cancelled does
// not reach the count.
asio::awaitable<void> take_once(RwLock& lock, bool write, const std::atomic<bool>& holder_in, std::atomic<int>& overlaps,
                                std::atomic<int>& took) {
    if (write) {
        auto g = co_await lock.write();
        if (holder_in.load()) ++overlaps;
    } else {
        auto g = co_await lock.read();
        if (holder_in.load()) ++overlaps;
    }
    ++took;
}

// A coroutine starts to wait on one thread while the holder gives the lock back on another,
// and may give up as it does. The wait's test and its mark on the lock are one step: either
// the waiter finds the lock free, or the release finds the mark and admits it. A waiter
// that gives up meanwhile takes the lock or leaves, once, and the lock is idle afterwards.
TEST(AsyncRwLockEdges, AWaitThatStartsAsTheHolderLeavesOnAnotherThreadEndsOnce) {
    enum class Hold { Read, Borrowed, Write };
    struct Case {
        const char* title;
        Hold hold;
        bool waiter_writes;
        bool gives_up;
    };
    const Case cases[] = {
        {"a reader waits as a writer leaves", Hold::Write, false, false},
        {"a writer waits as a writer leaves", Hold::Write, true, false},
        {"a writer waits as the last reader leaves", Hold::Read, true, false},
        {"a writer waits as the last borrowed share goes", Hold::Borrowed, true, false},
        {"a reader gives up as a writer leaves", Hold::Write, false, true},
        {"a writer gives up as the last reader leaves", Hold::Read, true, true},
    };
    constexpr int kRounds = 1500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        RwLock lock;
        // Two parties, the holder's thread and the thread running the context, meet once in each
        // round.
        std::barrier meet(2);
        FinishedRounds rounds;
        // One notifier for each round, so a notification that comes too late for its own round
        // cannot cancel the next one.
        std::vector<Notifier> give_ups(kRounds);
        std::atomic<bool> holder_in{false};
        std::atomic<int> overlaps{0};
        std::atomic<int> took{0};
        std::atomic<int> refused{0};  // the holder found the lock taken at a round's start
        asio::io_context ioc;
        // Named: the coroutine reads its captures through the closure, which must outlive it.
        auto waiter = [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
                // The holder arrives here with the lock already taken, so the wait starts against
                // a held lock and races with its release.
                meet.arrive_and_wait();
                if (c.gives_up) {
                    co_await async::run_until(give_ups[i].notified(),
                                              take_once(lock, c.waiter_writes, holder_in, overlaps, took));
                } else {
                    co_await take_once(lock, c.waiter_writes, holder_in, overlaps, took);
                }
                // Reported once the attempt is over, whether it took the lock or gave up, which
                // allows the holder to begin the next round.
                rounds.finish();
            }
        };
        std::thread holder([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Runs while the caller's guard is alive; the release itself happens when that
                // guard's block ends. A refused attempt still goes to the barrier, as the waiter
                // would otherwise block there for good.
                const auto hold = [&](bool held) {
                    if (!held) ++refused;
                    holder_in = held;
                    meet.arrive_and_wait();
                    // Sent before the release, so that giving up and being admitted can meet in
                    // either order.
                    if (c.gives_up) give_ups[i].notify_one();
                    // Spreads the release over the waiter's way into its wait.
                    std::atomic<int> spread{0};
                    // Spins i % 32 times: not at all in round 0, 31 times in round 31, and once in
                    // round 33.
                    while (spread.fetch_add(1, std::memory_order_relaxed) < i % 32) {
                    }
                    // Lowered before the guard goes, so a waiter that still sees it raised really
                    // did overlap the holder.
                    holder_in = false;
                };
                if (c.hold == Hold::Write) {
                    auto g = lock.try_write();
                    hold(g.has_value());
                } else if (c.hold == Hold::Read) {
                    auto g = lock.try_read();
                    hold(g.has_value());
                } else {
                    auto g = lock.try_borrow_read();
                    hold(g.has_value());
                }
                // The guard has been released by this point. Waiting for the round keeps the next
                // try from colliding with the waiter's own hold; on a timeout the thread ends so
                // that it can be joined.
                if (!rounds.wait_for(i + 1)) return;
            }
        });
        auto task = spawn(ioc.get_executor(), waiter());
        bool ended = true;
        try {
            run_all(ioc);
        } catch (const test_support::WaitExpired&) {
            // Noted instead of letting the exception leave the test, because destroying a
            // std::thread that has not been joined terminates the program.
            ended = false;
        }
        holder.join();
        EXPECT_TRUE(ended) << "a waiter was left queued with the lock free";
        EXPECT_EQ(refused.load(), 0);
        EXPECT_EQ(overlaps.load(), 0);
        // Without cancellation each of the 1500 waits must end with the lock. With it, either
        // outcome is allowed in a round, so the total is left open.
        if (!c.gives_up) {
            EXPECT_EQ(took.load(), kRounds);
        }
        EXPECT_TRUE(lock.try_write()) << "the lock ends idle";
    }
}

}  // namespace rwlock_test
}  // namespace velmora::async
