#include "async/caller_loop.hpp"

#include <atomic>
#include <exception>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "async/channel.hpp"
#include "async/context_executor.hpp"
#include "async/log_context.hpp"
#include "async/oneshot.hpp"
#include "async/resume_in_place.hpp"
#include "async/task.hpp"
#include "async/tests/ring_support.hpp"
#include "async/tests/support.hpp"
#include "async/timeout.hpp"
#include "async/worker_ring.hpp"

namespace velmora::async {
namespace caller_loop_test {

using namespace testing;

// A runtime of one worker thread beside the test's thread.
class OneWorker {
public:
    OneWorker() : thread_([this] { io.run(); }) {}
    std::thread::id id() const { return thread_.get_id(); }
    ~OneWorker() {
        work_.reset();
        thread_.join();
    }
    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_{io.get_executor()};
    std::thread thread_;
};

struct Seen {
    std::thread::id coroutine;
    std::thread::id after_worker;
    std::thread::id spawned;
    bool in_loop = false;
};

asio::awaitable<void> report_thread(OneshotSender<std::thread::id> out) {
    (void)std::move(out).send(std::this_thread::get_id());
    co_return;
}

asio::awaitable<Seen> look_around(asio::any_io_executor worker) {
    Seen seen;
    seen.coroutine = std::this_thread::get_id();
    seen.in_loop = in_caller_loop();
    // Completed on the worker; the loop resumes the coroutine.
    auto [done, completed] = make_oneshot<int>();
    asio::post(worker, [done = std::move(done)]() mutable { (void)std::move(done).send(1); });
    (void)co_await completed.recv();
    seen.after_worker = std::this_thread::get_id();
    auto [tx, rx] = make_oneshot<std::thread::id>();
    spawn(co_await asio::this_coro::executor, report_thread(std::move(tx))).detach();
    seen.spawned = (co_await rx.recv()).value_or(std::thread::id());
    co_return seen;
}

TEST(CallerLoop, TheCoroutineRunsOnTheCallerAndWhatItSpawnsOnTheRuntime) {
    OneWorker worker;
    CallerLoop loop(worker.io.get_executor());
    EXPECT_FALSE(in_caller_loop());
    const Seen seen = run_on_loop(loop, look_around(worker.io.get_executor()));
    EXPECT_FALSE(in_caller_loop());
    EXPECT_TRUE(seen.in_loop);
    EXPECT_EQ(seen.coroutine, std::this_thread::get_id());
    EXPECT_EQ(seen.after_worker, std::this_thread::get_id());
    EXPECT_EQ(seen.spawned, worker.id());
}

asio::awaitable<int> throw_after_a_turn() {
    co_await yield();
    throw std::runtime_error("boom on the loop");
}

asio::awaitable<void> receive_one(Receiver<int> r) { (void)co_await r.recv(); }

asio::awaitable<bool> timed_out_on_the_loop() {
    auto [tx, rx] = make_channel<int>();
    auto waited = co_await timeout(1ms, receive_one(std::move(rx)));
    co_return !waited.has_value();
}

TEST(CallerLoop, ExceptionsAndTimeLimitsEndTheWait) {
    OneWorker worker;
    {
        CallerLoop loop(worker.io.get_executor());
        EXPECT_THROW((void)run_on_loop(loop, throw_after_a_turn()), std::runtime_error);
    }
    CallerLoop loop(worker.io.get_executor());
    EXPECT_TRUE(run_on_loop(loop, timed_out_on_the_loop()));
}

// Counts whether it ran and whether it was destroyed.
struct Probe {
    std::shared_ptr<std::atomic<int>> ran;
    std::shared_ptr<std::atomic<int>> destroyed;
    Probe(std::shared_ptr<std::atomic<int>> r, std::shared_ptr<std::atomic<int>> d) : ran(std::move(r)), destroyed(std::move(d)) {}
    Probe(Probe&& o) noexcept = default;
    ~Probe() {
        if (destroyed) ++*destroyed;
    }
    void operator()() { ++*ran; }
};

asio::awaitable<void> keep_first(Receiver<int> r, std::shared_ptr<int> kept) {
    if (auto v = co_await r.recv()) *kept = *v;
}

// Handlers of `io` run now on this thread.
std::size_t poll_now(asio::io_context& io) {
    io.restart();
    return io.poll();
}

struct Spawned {
    bool started_in_the_turn = false;
    TaskHandle task;
    std::optional<Sender<int>> input;
};

// Spawns keep_first from the loop, looks whether it started before this turn of the loop
// ends, then feeds it or cancels it.
asio::awaitable<Spawned> spawn_then_feed(asio::io_context& io, bool logged, bool cancel, std::shared_ptr<int> kept) {
    auto [tx, rx] = make_channel<int>();
    const auto ex = co_await asio::this_coro::executor;
    Spawned out;
    out.task = logged ? spawn_with_log_context(ex, keep_first(std::move(rx), kept)) : spawn(ex, keep_first(std::move(rx), kept));
    out.started_in_the_turn = poll_now(io) > 0;
    if (cancel) {
        out.task.cancel();
    } else {
        (void)tx.send(7);
    }
    out.input.emplace(std::move(tx));
    co_return out;
}

TEST(CallerLoop, ATaskSpawnedFromTheLoopStartsOnceTheTurnEndsWithWhatItWasGiven) {
    const struct {
        const char* name;
        bool logged;
        bool cancel;
        bool ring;  // the loop's runtime is a ring's worker: the start is handed to it
        int kept;
    } cases[] = {
        {"fed", false, false, false, 7},
        {"fed, spawned with the log context", true, false, false, 7},
        // The cancellation comes before the start and must still reach the task.
        {"cancelled before its start", false, true, false, -1},
        {"fed, on a ring", false, false, true, 7},
        {"fed, with the log context, on a ring", true, false, true, 7},
        {"cancelled before its start, on a ring", false, true, true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        if (c.ring) attach_worker_ring(io, std::make_shared<WorkerRing>(std::vector<asio::any_io_executor>{io.get_executor()}));
        auto kept = std::make_shared<int>(-1);
        std::optional<Spawned> spawned;
        {
            CallerLoop loop(io.get_executor());
            spawned.emplace(run_on_loop(loop, spawn_then_feed(io, c.logged, c.cancel, kept)));
        }
        EXPECT_FALSE(spawned->started_in_the_turn);
        while (poll_now(io) > 0) {
        }
        EXPECT_TRUE(spawned->task.is_finished());
        EXPECT_EQ(*kept, c.kept);
    }
}

struct NoteLaunch {
    std::vector<int>* ran;
    int id;
    void operator()() const { ran->push_back(id); }
};

struct HandLaunch {
    asio::any_io_executor worker;
    NoteLaunch launch;
    void operator()() const { launch_on(worker, launch); }
};

// Hands launch `id` to its worker from a start the loop holds, or at once.
asio::awaitable<int> hand_launches(const std::vector<asio::io_context*>& workers, const std::vector<std::pair<int, bool>>& launches,
                                   std::vector<int>& ran) {
    const auto ex = co_await asio::this_coro::executor;
    EXPECT_TRUE(holds_starts_for(ex));
    for (std::size_t id = 0; id < launches.size(); ++id) {
        const HandLaunch hand{workers[static_cast<std::size_t>(launches[id].first)]->get_executor(),
                              NoteLaunch{&ran, static_cast<int>(id)}};
        if (launches[id].second) {
            hold_start(hand);
        } else {
            hand();
        }
    }
    co_return 0;
}

TEST(CallerLoop, TheLaunchesHeldStartsHandAWorkerGoOverTogether) {
    constexpr bool kHeld = true;
    constexpr bool kAtOnce = false;
    struct Case {
        const char* name;
        std::vector<std::pair<int, bool>> launches;  // the worker each is handed to, and how
        // Per worker, what each of its handlers ran, in turn.
        std::vector<std::vector<std::vector<int>>> handed;
    };
    const std::vector<Case> cases = {
        {"one held start", {{0, kHeld}}, {{{0}}, {}}},
        {"held starts for one worker: one hand-over", {{0, kHeld}, {0, kHeld}, {0, kHeld}}, {{{0, 1, 2}}, {}}},
        {"interleaved workers: one each, in order", {{0, kHeld}, {1, kHeld}, {0, kHeld}, {1, kHeld}}, {{{0, 2}}, {{1, 3}}}},
        {"outside a held start: each on its own, at once", {{0, kAtOnce}, {0, kAtOnce}}, {{{0}, {1}}, {}}},
        {"at once goes first, the held ones after the turn", {{0, kHeld}, {0, kAtOnce}, {0, kHeld}}, {{{1}, {0, 2}}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context runtime;
        asio::io_context a;
        asio::io_context b;
        const std::vector<asio::io_context*> workers{&a, &b};
        std::vector<int> ran;
        {
            CallerLoop loop(runtime.get_executor());
            (void)run_on_loop(loop, hand_launches(workers, c.launches, ran));
        }
        EXPECT_TRUE(ran.empty()) << "a launch runs on its worker";
        for (std::size_t w = 0; w < workers.size(); ++w) {
            std::vector<std::vector<int>> handed;
            while (true) {
                ran.clear();
                if (workers[w]->poll_one() == 0) break;
                handed.push_back(ran);
            }
            EXPECT_EQ(handed, c.handed[w]) << "worker " << w;
        }
    }
}

TEST(CallerLoop, ATaskSpawnedOutsideALoopStartsAtOnce) {
    asio::io_context io;
    auto kept = std::make_shared<int>(-1);
    auto [tx, rx] = make_channel<int>();
    TaskHandle task = spawn(io.get_executor(), keep_first(std::move(rx), kept));
    EXPECT_GT(poll_now(io), 0U);
    (void)tx.send(3);
    while (poll_now(io) > 0) {
    }
    EXPECT_TRUE(task.is_finished());
    EXPECT_EQ(*kept, 3);
}

TEST(CallerLoop, WhatArrivesAfterTheWaitIsDestroyedUnrun) {
    OneWorker worker;
    asio::any_io_executor late;
    {
        CallerLoop loop(worker.io.get_executor());
        late = loop.executor();
        EXPECT_EQ(run_on_loop(loop, []() -> asio::awaitable<int> { co_return 4; }()), 4);
    }
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    late.execute(Probe(ran, destroyed));
    EXPECT_EQ(ran->load(), 0);
    EXPECT_EQ(destroyed->load(), 1);
}

// More than a turn usually takes, handed over before the loop runs: through the type-erased
// executor and the loop's own, all run in the order they came. An item that throws ends the
// wait; what is still queued then, and what comes later, is destroyed unrun.
TEST(CallerLoop, RunsWhatItIsHandedInOrderAndDropsTheRestWhenOneThrows) {
    OneWorker worker;
    {
        CallerLoop loop(worker.io.get_executor());
        const asio::any_io_executor ex = loop.executor();
        const CallerExecutor* own = caller_executor_of(ex);
        ASSERT_NE(own, nullptr);
        std::vector<int> order;
        for (int i = 0; i < 20; ++i) {
            if (i % 2 == 0) {
                ex.execute([&order, i] { order.push_back(i); });
            } else {
                own->execute([&order, i] { order.push_back(i); });
            }
        }
        ex.execute([&loop] { loop.stop(); });
        loop.run();
        std::vector<int> expected;
        for (int i = 0; i < 20; ++i) expected.push_back(i);
        EXPECT_EQ(order, expected);
    }
    CallerLoop loop(worker.io.get_executor());
    const asio::any_io_executor ex = loop.executor();
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    ex.execute(Probe(ran, destroyed));
    ex.execute([] { throw std::runtime_error("an item throws"); });
    for (int i = 0; i < 10; ++i) ex.execute(Probe(ran, destroyed));
    EXPECT_THROW(loop.run(), std::runtime_error);
    EXPECT_EQ(ran->load(), 1);
    EXPECT_EQ(destroyed->load(), 11);
    ex.execute(Probe(ran, destroyed));
    EXPECT_EQ(ran->load(), 1);
    EXPECT_EQ(destroyed->load(), 12);
}

// Completions from several threads at once. Half the threads hand over one item at a time
// and wait for it to run, so the loop keeps falling asleep and being woken while the others
// pour theirs in: a lost wake-up leaves the loop asleep for ever. Each thread's items run in
// its order. Then items handed over while the loop ends are each run or destroyed, once.
TEST(CallerLoop, CompletionsFromManyThreadsAtOnceAllArriveInEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kEach = 3000;
    OneWorker worker;
    {
        CallerLoop loop(worker.io.get_executor());
        const asio::any_io_executor ex = loop.executor();
        std::vector<std::vector<int>> order(kThreads);
        std::vector<std::atomic<int>> ran(kThreads);
        int left = kThreads * kEach;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    ex.execute([&, t, i] {
                        order[t].push_back(i);
                        ran[t].store(i + 1);
                        ran[t].notify_one();
                        if (--left == 0) loop.stop();
                    });
                    if (t % 2 == 0) {
                        for (int seen = ran[t].load(); seen <= i; seen = ran[t].load()) ran[t].wait(seen);
                    }
                }
            });
        }
        loop.run();
        for (auto& thread : threads) thread.join();
        std::vector<int> expected;
        for (int i = 0; i < kEach; ++i) expected.push_back(i);
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(order[t], expected) << "thread " << t;
    }
    constexpr int kBeforeTheEnd = 200;
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> handed{0};
    std::latch started(kThreads);
    std::vector<std::thread> threads;
    {
        CallerLoop loop(worker.io.get_executor());
        const asio::any_io_executor ex = loop.executor();
        for (int t = 0; t < kThreads; ++t) {
            // On while the loop ends, and past its end.
            threads.emplace_back([&, ex] {
                for (int i = 0; i < kEach; ++i) {
                    ex.execute(Probe(ran, destroyed));
                    ++handed;
                    if (i + 1 == kBeforeTheEnd) started.count_down();
                }
            });
        }
        started.wait();
        ex.execute([&loop] { loop.stop(); });
        loop.run();
    }
    for (auto& thread : threads) thread.join();
    EXPECT_GE(ran->load(), kThreads * kBeforeTheEnd);
    EXPECT_EQ(destroyed->load(), handed.load());
}

// Many loops end, and are destroyed, while threads still hand them items: each end is a
// race between the loop's last look at its queue and a push, and a push may still be under
// way when the loop is gone. Every item is destroyed exactly once, run or not.
TEST(CallerLoop, ItemsHandedWhileLoopsEndAreEachDestroyedOnce) {
    constexpr int kLoops = 300;
    constexpr int kThreads = 2;
    constexpr int kEach = 400;
    OneWorker worker;
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> handed{0};
    for (int round = 0; round < kLoops; ++round) {
        std::vector<std::thread> threads;
        std::latch started(kThreads);
        {
            CallerLoop loop(worker.io.get_executor());
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, ex = loop.executor()] {
                    for (int i = 0; i < kEach; ++i) {
                        ex.execute(Probe(ran, destroyed));
                        handed.fetch_add(1);
                        if (i == 0) started.count_down();
                    }
                });
            }
            started.wait();
            loop.executor().execute([&loop] { loop.stop(); });
            loop.run();
        }
        for (auto& thread : threads) thread.join();
        ASSERT_EQ(destroyed->load(), handed.load()) << "after loop " << round;
    }
    EXPECT_GE(ran->load(), kLoops * kThreads);
}

