/*
 * Exercises tasks that change worker inside a ring, and the fate of steps handed to a roaming
 * executor. Ring contexts that a test polls or destroys by hand show decisions and step order
 * exactly; rings with running threads show where a task really resumes. Copies of an executor
 * share one state, which records the current worker. A move changes that record and takes effect
 * from the next turn, so a coroutine that moved must post to itself before its thread changes. The
 * last tests cover serial running, the lifetime of the shared state and steps whose worker is
 * destroyed.
 */
#include "async/roaming_executor.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "async/caller_loop.hpp"
#include "async/context_executor.hpp"
#include "async/oneshot.hpp"
#include "async/task.hpp"
#include "async/tests/ring_support.hpp"
#include "async/tests/support.hpp"
#include "async/worker_ring.hpp"

namespace velmora::async {
namespace roaming_executor_test {

using namespace testing;

// Contexts of a ring that nobody runs: enough to see what is decided, not where it runs.
struct IdleRing {
    // Worker i of the ring is contexts[i], because the executors are collected in the same order.
    // Attaching the ring to each context is what lets worker_ring_of find it from a context alone.
    explicit IdleRing(std::size_t n) {
        std::vector<asio::any_io_executor> executors;
        for (std::size_t i = 0; i < n; ++i) {
            // Held by pointer because an io_context can be neither copied nor moved, and so that a
            // test can destroy a single worker with reset().
            contexts.push_back(std::make_unique<asio::io_context>());
            executors.push_back(contexts.back()->get_executor());
        }
        ring = std::make_shared<WorkerRing>(std::move(executors));
        for (auto& c : contexts) attach_worker_ring(*c, ring);
    }
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::shared_ptr<WorkerRing> ring;
};

// Negative, so it cannot be mistaken for a worker's index.
constexpr int kElsewhere = -1;  // a context of no ring

// No context runs here: follow_worker settles the move at once, and the index can be read back
// without a single step being executed.
TEST(FollowWorker, ARoamingTaskMovesToTheHomeWorkerOfItsRingOnly) {
    IdleRing workers(3);
    asio::io_context plain;
    struct Case {
        const char* name;
        std::size_t on;   // where the task's steps go
        int home;         // the worker of the socket it is about to use
        bool logged;      // a log context over the task's executor
        bool moves;
        std::size_t after;
    };
    // In the first row the task is on worker 0 and its home is worker 2, so the call returns true
    // and the index becomes 2. When the home is the current worker the answer is false, which
    // tells the caller that no yield is needed.
    const std::vector<Case> cases = {
        {"another worker of the ring: moves there", 0, 2, false, true, 2},
        {"under a log context: the same", 1, 0, true, true, 0},
        {"already there: stays", 1, 1, false, false, 1},
        {"a home outside the ring: stays", 2, kElsewhere, false, false, 2},
    };
    for (const auto& c : cases) {
        const asio::any_io_executor strand = make_roaming_strand(workers.ring, c.on);
        // The wrapper hides the strand's own type, so this row passes only if the roaming executor
        // is found beneath it.
        const asio::any_io_executor ex = c.logged ? asio::any_io_executor(detail::LogContextExecutor(strand, nullptr)) : strand;
        const asio::any_io_executor home =
            c.home == kElsewhere ? asio::any_io_executor(plain.get_executor()) : workers.ring->at(static_cast<std::size_t>(c.home));
        EXPECT_EQ(follow_worker(ex, home), c.moves) << c.name;
        EXPECT_EQ(detail::roaming_of(ex)->index(), c.after) << c.name;
        EXPECT_EQ(detail::roaming_of(ex)->current(), workers.ring->at(c.after)) << c.name;
    }
    // Executors that cannot move.
    EXPECT_FALSE(follow_worker(asio::make_strand(workers.ring->at(0)), workers.ring->at(1))) << "a plain strand";
    EXPECT_FALSE(follow_worker(workers.ring->at(0), workers.ring->at(1))) << "a worker itself";
    // A null result is how an executor without roaming state is recognised.
    EXPECT_EQ(detail::roaming_of(asio::make_strand(workers.ring->at(0))), nullptr);
}

TEST(WorkerRing, FindsAWorkerByItsOwnExecutorOnly) {
    IdleRing workers(3);
    asio::io_context plain;
    const auto& second = workers.ring->at(1);
    // The concrete executor is needed to build the row with another property below; a null pointer
    // there would be dereferenced, hence the ASSERT.
    const auto* io = second.target<asio::io_context::executor_type>();
    ASSERT_NE(io, nullptr);
    struct Case {
        const char* name;
        asio::any_io_executor ex;
        std::optional<std::size_t> index;
    };
    // The strand and the executor with the continuation property both lead to worker 1's context
    // and still give no index. The match is on the executor itself, not on the context it reaches.
    // The copy of worker 2's executor is built anew from its concrete type and does match.
    const std::vector<Case> cases = {
        {"a worker's executor", second, 1},
        {"a copy of the last worker's", asio::any_io_executor(*workers.ring->at(2).target<asio::io_context::executor_type>()), 2},
        {"a context of no ring", plain.get_executor(), std::nullopt},
        {"a strand over a worker", asio::make_strand(second), std::nullopt},
        {"a worker's executor with another property", asio::prefer(*io, asio::execution::relationship.continuation),
         std::nullopt},
        {"no executor", asio::any_io_executor(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(workers.ring->index_of(c.ex), c.index) << c.name;
    // The lookup from a context depends on the attachment made in IdleRing; a context that was not
    // attached gives null.
    EXPECT_EQ(worker_ring_of(workers.contexts[0]->get_executor().context()), workers.ring);
    EXPECT_EQ(worker_ring_of(plain), nullptr);
}

// The current worker belongs to the shared state and not to one handle. Were it kept in each copy,
// a completion holding an older copy would resume the task on the worker it had left.
TEST(FollowWorker, ACopyOfTheExecutorMovesWithTheTask) {
    IdleRing workers(2);
    const asio::any_io_executor ex = make_roaming_strand(workers.ring, 0);
    const asio::any_io_executor copy = ex;  // as a timer or a pending completion keeps it
    ASSERT_TRUE(follow_worker(ex, workers.ring->at(1)));
    EXPECT_EQ(detail::roaming_of(copy)->current(), workers.ring->at(1));
    EXPECT_TRUE(runs_serially(ex));
}

// The task's thread, then after following each home in turn (yielding once when it moved).
asio::awaitable<void> roam(std::vector<asio::any_io_executor> homes, OneshotSender<std::vector<std::thread::id>> out) {
    // The starting thread is recorded first, so n homes give n + 1 entries.
    std::vector<std::thread::id> seen{std::this_thread::get_id()};
    for (const auto& home : homes) {
        const auto ex = co_await asio::this_coro::executor;
        // A successful follow leaves the running step on its old thread; the post suspends the
        // coroutine so that it resumes in a turn on the new worker. Without a move there is
        // nothing to wait for, and the thread stays the same.
        if (follow_worker(ex, home)) co_await asio::post(ex, asio::use_awaitable);
        seen.push_back(std::this_thread::get_id());
    }
    (void)std::move(out).send(std::move(seen));
}

// Spawns the task from the caller's own executor and waits for its report through the oneshot. If
// no value arrives the result is an empty list, which cannot equal an expected one because roam
// records at least its first thread.
asio::awaitable<std::vector<std::thread::id>> spawn_roaming(std::vector<asio::any_io_executor> homes) {
    auto [tx, rx] = make_oneshot<std::vector<std::thread::id>>();
    spawn(co_await asio::this_coro::executor, roam(std::move(homes), std::move(tx))).detach();
    co_return (co_await rx.recv()).value_or(std::vector<std::thread::id>{});
}

TEST(FollowWorker, ATaskSpawnedFromACallersLoopRunsOnTheWorkerItFollowed) {
    RingOfWorkers workers(3);
    RingOfWorkers other(1);
    CallerLoop loop(workers.ring->at(0));
    // Four homes give five entries. The task starts on worker 0 and follows to 2; the second 2 and
    // the other ring's worker change nothing, so 2 is seen three times; the last home takes it to
    // 1.
    const auto seen = run_on_loop(loop, spawn_roaming({workers.ring->at(2), workers.ring->at(2), other.ring->at(0), workers.ring->at(1)}));
    const std::vector<std::thread::id> expected{workers.id(0), workers.id(2), workers.id(2), workers.id(2), workers.id(1)};
    EXPECT_EQ(seen, expected) << "started where the loop spawns; then each worker of the ring it followed";
}

asio::awaitable<void> report_thread(OneshotSender<std::thread::id> out) {
    (void)std::move(out).send(std::this_thread::get_id());
    // Nothing is awaited here, so this statement is what makes the function a coroutine.
    co_return;
}

// A default thread id stands for no running thread, so a lost report cannot compare equal to a
// worker's id.
asio::awaitable<std::thread::id> thread_of_spawn() {
    auto [tx, rx] = make_oneshot<std::thread::id>();
    spawn(co_await asio::this_coro::executor, report_thread(std::move(tx))).detach();
    co_return (co_await rx.recv()).value_or(std::thread::id());
}

// Where a task spawned in a turn of the loop starts, after the loop has handed a request
// to `home` in that turn (or in the turn before, when `earlier`).
asio::awaitable<std::thread::id> spawn_after_hand_off(std::optional<asio::any_io_executor> home, bool earlier,
                                                      asio::any_io_executor elsewhere) {
    // This is the loop's own executor, so the follow below stays false even when it names another
    // worker. What the hand-off affects is where tasks spawned later in the same turn start.
    const auto ex = co_await asio::this_coro::executor;
    if (home) {
        EXPECT_FALSE(follow_worker(ex, *home)) << "a caller's loop never moves";
    }
    // A completion from a thread of no ring ends the turn and changes nothing else.
    if (earlier) co_await asio::post(elsewhere, asio::use_awaitable);
    // Without the post above, this spawn still belongs to the turn of the hand-off; with it, the
    // loop has begun another turn.
    co_return co_await thread_of_spawn();
}

// With worker 2 as home, a task spawned in the same turn starts on worker 2. If the loop first
// awaits a completion from the plain thread, the hand-off is forgotten and the task starts on
// worker 0 again.
TEST(FollowWorker, TasksHeldByTheLoopStartOnTheWorkerItsTurnHandedARequestTo) {
    RingOfWorkers workers(3);
    RingOfWorkers other(1);
    asio::io_context plain;
    // Keeps plain.run() from returning while its context has no work; otherwise the post in the
    // earlier-turn case would find no thread running it.
    auto guard = asio::make_work_guard(plain);
    std::thread plain_thread([&] { plain.run(); });
    // These markers and kElsewhere are distinct negative values, so the test for c.home >= 0 picks
    // out real worker indexes.
    constexpr int kNoHandOff = -2;
    constexpr int kOtherRing = -3;
    const struct {
        const char* name;
        int home;
        bool earlier;
        std::size_t started_on;
    } cases[] = {
        {"no hand-off: where the loop spawns", kNoHandOff, false, 0},
        {"a hand-off in the turn: that worker", 2, false, 2},
        {"a hand-off in an earlier turn is forgotten", 2, true, 0},
        {"a home of another ring is no hand-off", kOtherRing, false, 0},
        {"a home of no ring is no hand-off", kElsewhere, false, 0},
    };
    for (const auto& c : cases) {
        std::optional<asio::any_io_executor> home;
        if (c.home == kOtherRing) home = other.ring->at(0);
        if (c.home == kElsewhere) home = plain.get_executor();
        if (c.home >= 0) home = workers.ring->at(static_cast<std::size_t>(c.home));
        // A new loop for each case, so that a hand-off from one row cannot carry over into the
        // next.
        CallerLoop loop(workers.ring->at(0));
        EXPECT_EQ(run_on_loop(loop, spawn_after_hand_off(home, c.earlier, plain.get_executor())), workers.id(c.started_on))
            << c.name;
    }
    // The guard must go before the join, since run() does not return while it is held.
    guard.reset();
    plain_thread.join();
}

// What a roaming executor runs, as "<step>@<worker>" or "<step> inline".
struct Steps {
    std::vector<std::string> seen;
    // Set by the test just before it polls a worker. Until the first poll it is empty, so a step
    // that ran during its own hand-off would be recorded as "a inline" rather than "a@0".
    std::optional<std::size_t> polling;
    void note(const std::string& step) { seen.push_back(step + (polling ? "@" + std::to_string(*polling) : " inline")); }
};

enum class Hand { Post, Dispatch };

// Post queues the function without running it inside the call, while dispatch may run it at once
// when the caller is already in a turn of the executor. The cases below tell the two apart.
void hand(const asio::any_io_executor& ex, Hand how, std::function<void()> f) {
    if (how == Hand::Post) {
        asio::post(ex, std::move(f));
    } else {
        asio::dispatch(ex, std::move(f));
    }
}

// Everything runs on the test's thread, so the recorded order is exact. In the last row "a" moves
// the executor but still finishes on worker 0; "b" and "n" then run on worker 1.
TEST(RoamingExecutor, RunsItsStepsOneAtATimeInOrderOnItsCurrentWorker) {
    struct Case {
        const char* name;
        Hand outer;                   // how the test hands step "a" (and "b" after it)
        std::optional<Hand> nested;   // how step "a" hands step "n", if it does
        bool move;                    // step "a" moves the executor to worker 1 first
        std::vector<std::string> seen;
    };
    const std::vector<Case> cases = {
        {"posted: on the worker, in order", Hand::Post, std::nullopt, false, {"a@0", "a done@0", "b@0"}},
        {"dispatched from outside any turn: queued too", Hand::Dispatch, std::nullopt, false, {"a@0", "a done@0", "b@0"}},
        {"dispatched inside a turn: at once", Hand::Post, Hand::Dispatch, false, {"a@0", "n@0", "a done@0", "b@0"}},
        {"posted inside a turn: after what is queued", Hand::Post, Hand::Post, false, {"a@0", "a done@0", "b@0", "n@0"}},
        {"moved: the next turn on the new worker", Hand::Post, Hand::Post, true, {"a@0", "a done@0", "b@1", "n@1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdleRing idle(2);
        const auto ex = make_roaming_strand(idle.ring, 0);
        Steps steps;
        hand(ex, c.outer, [&] {
            steps.note("a");
            // Moves before handing on "n", yet "a done" must still be noted at worker 0, because
            // the current step is not interrupted.
            if (c.move) detail::roaming_of(ex)->move_to(1);
            if (c.nested) hand(ex, *c.nested, [&] { steps.note("n"); });
            steps.note("a done");
        });
        // Handed over before any worker is polled, so "b" is already queued when "a" runs, and a
        // nested post lands behind it.
        hand(ex, c.outer, [&] { steps.note("b"); });
        // A worker runs what it holds; the one with nothing left ends the round.
        for (bool ran = true; ran;) {
            ran = false;
            for (std::size_t w = 0; w < idle.contexts.size(); ++w) {
                steps.polling = w;
                // A context that ran out of work is stopped, and a further poll would run nothing
                // until it is restarted.
                idle.contexts[w]->restart();
                // The poll stands to the left of the || so that it is made even when an earlier
                // worker already ran something in this round.
                ran = idle.contexts[w]->poll() > 0 || ran;
            }
        }
        EXPECT_EQ(steps.seen, c.seen);
    }
}

// Three threads post 300 steps each while the executor changes worker in mid-stream, so turns on
// two threads would overlap if a move let the new worker start before the old one finished.
TEST(RoamingExecutor, StepsHandedFromManyThreadsNeverOverlap) {
    RingOfWorkers workers(2);
    const auto ex = make_roaming_strand(workers.ring, 0);
    constexpr int kThreads = 3;
    constexpr int kSteps = 300;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> left{kThreads * kSteps};
    std::promise<void> all_ran;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSteps; ++i) {
                asio::post(ex, [&, i, t] {
                    // fetch_add returns the value before the increment: anything but 0 means
                    // another step has not left yet.
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    // Now and then the executor moves to the other worker mid-stream.
                    if ((i + t) % 7 == 0) detail::roaming_of(ex)->move_to(static_cast<std::size_t>(i % 2));
                    inside.fetch_sub(1);
                    // The step that takes the count from 1 to 0 is the last of the 900, and it
                    // alone fulfils the promise.
                    if (left.fetch_sub(1) == 1) all_ran.set_value();
                });
            }
        });
    }
    for (auto& th : threads) th.join();
    // Joining the threads shows only that the steps were handed over. They refer to this test's
    // locals, so it waits for them to run as well.
    all_ran.get_future().wait();
    EXPECT_EQ(overlaps.load(), 0);
}

// The state (which holds the ring) lives while any copy does, however the copies were
// made and handed on, and goes with the last of them.
TEST(RoamingExecutor, ItsStateLivesUntilTheLastCopyGoes) {
    IdleRing idle(1);
    // A baseline instead of a fixed number, because the ring may already have other owners, such
    // as the contexts it is attached to.
    const long alone = idle.ring.use_count();
    {
        asio::any_io_executor a = make_roaming_strand(idle.ring, 0);
        EXPECT_EQ(idle.ring.use_count(), alone + 1);
        asio::any_io_executor b = a;
        asio::any_io_executor c = std::move(a);
        // Left empty so that the next two lines assign first to an empty executor and then over
        // one that already holds the state.
        asio::any_io_executor d;
        d = std::move(b);
        d = c;
        // From here the copies and moves are made on the concrete type, without the type-erased
        // wrapper, which exercises its own constructors and assignments.
        std::optional<detail::RoamingExecutor> bare(*detail::roaming_of(d));
        detail::RoamingExecutor moved(std::move(*bare));
        detail::RoamingExecutor assigned = moved;
        assigned = std::move(moved);
        // Destroys an executor that was moved from, which must not give up a reference a second
        // time.
        bare.reset();
        EXPECT_EQ(idle.ring.use_count(), alone + 1) << "one state for every copy";
        d = asio::any_io_executor();
        int ran = 0;
        asio::post(assigned, [&ran] { ++ran; });
        asio::post(c, [&ran] { ++ran; });
        // Runs both steps before the scope ends, so that no queued turn keeps the state alive at
        // the final count.
        idle.contexts[0]->poll();
        EXPECT_EQ(ran, 2) << "what the remaining copies hand on runs";
    }
    EXPECT_EQ(idle.ring.use_count(), alone) << "the state goes with the last copy";
}

// The token's use count shows which steps still exist, and its value shows whether one ran.
TEST(RoamingExecutor, WhatAGoneWorkerHeldIsDestroyedUnrun) {
    auto token = std::make_shared<int>(0);
    IdleRing idle(1);
    auto ex = make_roaming_strand(idle.ring, 0);
    // Each step holds the executor: queued steps and the turn keep each other alive.
    asio::post(ex, [ex, token] { ++*token; });
    asio::post(ex, [ex, token] { ++*token; });
    // One reference is the test's own and two belong to the queued steps.
    EXPECT_EQ(token.use_count(), 3);
    // Destroying an io_context destroys its pending handlers without calling them. That includes
    // the turn, which breaks the cycle of steps holding the executor that queues them.
    idle.contexts[0].reset();
    EXPECT_EQ(token.use_count(), 1) << "the queued steps are destroyed with the turn";
    EXPECT_EQ(*token, 0);
    asio::post(ex, [token] { ++*token; });
    EXPECT_EQ(token.use_count(), 1) << "a later step is destroyed at once";
    EXPECT_EQ(*token, 0);
}

// Counts its runs and, once it is no longer moved from, its destruction.
struct Counted {
    // Shared with the test, so the counts can still be read after the steps are gone.
    std::shared_ptr<std::atomic<int>> ran;
    std::shared_ptr<std::atomic<int>> destroyed;
    Counted(std::shared_ptr<std::atomic<int>> r, std::shared_ptr<std::atomic<int>> d) : ran(std::move(r)), destroyed(std::move(d)) {}
    // Moving leaves the source's pointers null, which is how the destructor tells a moved-from
    // shell from the real step. Declaring this constructor also rules out copies, so one step
    // cannot be counted twice.
    Counted(Counted&&) noexcept = default;
    ~Counted() {
        if (destroyed) ++*destroyed;
    }
    void operator()() { ++*ran; }
};

// Threads go on handing steps over while the worker holding the turn goes: a step that came
// before the turn was dropped, one that came while it was, and one after, are each
// destroyed once, unrun.
TEST(RoamingExecutor, StepsHandedWhileItsWorkerGoesAreEachDestroyedOnce) {
    constexpr int kRounds = 40;
    constexpr int kThreads = 3;
    constexpr int kEach = 2000;
    for (int round = 0; round < kRounds; ++round) {
        auto ran = std::make_shared<std::atomic<int>>(0);
        auto destroyed = std::make_shared<std::atomic<int>>(0);
        // Begins at 1 for the step posted before the threads start; a full round reaches 1 + 3 *
        // 2000 = 6001.
        std::atomic<int> handed{1};
        IdleRing idle(1);
        const auto ex = make_roaming_strand(idle.ring, 0);
        asio::post(ex, Counted(ran, destroyed));  // the turn waits on a context nobody runs
        std::latch started(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) {
                    asio::post(ex, Counted(ran, destroyed));
                    handed.fetch_add(1);
                    // Reached after 201 posts, which leaves 1799 more from this thread to race
                    // with the worker's destruction.
                    if (i == kEach / 10) started.count_down();
                }
            });
        }
        started.wait();
        // Done while the threads are still posting, so steps arrive before, during and after the
        // drop of the turn.
        idle.contexts[0].reset();
        for (auto& thread : threads) thread.join();
        // Read after the join, when the number handed over is final. The executor is still alive
        // here, so the steps were not merely waiting for its state to end.
        ASSERT_EQ(destroyed->load(), handed.load()) << "round " << round;
        EXPECT_EQ(ran->load(), 0);
    }
}

}  // namespace roaming_executor_test
}  // namespace velmora::async
