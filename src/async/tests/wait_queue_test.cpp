#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "async/caller_loop.hpp"
#include "async/channel.hpp"
#include "async/mutex.hpp"
#include "async/notifier.hpp"
#include "async/oneshot.hpp"
#include "async/rwlock.hpp"
#include "async/task.hpp"
#include "async/timeout.hpp"
#include "async/wait_queue.hpp"
#include "async/tests/support.hpp"

namespace velmora::async {
namespace wait_queue_test {

using namespace testing;

// Runs every handler that is ready now, without waiting for more.
void settle(asio::io_context& ioc) {
    ioc.restart();
    ioc.poll();
}

struct Line {
    std::vector<int> woken;
    std::vector<int> gave_up;
};

// Waits on `n` until notified, or gives up when `give_up` rings.
asio::awaitable<void> wait_in_line(Notifier& n, Notifier& give_up, Line& line, int id) {
    const bool woke = co_await async::run_until(give_up.notified(), n.notified());
    (woke ? line.woken : line.gave_up).push_back(id);
}

struct GiveUpCase {
    std::string name;
    std::vector<int> giving_up;
    std::vector<int> woken;
};

TEST(WaitQueue, WaitersThatGiveUpLeaveTheOthersInArrivalOrder) {
    const std::vector<GiveUpCase> cases = {
        {"front", {0}, {1, 2, 3, 4}},
        {"middle", {2}, {0, 1, 3, 4}},
        {"back", {4}, {0, 1, 2, 3}},
        {"every other", {1, 3}, {0, 2, 4}},
        {"all but the middle", {0, 1, 3, 4}, {2}},
        {"all", {0, 1, 2, 3, 4}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        Notifier n;
        std::vector<Notifier> give_up(5);
        Line line;
        std::vector<Notifier> never(1);
        std::vector<TaskHandle> tasks;
        for (int id = 0; id < 5; ++id) {
            tasks.push_back(spawn(ioc.get_executor(), wait_in_line(n, give_up[id], line, id)));
            settle(ioc);  // this waiter is queued before the next one comes
        }
        for (int id : c.giving_up) give_up[id].notify_one();
        ASSERT_TRUE(run_until(ioc, [&] { return line.gave_up.size() == c.giving_up.size(); }));
        EXPECT_EQ(line.gave_up, c.giving_up);
        for (std::size_t k = 0; k < c.woken.size(); ++k) {
            n.notify_one();
            ASSERT_TRUE(run_until(ioc, [&] { return line.woken.size() == k + 1; }));
        }
        EXPECT_EQ(line.woken, c.woken);

        // The queue is left sound: a newcomer queues and the next wake-up is its.
        tasks.push_back(spawn(ioc.get_executor(), wait_in_line(n, never[0], line, 9)));
        settle(ioc);
        n.notify_one();
        ASSERT_TRUE(run_until(ioc, [&] { return line.woken.size() == c.woken.size() + 1; }));
        EXPECT_EQ(line.woken.back(), 9);
        run_all(ioc, 1);
    }
}

// Counts its end: the frame holding it was destroyed.
struct CountEnd {
    std::atomic<int>* ended;
    ~CountEnd() { ++*ended; }
};

asio::awaitable<void> wait_forever(Notifier& never, int& waiting, std::atomic<int>& ended) {
    CountEnd end{&ended};
    ++waiting;
    co_await never.notified();
}

TEST(WaitQueue, RuntimesShuttingDownAtOnceEachEndTheirOwnWaitersInASharedQueue) {
    // Runtimes on several threads queue in one notifier and are destroyed while the
    // others queue and shut down: each ends exactly its own waiters, and the queue is
    // left empty.
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    constexpr int kWaiters = 8;
    Notifier shared;
    std::vector<std::vector<int>> ended_per_round(kThreads, std::vector<int>(kRounds, -1));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                std::atomic<int> ended{0};
                {
                    asio::io_context ioc;
                    int waiting = 0;
                    for (int i = 0; i < kWaiters; ++i)
                        spawn(ioc.get_executor(), wait_forever(shared, waiting, ended)).detach();
                    if (!run_until(ioc, [&] { return waiting == kWaiters; })) break;
                    settle(ioc);
                }
                ended_per_round[t][round] = ended.load();
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(ended_per_round[t], std::vector<int>(kRounds, kWaiters)) << "thread " << t;
    }

    asio::io_context ioc;
    shared.notify_one();  // kept as a permit only when no waiter was left behind
    bool passed = false;
    run(ioc, [](Notifier& n, bool& p) -> asio::awaitable<void> {
        co_await n.notified();
        p = true;
    }(shared, passed));
    EXPECT_TRUE(passed);
}

asio::awaitable<void> wait_to_be_woken(Notifier& n, int& waiting, int& woken) {
    ++waiting;
    co_await n.notified();
    ++woken;
}

// One thread runs several runtimes in turn: the shutdown of one leaves the others' waiters
// queued, to be woken.
TEST(WaitQueue, WaitersOfRuntimesRunInTurnOnOneThreadOutliveAnotherRuntime) {
    constexpr int kRuntimes = 3;
    constexpr int kWaiters = 3;
    Notifier shared;
    std::vector<int> waiting(kRuntimes, 0);
    std::vector<int> woken(kRuntimes, 0);
    std::vector<std::unique_ptr<asio::io_context>> runtimes;
    for (int r = 0; r < kRuntimes; ++r) runtimes.push_back(std::make_unique<asio::io_context>());
    for (int i = 1; i <= kWaiters; ++i) {
        for (int r = 0; r < kRuntimes; ++r) {
            spawn(runtimes[r]->get_executor(), wait_to_be_woken(shared, waiting[r], woken[r])).detach();
            ASSERT_TRUE(run_until(*runtimes[r], [&] { return waiting[r] == i; }));
        }
    }
    runtimes[0].reset();
    shared.notify_waiters();
    for (int r = 1; r < kRuntimes; ++r) {
        EXPECT_TRUE(run_until(*runtimes[r], [&] { return woken[r] == kWaiters; })) << "runtime " << r;
    }
    EXPECT_EQ(woken[0], 0);
}

// ---- a resumption its executor refuses ----------------------------------------

struct MarkDropped {
    bool* dropped;
    ~MarkDropped() { *dropped = true; }
};

struct RefusedCase {
    std::string name;
    // The coroutine left waiting on the ended loop; it owns the receiver, or waits for the
    // lock that `held` or `held_write` keeps.
    std::function<asio::awaitable<void>(bool& dropped)> wait;
    std::function<void()> wake;
    std::function<bool()> primitive_sound;  // the primitive, used again after the wake
};

TEST(WaitQueue, AWaiterWhoseExecutorRefusesItIsDestroyedOnceThePrimitiveIsLetGoOf) {
    // A caller's loop that has ended destroys what is handed to it. The waiter's
    // coroutine goes with it, and its frame may own a handle of the primitive that woke
    // it, or be granted that primitive's lock: both touch the primitive's mutex.
    std::optional<std::pair<Sender<int>, Receiver<int>>> channel;
    std::optional<Mutex> mutex;
    std::optional<MutexGuard> held;
    std::optional<RwLock> rwlock;
    std::optional<WriteGuard> held_write;
    const std::vector<RefusedCase> cases = {
        {"the last sender goes",
         [&](bool& dropped) -> asio::awaitable<void> {
             return [](Receiver<int> rx, bool& d) -> asio::awaitable<void> {
                 MarkDropped mark{&d};
                 co_await rx.recv();
             }(std::move(channel->second), dropped);
         },
         [&] { auto gone = std::move(channel->first); },
         [&] { return true; }},
        {"a message comes",
         [&](bool& dropped) -> asio::awaitable<void> {
             return [](Receiver<int> rx, bool& d) -> asio::awaitable<void> {
                 MarkDropped mark{&d};
                 co_await rx.recv();
             }(std::move(channel->second), dropped);
         },
         [&] { EXPECT_TRUE(channel->first.send(1)); },
         [&] { return !channel->first.send(2).has_value(); }},  // its receiver is gone
        {"the lock is handed over",
         [&](bool& dropped) -> asio::awaitable<void> {
             return [](Mutex& m, bool& d) -> asio::awaitable<void> {
                 MarkDropped mark{&d};
                 auto guard = co_await m.lock();
             }(*mutex, dropped);
         },
         [&] { held.reset(); },
         [&] { return mutex->try_lock().has_value(); }},  // the lost grant was given back
        {"the write lock is handed over",
         [&](bool& dropped) -> asio::awaitable<void> {
             return [](RwLock& l, bool& d) -> asio::awaitable<void> {
                 MarkDropped mark{&d};
                 auto guard = co_await l.write();
             }(*rwlock, dropped);
         },
         [&] { held_write.reset(); },
         [&] { return rwlock->try_write().has_value(); }},
        {"a read share is handed over",
         [&](bool& dropped) -> asio::awaitable<void> {
             return [](RwLock& l, bool& d) -> asio::awaitable<void> {
                 MarkDropped mark{&d};
                 auto guard = co_await l.read();
             }(*rwlock, dropped);
         },
         [&] { held_write.reset(); },
         [&] { return rwlock->try_write().has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        channel.emplace(make_channel<int>());
        mutex.emplace();
        held = mutex->try_lock();
        ASSERT_TRUE(held);
        rwlock.emplace();
        held_write = rwlock->try_write();
        ASSERT_TRUE(held_write && *held_write);

        asio::io_context runtime;
        bool dropped = false;
        {
            CallerLoop loop(runtime.get_executor());
            asio::co_spawn(loop.executor(), c.wait(dropped), asio::detached);
            asio::post(loop.executor(), [&loop] { loop.stop(); });
            loop.run();  // the coroutine is left waiting; the loop has ended
        }
        ASSERT_FALSE(dropped);

        // Without the fix the wake deadlocks on the primitive's own mutex: it is run on
        // a thread of its own so that the test can say so instead of hanging.
        std::promise<void> woke;
        auto done = woke.get_future();
        std::thread waker([&] {
            c.wake();
            woke.set_value();
        });
        if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
            ADD_FAILURE() << "the wake never returned";
            std::abort();
        }
        waker.join();
        EXPECT_TRUE(dropped);
        EXPECT_TRUE(c.primitive_sound());
        held.reset();
        mutex.reset();
        held_write.reset();
        rwlock.reset();
        channel.reset();
    }
}

// ---- one-shot receive: what a receive finds, whether or not it waits ----------

enum class Before { Sent, SenderGone, Closed, SentThenClosed };

struct RecvCase {
    std::string name;
    Before before;
    std::optional<int> first;
    std::optional<int> second;  // a receive after the first
};

TEST(Oneshot, ReceiveFindsWhatCameBeforeItOnce) {
    const std::vector<RecvCase> cases = {
        {"value sent first", Before::Sent, 7, std::nullopt},
        {"sender gone first", Before::SenderGone, std::nullopt, std::nullopt},
        {"receiver closed first", Before::Closed, std::nullopt, std::nullopt},
        {"value sent, then receiver closed", Before::SentThenClosed, 7, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        auto [tx, rx] = make_oneshot<int>();
        std::optional<OneshotSender<int>> sender(std::move(tx));
        switch (c.before) {
            case Before::Sent:
                ASSERT_TRUE(std::move(*sender).send(7).has_value());
                break;
            case Before::SenderGone:
                sender.reset();
                break;
            case Before::Closed:
                rx.close();
                break;
            case Before::SentThenClosed:
                ASSERT_TRUE(std::move(*sender).send(7).has_value());
                rx.close();
                break;
        }
        std::optional<int> first = -1;
        std::optional<int> second = -1;
        run(ioc, [](OneshotReceiver<int>& r, std::optional<int>& a, std::optional<int>& b) -> asio::awaitable<void> {
            a = co_await r.recv();
            b = co_await r.recv();
        }(rx, first, second));
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
    }
}

// A ready test copied into a wait tests the callable it was made from, not the ReadyFn
// it was copied from: a wait outlives the ReadyFn it was handed.
TEST(WaitQueue, ACopiedReadyTestCallsTheOriginalCallable) {
    int calls = 0;
    int other_calls = 0;
    auto test = [&calls] { return ++calls > 0; };
    auto other = [&other_calls] { return ++other_calls < 0; };
    detail::ReadyFn first(test);
    const detail::ReadyFn copy = first;  // NOLINT(performance-unnecessary-copy-initialization)
    first = detail::ReadyFn(other);
    EXPECT_TRUE(copy());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(other_calls, 0);
}

// What happens around the wait of wait(): the value, if any, is left for try_recv().
enum class Around { SentBefore, SentWhileWaiting, SenderGoneWhileWaiting, CancelledThenSent };

struct WaitCase {
    std::string name;
    Around around;
    bool completed;                // the wait ended without an exception
    bool aborted;                  // it ended with operation_aborted
    std::optional<int> taken;      // try_recv() afterwards
};

TEST(Oneshot, WaitLeavesTheValueForTryRecv) {
    const std::vector<WaitCase> cases = {
        {"value sent before the wait", Around::SentBefore, true, false, 7},
        {"value sent while waiting", Around::SentWhileWaiting, true, false, 7},
        {"sender gone while waiting", Around::SenderGoneWhileWaiting, true, false, std::nullopt},
        {"wait cancelled, value sent after", Around::CancelledThenSent, false, true, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        auto [tx, rx] = make_oneshot<int>();
        std::optional<OneshotSender<int>> sender(std::move(tx));
        if (c.around == Around::SentBefore) {
            ASSERT_TRUE(std::move(*sender).send(7).has_value());
        }
        bool completed = false;
        bool aborted = false;
        auto waiter = spawn(ioc.get_executor(), [](OneshotReceiver<int>& r, bool& done, bool& abort) -> asio::awaitable<void> {
            try {
                co_await r.wait();
                done = true;
            } catch (const boost::system::system_error& e) {
                abort = e.code() == asio::error::operation_aborted;
            }
        }(rx, completed, aborted));
        settle(ioc);
        switch (c.around) {
            case Around::SentBefore:
                break;
            case Around::SentWhileWaiting:
                EXPECT_FALSE(completed);
                ASSERT_TRUE(std::move(*sender).send(7).has_value());
                break;
            case Around::SenderGoneWhileWaiting:
                EXPECT_FALSE(completed);
                sender.reset();
                break;
            case Around::CancelledThenSent:
                waiter.cancel();
                settle(ioc);
                ASSERT_TRUE(std::move(*sender).send(7).has_value());
                break;
        }
        settle(ioc);
        EXPECT_EQ(completed, c.completed);
        EXPECT_EQ(aborted, c.aborted);
        auto taken = rx.try_recv();
        EXPECT_EQ(taken ? std::optional<int>(*taken) : std::nullopt, c.taken);
    }
}

// The channel's wait ends on a buffered message or on the channel closing, and leaves the
// message buffered.
TEST(Channel, WaitEndsOnAMessageOrTheCloseAndLeavesTheMessage) {
    struct Case {
        std::string name;
        bool send;  // else the last sender goes
        std::optional<int> taken;
    };
    for (const Case& c : {Case{"message", true, 5}, Case{"last sender gone", false, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        auto [tx, rx] = make_channel<int>();
        std::optional<Sender<int>> sender(std::move(tx));
        bool completed = false;
        auto waiter = spawn(ioc.get_executor(), [](Receiver<int>& r, bool& done) -> asio::awaitable<void> {
            co_await r.wait();
            done = true;
        }(rx, completed));
        settle(ioc);
        EXPECT_FALSE(completed);
        if (c.send) {
            ASSERT_TRUE(sender->send(5).has_value());
        } else {
            sender.reset();
        }
        settle(ioc);
        EXPECT_TRUE(completed);
        auto taken = rx.try_recv();
        EXPECT_EQ(taken ? std::optional<int>(*taken) : std::nullopt, c.taken);
    }
}

TEST(Oneshot, ValueSentFromOutsideWhileTheReceiverRunsArrivesOnce) {
    // The receiver runs on a runtime of two threads and the value comes from another
    // thread: it finds the value before waiting, or waits and is woken, as it happens.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        asio::io_context ioc(2);
        auto [tx, rx] = make_oneshot<int>();
        std::optional<int> got;
        auto receiver = spawn(ioc.get_executor(),
                              [](OneshotReceiver<int>& r, std::optional<int>& out) -> asio::awaitable<void> {
                                  out = co_await r.recv();
                              }(rx, got));
        std::thread runner([&] { run_all(ioc, 2); });
        EXPECT_TRUE(std::move(tx).send(round).has_value());
        runner.join();
        EXPECT_EQ(got, round);
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
    }
}

}  // namespace wait_queue_test
}  // namespace velmora::async