TEST(CallerLoop, RuntimeExecutorPeelsTheLoopOffAndLeavesOthersAlone) {
    asio::io_context io;
    CallerLoop loop(io.get_executor());
    const asio::any_io_executor own = io.get_executor();
    const asio::any_io_executor on_strand = asio::make_strand(loop.executor());
    EXPECT_EQ(runtime_executor(loop.executor()), own);
    EXPECT_EQ(runtime_executor(on_strand), own);
    EXPECT_EQ(runtime_executor(own), own);
    // The loop's executor belongs to the runtime's context: its timers and sockets are the runtime's.
    EXPECT_EQ(&asio::query(loop.executor(), asio::execution::context), static_cast<asio::execution_context*>(&io));
}

// Two contexts that make a ring, and one outside it; nothing runs them.
struct TwoWorkers {
    asio::io_context a;
    asio::io_context b;
    asio::io_context outside;
    std::shared_ptr<WorkerRing> ring =
        std::make_shared<WorkerRing>(std::vector<asio::any_io_executor>{a.get_executor(), b.get_executor()});
    TwoWorkers() {
        attach_worker_ring(a, ring);
        attach_worker_ring(b, ring);
    }
};

TEST(WorkerRing, HandsOutTheWorkersInTurnAndOnlyForItsContexts) {
    TwoWorkers w;
    auto& [a, b, outside, ring] = w;
    CallerLoop loop(b.get_executor());
    const asio::any_io_executor first = next_worker(loop.executor());
    const asio::any_io_executor second = next_worker(a.get_executor());
    const asio::any_io_executor third = next_worker(asio::make_strand(b.get_executor()));
    EXPECT_EQ(first, asio::any_io_executor(a.get_executor()));
    EXPECT_EQ(second, asio::any_io_executor(b.get_executor()));
    EXPECT_EQ(third, asio::any_io_executor(a.get_executor()));
    EXPECT_EQ(next_worker(outside.get_executor()), asio::any_io_executor(outside.get_executor()));
    EXPECT_EQ(next_worker(asio::make_strand(asio::any_io_executor(outside.get_executor()))),
              asio::any_io_executor(outside.get_executor()))
        << "a socket bound to it outlives the strand it was made on";
}

// Sockets fill a worker up to its share before the next worker takes any, a place given
// back is taken again before a later worker's, and with every worker full the one with the
// fewest sockets takes the next. A context of no ring binds to itself.
TEST(WorkerRing, SocketsShareAWorkerUpToItsShareThenSpread) {
    constexpr std::size_t kShare = WorkerRing::kSocketsPerWorker;
    TwoWorkers w;
    auto& [a, b, outside, ring] = w;
    const asio::any_io_executor on_a = a.get_executor();
    const asio::any_io_executor on_b = b.get_executor();
    CallerLoop loop(b.get_executor());

    std::vector<SocketWorker> bound;
    const auto bind = [&](const asio::any_io_executor& from) {
        bound.push_back(bind_socket_worker(from));
        return bound.back().executor;
    };
    for (std::size_t i = 0; i < kShare; ++i) EXPECT_EQ(bind(loop.executor()), on_a) << "socket " << i;
    for (std::size_t i = 0; i < kShare; ++i) EXPECT_EQ(bind(asio::make_strand(on_b)), on_b) << "socket " << kShare + i;
    bound.erase(bound.begin());
    EXPECT_EQ(bind(on_b), on_a) << "the place given back on the first worker";
    bound.erase(bound.begin() + static_cast<std::ptrdiff_t>(kShare));  // one of the second worker's
    EXPECT_EQ(bind(on_a), on_b) << "the place given back on the second worker";
    EXPECT_EQ(bind(on_a), on_a) << "all full: the first of the fewest";
    EXPECT_EQ(bind(on_a), on_b) << "all full: the one with the fewest";
    bound.clear();
    EXPECT_EQ(bind(on_b), on_a) << "every place given back";

    SocketWorker free_standing = bind_socket_worker(asio::make_strand(asio::any_io_executor(outside.get_executor())));
    EXPECT_EQ(free_standing.executor, asio::any_io_executor(outside.get_executor()));
}

// Places taken and given back from many threads at once, moved on and dropped: once every
// socket is gone each worker has room for its full share again, the first worker first.
TEST(WorkerRing, SocketPlacesTakenAndGivenBackAtOnceLeaveEveryWorkerItsShare) {
    constexpr std::size_t kShare = WorkerRing::kSocketsPerWorker;
    constexpr int kThreads = 6;
    constexpr int kEach = 3000;
    TwoWorkers w;
    const asio::any_io_executor on_a = w.a.get_executor();
    const asio::any_io_executor on_b = w.b.get_executor();
    std::latch started(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            started.arrive_and_wait();
            std::vector<SocketPlace> held;
            for (int i = 0; i < kEach; ++i) {
                SocketWorker bound = bind_socket_worker(on_a);
                // Held a while, some handed on to another owner first.
                if (i % 3 == 0) {
                    SocketPlace other;
                    other = std::move(bound.place);
                    held.push_back(std::move(other));
                } else {
                    held.push_back(std::move(bound.place));
                }
                if (held.size() > 2) held.erase(held.begin());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<SocketWorker> bound;
    for (std::size_t i = 0; i < kShare; ++i) {
        bound.push_back(bind_socket_worker(on_b));
        EXPECT_EQ(bound.back().executor, on_a) << "socket " << i;
    }
    for (std::size_t i = 0; i < kShare; ++i) {
        bound.push_back(bind_socket_worker(on_a));
        EXPECT_EQ(bound.back().executor, on_b) << "socket " << kShare + i;
    }
}

// Where a completion for the loop comes from: a worker of the ring, a worker of another
// ring, or a thread of no ring.
constexpr int kOtherRing = -1;
constexpr int kNoRing = -2;

asio::awaitable<std::thread::id> thread_of_spawned_task(bool with_log_context) {
    auto [tx, rx] = make_oneshot<std::thread::id>();
    const auto ex = co_await asio::this_coro::executor;
    if (with_log_context) {
        spawn_with_log_context(ex, TaskLogContext{}, report_thread(std::move(tx))).detach();
    } else {
        spawn(ex, report_thread(std::move(tx))).detach();
    }
    co_return (co_await rx.recv()).value_or(std::thread::id());
}

// Resumes the coroutine through `ex`: the loop's item is pushed from that executor's thread.
asio::awaitable<void> complete_from(asio::any_io_executor ex) { co_await asio::post(ex, asio::use_awaitable); }

struct Sources {
    RingOfWorkers& workers;
    RingOfWorkers& other;
    OneWorker& plain;
    [[nodiscard]] asio::any_io_executor of(int source) const {
        if (source == kNoRing) return plain.io.get_executor();
        if (source == kOtherRing) return other.ring->at(0);
        return workers.ring->at(static_cast<std::size_t>(source));
    }
};

// The thread a task spawned from the loop runs on, first, then after a completion from
// each of `from` in turn.
asio::awaitable<std::vector<std::thread::id>> spawns_after(Sources sources, std::vector<int> from, bool with_log_context) {
    std::vector<std::thread::id> seen;
    seen.push_back(co_await thread_of_spawned_task(with_log_context));
    for (const int source : from) {
        co_await complete_from(sources.of(source));
        seen.push_back(co_await thread_of_spawned_task(with_log_context));
    }
    co_return seen;
}

TEST(CallerLoop, SpawnsGoToTheWorkerWhoseCompletionReachedTheLoopLast) {
    RingOfWorkers other(1);
    OneWorker plain;
    constexpr int kNobody = -1;
    constexpr std::size_t kRoomy = WorkerRing::kLoopsPerWorker;
    struct Case {
        const char* name;
        std::size_t per_worker;       // the loops a worker takes at most
        std::size_t given;            // the runtime executor the loop is given
        int held;                     // a worker another loop has taken meanwhile
        std::vector<int> from;        // where each completion comes from
        std::vector<int> spawned_on;  // the worker of each spawn: before any, then after each
    };
    const std::vector<Case> cases = {
        {"before any completion: the executor the loop was given", kRoomy, 1, kNobody, {}, {1}},
        {"after a completion from a worker: that worker", kRoomy, 0, kNobody, {2}, {0, 2}},
        {"the latest completion decides", kRoomy, 0, kNobody, {2, 1, 0}, {0, 2, 1, 0}},
        {"a thread of no ring changes nothing", kRoomy, 0, kNobody, {2, kNoRing}, {0, 2, 2}},
        {"a worker of another ring changes nothing", kRoomy, 0, kNobody, {1, kOtherRing}, {0, 1, 1}},
        {"a worker another loop has is shared while it has room", kRoomy, 0, 2, {2, 1}, {0, 2, 1}},
        {"a worker with no room is not followed", 1, 0, 2, {2, 1}, {0, 0, 1}},
        {"given a full worker: the first with room that completes", 1, 0, 0, {0, 2}, {0, 0, 2}},
    };
    for (const auto& c : cases) {
        RingOfWorkers workers(3, c.per_worker);
        for (const bool with_log_context : {false, true}) {
            std::optional<CallerLoop> holder;
            if (c.held != kNobody) holder.emplace(workers.ring->at(static_cast<std::size_t>(c.held)));
            CallerLoop loop(workers.ring->at(c.given));
            const auto seen = run_on_loop(loop, spawns_after(Sources{workers, other, plain}, c.from, with_log_context));
            std::vector<std::thread::id> expected;
            for (const int w : c.spawned_on) expected.push_back(workers.id(static_cast<std::size_t>(w)));
            EXPECT_EQ(seen, expected) << c.name << (with_log_context ? ", with a log context" : "");
        }
    }
}

TEST(WorkerRing, ACallerThreadStartsOnTheWorkerItsLastLoopTook) {
    // One loop a worker: a worker another loop has is full.
    RingOfWorkers workers(3, 1);
    RingOfWorkers other(2);
    RingOfWorkers roomy(3);
    struct {
        std::vector<asio::any_io_executor> fresh;  // two picks on a thread that ran no loop
        asio::any_io_executor after_served;        // after a loop that worker 1 served
        asio::any_io_executor while_taken;         // the same while another loop fills worker 1
        asio::any_io_executor after_release;       // once that loop is gone
        asio::any_io_executor other_ring;          // the other ring's first pick
        asio::any_io_executor while_shared;        // on a roomier ring, while another loop has worker 1
    } picks;
    const auto served_by_one = [](RingOfWorkers& ring) {
        CallerLoop loop(ring.ring->for_caller());
        (void)run_on_loop(loop, [&]() -> asio::awaitable<int> {
            co_await complete_from(ring.ring->at(1));
            co_return 0;
        }());
    };
    // A thread of its own: no loop ran on it before.
    std::thread caller([&] {
        picks.fresh = {workers.ring->for_caller(), workers.ring->for_caller()};
        served_by_one(workers);
        picks.after_served = workers.ring->for_caller();
        {
            CallerLoop holder(workers.ring->at(1));
            picks.while_taken = workers.ring->for_caller();
        }
        picks.after_release = workers.ring->for_caller();
        picks.other_ring = other.ring->for_caller();
        served_by_one(roomy);
        CallerLoop holder(roomy.ring->at(1));
        picks.while_shared = roomy.ring->for_caller();
    });
    caller.join();
    EXPECT_EQ(picks.fresh, (std::vector<asio::any_io_executor>{workers.ring->at(2), workers.ring->at(2)}))
        << "the last worker with room while the thread has run no loop";
    EXPECT_EQ(picks.after_served, workers.ring->at(1));
    EXPECT_EQ(picks.while_taken, workers.ring->at(2)) << "the last worker with room";
    EXPECT_EQ(picks.after_release, workers.ring->at(1)) << "a loop that never ran gives its worker back";
    EXPECT_EQ(picks.other_ring, other.ring->at(1)) << "the memory is of one ring";
    EXPECT_EQ(picks.while_shared, roomy.ring->at(1)) << "a worker with room is shared";
}

// Where the loops of callers that cannot follow the worker serving them go: together on
// the last worker with room, so that one wake of it serves several callers.
TEST(WorkerRing, LoopsShareTheLastWorkerWithRoomUpToTheLimit) {
    constexpr int kOpen = -1;
    struct Case {
        const char* name;
        std::size_t workers;
        std::size_t per_worker;
        std::vector<int> steps;         // open a loop (kOpen) or close the loop opened at that step
        std::vector<std::size_t> took;  // the worker each opened loop spawns on, in order
    };
    const std::vector<Case> cases = {
        {"one worker takes loops up to the limit, then the one before it", 3, 2, {kOpen, kOpen, kOpen, kOpen, kOpen},
         {2, 2, 1, 1, 0}},
        {"a limit of one spreads the loops", 3, 1, {kOpen, kOpen, kOpen}, {2, 1, 0}},
        {"all full: the next in turn, without a place", 2, 1, {kOpen, kOpen, kOpen, kOpen}, {1, 0, 0, 1}},
        {"a place given back is taken again", 3, 2, {kOpen, kOpen, 0, kOpen, kOpen}, {2, 2, 2, 1}},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<asio::io_context>> contexts;
        std::vector<asio::any_io_executor> executors;
        for (std::size_t i = 0; i < c.workers; ++i) {
            contexts.push_back(std::make_unique<asio::io_context>());
            executors.push_back(contexts.back()->get_executor());
        }
        auto ring = std::make_shared<WorkerRing>(std::move(executors), c.per_worker);
        for (auto& context : contexts) attach_worker_ring(*context, ring);
        std::vector<std::size_t> took;
        std::vector<std::unique_ptr<CallerLoop>> loops(c.steps.size());
        // A thread of its own: the memory of a loop it ran is the thread's.
        std::thread caller([&] {
            for (std::size_t step = 0; step < c.steps.size(); ++step) {
                if (c.steps[step] != kOpen) {
                    loops[static_cast<std::size_t>(c.steps[step])].reset();
                    continue;
                }
                loops[step] = std::make_unique<CallerLoop>(ring->for_caller());
                const asio::any_io_executor ex = loops[step]->executor();
                took.push_back(ring->index_of(ex.target<CallerExecutor>()->spawn_target()).value_or(c.workers));
            }
            loops.clear();
        });
        caller.join();
        EXPECT_EQ(took, c.took) << c.name;
    }
}

TEST(WorkerRing, RunsSeriallyOnlyWhereNoTwoHandlersRunAtOnce) {
    asio::io_context worker;
    asio::io_context pool;
    attach_worker_ring(worker, std::make_shared<WorkerRing>(std::vector<asio::any_io_executor>{worker.get_executor()}));
    CallerLoop loop(pool.get_executor());
    const asio::any_io_executor plain = pool.get_executor();
    const struct {
        const char* name;
        asio::any_io_executor ex;
        bool serial;
    } cases[] = {
        {"plain context", plain, false},
        {"strand", asio::make_strand(plain), true},
        {"strand of the context's own type", asio::make_strand(pool.get_executor()), true},
        {"caller's loop", loop.executor(), true},
        {"worker of a ring", worker.get_executor(), true},
        {"log context over a strand", detail::LogContextExecutor(asio::make_strand(plain), nullptr), true},
        {"log context over a plain context", detail::LogContextExecutor(plain, nullptr), false},
    };
    for (const auto& c : cases) EXPECT_EQ(runs_serially(c.ex), c.serial) << c.name;

    // What a task's own coroutine sees, plain and with a log context.
    std::optional<bool> plain_task;
    std::optional<bool> logged_task;
    auto seen = [](std::optional<bool>& out) -> asio::awaitable<void> {
        out = runs_serially(co_await asio::this_coro::executor);
    };
    auto a = spawn(pool.get_executor(), seen(plain_task));
    auto b = spawn_with_log_context(pool.get_executor(), TaskLogContext{}, seen(logged_task));
    ASSERT_TRUE(run_until(pool, [&] { return plain_task && logged_task; }));
    EXPECT_TRUE(*plain_task) << "a task";
    EXPECT_TRUE(*logged_task) << "a task with a log context";
}

using AsioThreadInfo = asio::detail::thread_info_base;

AsioThreadInfo* asio_thread_info() { return asio::detail::thread_context::top_of_thread_call_stack(); }

// What a loop's thread looks like to Asio while the loop runs.
struct InsideTheLoop {
    bool reuses_memory_at_start = false;  // in run()'s start, before the coroutine runs
    bool reuses_memory = false;           // in the coroutine
    bool taken_for_a_worker = false;      // any worker's running_in_this_thread()
    bool dispatch_ran_inline = false;     // a dispatch to a worker ran on the loop's thread
    bool operator==(const InsideTheLoop&) const = default;
};

asio::awaitable<InsideTheLoop> look_inside(std::vector<asio::io_context::executor_type> workers, bool at_start) {
    InsideTheLoop seen;
    seen.reuses_memory_at_start = at_start;
    seen.reuses_memory = asio_thread_info() != nullptr;
    const auto caller = std::this_thread::get_id();
    for (const auto& worker : workers) {
        seen.taken_for_a_worker = seen.taken_for_a_worker || worker.running_in_this_thread();
        auto [tx, rx] = make_oneshot<std::thread::id>();
        asio::dispatch(worker, [tx = std::move(tx)]() mutable { (void)std::move(tx).send(std::this_thread::get_id()); });
        seen.dispatch_ran_inline = seen.dispatch_ran_inline || (co_await rx.recv()) == caller;
    }
    co_return seen;
}

// Asio keeps freed frames and handler blocks per thread only inside one of its call stacks:
// the loop's thread enters one for the wait when its runtime is a ring, without passing for a
// worker of any context, and leaves it when the wait ends.
TEST(CallerLoop, TheLoopsThreadReusesAsioMemoryWithoutPassingForAWorker) {
    RingOfWorkers ring(2);
    OneWorker plain;
    struct Case {
        const char* name;
        asio::any_io_executor runtime;
        std::vector<asio::io_context::executor_type> workers;
        InsideTheLoop expected;
    };
    const auto at = [&](std::size_t i) { return *ring.ring->at(i).target<asio::io_context::executor_type>(); };
    const std::vector<Case> cases = {
        {"a ring's worker", ring.ring->at(1), {at(0), at(1)}, {true, true, false, false}},
        {"a context of no ring", plain.io.get_executor(), {plain.io.get_executor()}, {false, false, false, false}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(asio_thread_info(), nullptr) << c.name;
        CallerLoop loop(c.runtime);
        std::optional<InsideTheLoop> seen;
        std::exception_ptr failure;
        loop.run([&] {
            const bool at_start = asio_thread_info() != nullptr;
            asio::co_spawn(loop.executor(), look_inside(c.workers, at_start), [&](std::exception_ptr e, InsideTheLoop v) {
                failure = e;
                seen = v;
                loop.stop();
            });
        });
        ASSERT_FALSE(failure) << c.name;
        EXPECT_EQ(seen, c.expected) << c.name;
        EXPECT_EQ(asio_thread_info(), nullptr) << c.name << ": the wait left Asio's call stack as it found it";
    }
}

asio::awaitable<AsioThreadInfo*> thread_info_in_loop(std::latch* together) {
    if (together != nullptr) together->arrive_and_wait();
    co_return asio_thread_info();
}

// ---- A loop lent to the worker of a busy socket ----

// Where each step of a coroutine runs: its first, after it asks to follow worker 1 as a busy
// socket's (yielding when told to, and then asking again, for another), after a completion
// from worker 0, and after a task it spawns reports back.
struct Steps {
    bool followed = false;
    bool followed_again = false;
    std::vector<std::thread::id> on;
};

asio::awaitable<Steps> steps_after_following(asio::any_io_executor busy_home, asio::any_io_executor other) {
    Steps steps;
    const auto ex = co_await asio::this_coro::executor;
    steps.on.push_back(std::this_thread::get_id());
    steps.followed = follow_busy_worker(ex, busy_home);
    if (steps.followed) co_await asio::post(ex, asio::use_awaitable);
    steps.on.push_back(std::this_thread::get_id());
    if (steps.followed) steps.followed_again = follow_busy_worker(ex, other);
    co_await complete_from(other);
    steps.on.push_back(std::this_thread::get_id());
    auto [tx, rx] = make_oneshot<std::thread::id>();
    spawn(ex, report_thread(std::move(tx))).detach();
    (void)co_await rx.recv();
    steps.on.push_back(std::this_thread::get_id());
    co_return steps;
}

TEST(CallerLoop, ALoopMadeToLendRunsItsStepsOnTheBusySocketsWorkerFromTheTurnItFollows) {
    RingOfWorkers workers(2);
    OneWorker plain;
    constexpr int kCaller = -1;
    const struct {
        const char* name;
        LoopLending lending;
        bool home_of_ring;
        bool followed;
        int after;  // where the steps after the first run: a worker, or the caller's thread
    } cases[] = {
        {"made to lend: worker 1 from the next turn to the end", LoopLending::ToBusySocket, true, true, 1},
        {"made never to lend: the caller's thread", LoopLending::Never, true, false, kCaller},
        {"a home of no ring: the caller's thread", LoopLending::ToBusySocket, false, false, kCaller},
    };
    for (const auto& c : cases) {
        CallerLoop loop(workers.ring->at(0), c.lending);
        const asio::any_io_executor home = c.home_of_ring ? workers.ring->at(1) : plain.io.get_executor();
        const Steps steps = run_on_loop(loop, steps_after_following(home, workers.ring->at(0)));
        const std::thread::id after = c.after == kCaller ? std::this_thread::get_id() : workers.id(1);
        EXPECT_EQ(steps.followed, c.followed) << c.name;
        EXPECT_FALSE(steps.followed_again) << c.name << ": a loop is lent once";
        const std::vector<std::thread::id> expected = {std::this_thread::get_id(), after, after, after};
        EXPECT_EQ(steps.on, expected) << c.name;
    }
    // Outside the loop's own turn nothing is lent.
    CallerLoop loop(workers.ring->at(0), LoopLending::ToBusySocket);
    EXPECT_FALSE(follow_busy_worker(loop.executor(), workers.ring->at(1)));
}

// The items the loop's thread had taken with the turn that lends it run first on the
// worker, in their order, then what came meanwhile; the wait ends on the caller's thread
// with the coroutine's value, or with the exception an item threw there.
TEST(CallerLoop, ALentLoopRunsTheRestOfItsTurnFirstAndEndsTheWaitWithTheOutcome) {
    RingOfWorkers workers(2);
    for (const bool throws : {false, true}) {
        CallerLoop loop(workers.ring->at(0), LoopLending::ToBusySocket);
        const asio::any_io_executor ex = loop.executor();
        std::vector<std::pair<std::string, std::thread::id>> order;
        const auto note = [&order](std::string what) { order.emplace_back(std::move(what), std::this_thread::get_id()); };
        auto op = [&]() -> asio::awaitable<int> {
            note("first step");
            EXPECT_TRUE(follow_busy_worker(ex, workers.ring->at(1)));
            ex.execute([&] { note("came in the turn"); });
            co_await asio::post(ex, asio::use_awaitable);
            note("after the hand-over");
            // An item that throws there ends the wait; the step queued behind it is dropped.
            if (throws) ex.execute([] { throw std::runtime_error("a lent item throws"); });
            co_await asio::post(ex, asio::use_awaitable);
            co_return 7;
        };
        std::optional<int> out;
        std::exception_ptr failure;
        asio::co_spawn(ex, op(), [&](std::exception_ptr e, int v) {
            failure = e;
            if (!e) out = v;
            loop.stop();
        });
        ex.execute([&] { note("taken with the first step, 1"); });
        ex.execute([&] { note("taken with the first step, 2"); });
        if (throws) {
            EXPECT_THROW(loop.run(), std::runtime_error);
        } else {
            loop.run();
            ASSERT_FALSE(failure);
            EXPECT_EQ(out, 7);
        }
        const auto caller = std::this_thread::get_id();
        const auto worker = workers.id(1);
        const std::vector<std::pair<std::string, std::thread::id>> expected = {
            {"first step", caller},
            {"taken with the first step, 1", worker},
            {"taken with the first step, 2", worker},
            {"came in the turn", worker},
            {"after the hand-over", worker},
        };
        EXPECT_EQ(order, expected) << (throws ? "throwing" : "returning");
    }
}

// A lent loop's coroutine, lent to worker 1, waits for a value sent from a worker's handler.
// Sent from worker 1 inside a scope whose wakes run in place, its next step runs as the scope
// ends, before the handler goes on; sent there without the scope, it is queued behind the
// handler; sent from worker 0, it is queued to worker 1. Wherever the wake comes from, the step
// runs on worker 1.
TEST(CallerLoop, ALentLoopWokenInPlaceOnItsWorkerRunsAtOnceAndOtherwiseLater) {
    RingOfWorkers workers(2);
    const struct {
        const char* name;
        std::size_t waker;
        bool in_place_scope;
        bool ran_before_the_handler_went_on;
    } cases[] = {
        {"from its worker, in a scope that resumes in place", 1, true, true},
        {"from its worker, without the scope", 1, false, false},
        {"from another worker, in a scope that resumes in place", 0, true, false},
    };
    for (const auto& c : cases) {
        CallerLoop loop(workers.ring->at(0), LoopLending::ToBusySocket);
        const asio::any_io_executor ex = loop.executor();
        auto [tx, rx] = make_oneshot<int>();
        std::atomic<bool> ran{false};
        std::thread::id ran_on;
        std::latch waiting(1);
        auto op = [&, rx = std::move(rx)]() mutable -> asio::awaitable<int> {
            EXPECT_TRUE(follow_busy_worker(ex, workers.ring->at(1)));
            co_await asio::post(ex, asio::use_awaitable);
            waiting.count_down();
            const auto got = co_await rx.recv();
            ran_on = std::this_thread::get_id();
            ran.store(true);
            co_return got.value_or(0);
        };
        std::optional<bool> ran_when_handler_went_on;
        std::latch handler_done(1);
        std::thread waker([&, tx = std::move(tx)]() mutable {
            waiting.wait();
            asio::post(workers.ring->at(c.waker), [&, tx = std::move(tx)]() mutable {
                {
                    std::optional<ResumeInPlace> scope;
                    if (c.in_place_scope) scope.emplace();
                    (void)std::move(tx).send(5);
                }
                // Only the worker the loop is lent to can tell: from another worker the step may
                // already run there.
                if (c.waker == 1) ran_when_handler_went_on = ran.load();
                handler_done.count_down();
            });
        });
        EXPECT_EQ(run_on_loop(loop, op()), 5) << c.name;
        // The loop may end before the waker's handler does.
        handler_done.wait();
        waker.join();
        EXPECT_EQ(ran_on, workers.id(1)) << c.name;
        if (c.waker == 1) {
            EXPECT_EQ(ran_when_handler_went_on, c.ran_before_the_handler_went_on) << c.name;
        }
    }
}

// Loops lent to one worker, each waiting for a value, are woken in an order other than the
// one they were lent in. Their next steps run first come, first served: in the order they
// were woken, whether the wakes come from another worker while the lent one is busy, from the
// lent worker's own handler, or from there inside a scope whose wakes run in place.
TEST(CallerLoop, LoopsLentToOneWorkerRunTheirStepsInTheOrderTheyWereWoken) {
    constexpr std::size_t kLoops = 8;
    const std::vector<std::size_t> woken = {5, 2, 7, 0, 3, 6, 1, 4};
    const struct {
        const char* name;
        std::size_t waker;
        bool in_place_scope;
    } cases[] = {
        {"from another worker while the lent one is busy", 0, false},
        {"from the lent worker's handler", 1, false},
        {"from the lent worker, in a scope that resumes in place", 1, true},
    };
    for (const auto& c : cases) {
        RingOfWorkers workers(2);
        std::vector<OneshotSender<int>> senders;
        std::vector<OneshotReceiver<int>> receivers;
        for (std::size_t i = 0; i < kLoops; ++i) {
            auto [tx, rx] = make_oneshot<int>();
            senders.push_back(std::move(tx));
            receivers.push_back(std::move(rx));
        }
        std::mutex order_mutex;
        std::vector<std::size_t> order;
        std::latch lent(kLoops);
        std::vector<std::thread> callers;
        for (std::size_t i = 0; i < kLoops; ++i) {
            callers.emplace_back([&, i] {
                CallerLoop loop(workers.ring->at(0), LoopLending::ToBusySocket);
                auto op = [&, i]() -> asio::awaitable<int> {
                    const auto ex = co_await asio::this_coro::executor;
                    EXPECT_TRUE(follow_busy_worker(ex, workers.ring->at(1)));
                    co_await asio::post(ex, asio::use_awaitable);
                    lent.count_down();
                    const auto got = co_await receivers[i].recv();
                    const std::lock_guard lock(order_mutex);
                    order.push_back(i);
                    co_return got.value_or(0);
                };
                EXPECT_EQ(run_on_loop(loop, op()), 1);
            });
        }
        lent.wait();
        // The lent worker is held while another worker wakes the loops, so that every wake
        // waits there.
        std::latch hold(1);
        std::latch held(1);
        if (c.waker == 0) {
            asio::post(workers.ring->at(1), [&] {
                held.count_down();
                hold.wait();
            });
            held.wait();
        }
        std::latch sent(1);
        asio::post(workers.ring->at(c.waker), [&] {
            {
                std::optional<ResumeInPlace> scope;
                if (c.in_place_scope) scope.emplace();
                for (const std::size_t i : woken) (void)std::move(senders[i]).send(1);
            }
            sent.count_down();
        });
        sent.wait();
        hold.count_down();
        for (auto& t : callers) t.join();
        EXPECT_EQ(order, woken) << c.name;
    }
}

asio::awaitable<int> four_after_lending(asio::any_io_executor home) {
    const auto ex = co_await asio::this_coro::executor;
    if (follow_busy_worker(ex, home)) co_await asio::post(ex, asio::use_awaitable);
    co_return 4;
}

// A lent loop's worker closes the queue as the coroutine ends: what comes later is
// destroyed unrun, as it is after a wait on the loop's own thread.
TEST(CallerLoop, WhatArrivesAfterALentLoopsEndIsDestroyedUnrun) {
    RingOfWorkers workers(2);
    asio::any_io_executor late;
    {
        CallerLoop loop(workers.ring->at(0), LoopLending::ToBusySocket);
        late = loop.executor();
        EXPECT_EQ(run_on_loop(loop, four_after_lending(workers.ring->at(1))), 4);
    }
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    late.execute(Probe(ran, destroyed));
    EXPECT_EQ(ran->load(), 0);
    EXPECT_EQ(destroyed->load(), 1);
}

struct FirstStep {
    std::thread::id on;
    bool followed = false;  // asked there to follow worker 0 as a busy socket's
};

asio::awaitable<FirstStep> first_step(asio::any_io_executor busy_home) {
    FirstStep step{std::this_thread::get_id()};
    const auto ex = co_await asio::this_coro::executor;
    step.followed = follow_busy_worker(ex, busy_home);
    if (step.followed) co_await asio::post(ex, asio::use_awaitable);
    co_return step;
}

// A loop made to lend starts on the worker its thread's last such loop was lent to, its
// first step included, while a socket of that worker has sends under way; it is then lent
// already. Otherwise it starts on its own thread. A start given to run() runs where the
// first step does.
TEST(CallerLoop, ALoopMadeToLendStartsWhereItsThreadsLastWasLentWhileThatWorkerIsBusy) {
    OneWorker plain;
    const struct {
        const char* name;
        bool last_lent;  // else a loop made to lend that stayed on its thread came after the lent one
        bool busy;       // worker 1 has a socket with sends under way
        LoopLending lending;
        bool starts_on_worker;
    } cases[] = {
        {"last lent, its worker busy", true, true, LoopLending::ToBusySocket, true},
        {"last lent, its worker idle again", true, false, LoopLending::ToBusySocket, false},
        {"last stayed on its thread", false, true, LoopLending::ToBusySocket, false},
        {"made never to lend", true, true, LoopLending::Never, false},
    };
    for (const auto& c : cases) {
        RingOfWorkers workers(2);
        {
            CallerLoop lent(workers.ring->at(0), LoopLending::ToBusySocket);
            ASSERT_EQ(run_on_loop(lent, four_after_lending(workers.ring->at(1))), 4) << c.name;
        }
        if (!c.last_lent) {
            CallerLoop stayed(workers.ring->at(0), LoopLending::ToBusySocket);
            ASSERT_EQ(run_on_loop(stayed, four_after_lending(plain.io.get_executor())), 4) << c.name;
        }
        for (const bool from_start : {false, true}) {
            if (c.busy) workers.ring->mark_socket_busy(1);
            CallerLoop loop(workers.ring->at(0), c.lending);
            std::thread::id started_on;
            const FirstStep step = run_on_loop(loop, first_step(workers.ring->at(0)), from_start ? &started_on : nullptr);
            if (c.busy) workers.ring->mark_socket_idle(1);
            const auto expected = c.starts_on_worker ? workers.id(1) : std::this_thread::get_id();
            EXPECT_EQ(step.on, expected) << c.name;
            if (from_start) {
                EXPECT_EQ(started_on, expected) << c.name << ": the start";
            }
            EXPECT_EQ(step.followed, c.lending == LoopLending::ToBusySocket && !c.starts_on_worker)
                << c.name << ": a loop is lent once";
        }
    }
}

// The memory a wait's thread kept serves the ring's next wait on any thread; waits at the same
// time each have their own.
TEST(WorkerRing, LendsEachLoopAThreadInfoAndTakesItBackForTheNext) {
    RingOfWorkers workers(1);
    const auto one_wait = [&](std::latch* together) {
        CallerLoop loop(workers.ring->at(0));
        return run_on_loop(loop, thread_info_in_loop(together));
    };
    AsioThreadInfo* first = one_wait(nullptr);
    ASSERT_NE(first, nullptr);
    AsioThreadInfo* on_another_thread = nullptr;
    std::thread([&] { on_another_thread = one_wait(nullptr); }).join();
    EXPECT_EQ(on_another_thread, first);

    std::latch together(2);
    AsioThreadInfo* beside = nullptr;
    std::thread other([&] { beside = one_wait(&together); });
    AsioThreadInfo* here = one_wait(&together);
    other.join();
    EXPECT_NE(here, beside);
    EXPECT_TRUE(here == first || beside == first);
    const AsioThreadInfo* after = one_wait(nullptr);
    EXPECT_TRUE(after == here || after == beside) << "a later wait takes one of theirs";
}

// Where a step of a lent loop ran, and the thread info on top of Asio's call stack there.
struct LentStep {
    std::thread::id on;
    AsioThreadInfo* info = nullptr;
};

asio::awaitable<LentStep> step_after_lending(asio::any_io_executor home) {
    const auto ex = co_await asio::this_coro::executor;
    if (follow_busy_worker(ex, home)) co_await asio::post(ex, asio::use_awaitable);
    co_return LentStep{std::this_thread::get_id(), asio_thread_info()};
}

// The thread info a handler of `worker`'s own finds on top.
AsioThreadInfo* info_of_worker(const asio::any_io_executor& worker) {
    std::promise<AsioThreadInfo*> seen;
    asio::post(worker, [&] { seen.set_value(asio_thread_info()); });
    return seen.get_future().get();
}

// A lent loop's steps keep what they free on the worker in the thread info the loop's thread
// waits with, as its steps there do, and not among the worker's own few kept blocks; the
// worker's handlers find the worker's own once the steps are done. So whether lent from a
// turn of its own or from its start.
TEST(CallerLoop, ALentLoopsStepsKeepAsioMemoryInTheLoopsOwnThreadInfo) {
    const struct {
        const char* name;
        bool from_start;
    } cases[] = {
        {"lent from a turn of its own", false},
        {"lent from its start", true},
    };
    for (const auto& c : cases) {
        RingOfWorkers workers(2);
        AsioThreadInfo* const workers_own = info_of_worker(workers.ring->at(1));
        ASSERT_NE(workers_own, nullptr) << c.name;
        if (c.from_start) {
            CallerLoop earlier(workers.ring->at(0), LoopLending::ToBusySocket);
            ASSERT_EQ(run_on_loop(earlier, four_after_lending(workers.ring->at(1))), 4) << c.name;
            workers.ring->mark_socket_busy(1);
        }
        LentStep step;
        {
            CallerLoop loop(workers.ring->at(0), LoopLending::ToBusySocket);
            step = run_on_loop(loop, step_after_lending(workers.ring->at(1)));
        }
        if (c.from_start) workers.ring->mark_socket_idle(1);
        ASSERT_EQ(step.on, workers.id(1)) << c.name;
        // The wait gave its info back to the ring, where this thread's next wait takes it.
        CallerLoop next(workers.ring->at(0));
        EXPECT_EQ(step.info, run_on_loop(next, thread_info_in_loop(nullptr))) << c.name;
        EXPECT_EQ(info_of_worker(workers.ring->at(1)), workers_own) << c.name;
    }
}

}  // namespace caller_loop_test
}  // namespace velmora::async
