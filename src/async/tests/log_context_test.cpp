/*
 * Checks that a task's logging context follows it through suspension, into the tasks it spawns,
 * and to the destruction of its frame. Tasks are started with spawn_with_log_context, either with
 * an explicit context or without one, in which case the context in force at the call is inherited.
 * Each coroutine copies what it sees into variables owned by the test, which compares them with
 * the expected context once the io_context has run. Those variables therefore have to outlive the
 * coroutine frames that write to them.
 */
#include "async/log_context.hpp"

#include <gtest/gtest.h>

#include "async/notifier.hpp"
#include "async/tests/support.hpp"

namespace velmora::async {
namespace log_context_test {

using namespace testing;

using Seen = std::vector<std::optional<TaskLogContext>>;

// Returns a copy, so the recorded value stays as it was when the thread moves on to another task.
// A null pointer becomes nullopt, which keeps "no context" distinct from a context that is present
// but empty.
std::optional<TaskLogContext> now() {
    const TaskLogContext* c = current_log_context();
    return c ? std::optional<TaskLogContext>(*c) : std::nullopt;
}

// Records its context before and after a suspension, then spawns a child that does
// the same, `depth` levels deep.
asio::awaitable<void> record_chain(Seen& seen, int depth) {
    seen.push_back(now());
    co_await sleep(1ms);
    seen.push_back(now());
    // No context is passed, so the child can get it only from this task, and only after the
    // suspension above has ended.
    if (depth > 0) spawn_with_log_context(co_await asio::this_coro::executor, record_chain(seen, depth - 1)).detach();
}

TEST(LogContext, SpawnedTasksInheritTheContextInForceToAnyDepth) {
    struct Case {
        const char* name;
        std::optional<TaskLogContext> root;
    };
    const Case cases[] = {
        {"absent", std::nullopt},
        {"empty", TaskLogContext::empty()},
        {"record", TaskLogContext::with("c1", 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc(2);
        Seen seen;
        spawn_with_log_context(ioc.get_executor(), c.root, record_chain(seen, 2)).detach();
        run_all(ioc, 1);
        // Depth 2 makes three tasks, for depths 2, 1 and 0, and each records twice: 3 * 2 = 6.
        ASSERT_EQ(seen.size(), 6u);
        for (const auto& s : seen) EXPECT_EQ(s, c.root);
        EXPECT_EQ(current_log_context(), nullptr) << "nothing stays installed on the thread";
    }
}

TEST(LogContext, SpawnOutsideAnyTaskHasNoContext) {
    asio::io_context ioc;
    Seen seen;
    spawn_with_log_context(ioc.get_executor(), record_chain(seen, 0)).detach();
    run_all(ioc, 1);
    // Depth 0 spawns no child, which leaves the one task's two records.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::nullopt);
}

// The expected context is taken by value, so the frame keeps its own copy after the caller's loop
// variable is gone. Each yield gives the other tasks a turn between two checks.
asio::awaitable<void> check_own_context(TaskLogContext expected, int& mismatches) {
    for (int i = 0; i < 50; ++i) {
        if (now() != expected) ++mismatches;
        co_await yield();
    }
}

TEST(LogContext, TasksTakingTurnsOnOneThreadNeverSeeEachOthersContext) {
    asio::io_context ioc;
    int mismatches = 0;
    for (int i = 0; i < 4; ++i) {
        // Both the name and the number differ from task to task, so a context leaking from one to
        // another shows up as a mismatch.
        auto ctx = TaskLogContext::with("cluster-" + std::to_string(i), static_cast<std::uint64_t>(i));
        spawn_with_log_context(ioc.get_executor(), ctx, check_own_context(ctx, mismatches)).detach();
    }
    run_all(ioc, 1);
    EXPECT_EQ(mismatches, 0);
}

// Records the context in force when it is destroyed.
struct DestructionProbe {
    std::optional<TaskLogContext>* out;
    // Runs when the coroutine frame holding the probe is destroyed, whether by cancellation
    // unwinding it or by the context dropping it while suspended.
    ~DestructionProbe() { *out = now(); }
};

// `waiting` is set in the handler that goes on to suspend on `never`.
asio::awaitable<void> wait_forever(Notifier& never, bool& waiting, std::optional<TaskLogContext>& at_destruction) {
    DestructionProbe probe{&at_destruction};
    waiting = true;
    co_await never.notified();
}

TEST(LogContext, DestructionOfTheTaskStillCarriesItsContext) {
    const auto ctx = TaskLogContext::with("c1", 7);
    {
        SCOPED_TRACE("cancelled");
        std::optional<TaskLogContext> seen;
        bool waiting = false;
        Notifier never;
        asio::io_context ioc;
        auto t = spawn_with_log_context(ioc.get_executor(), ctx, wait_forever(never, waiting, seen));
        ASSERT_TRUE(run_until(ioc, [&] { return waiting; }));
        // Still empty, so the value checked later was written by the destruction and not before
        // it.
        EXPECT_EQ(seen, std::nullopt);
        t.cancel();
        // The context has to run again after the cancel for the task to unwind and the probe to
        // fire.
        ASSERT_TRUE(run_until(ioc, [&] { return seen.has_value(); }));
        EXPECT_EQ(seen, ctx);
    }
    {
        SCOPED_TRACE("runtime shut down");
        std::optional<TaskLogContext> seen;
        bool waiting = false;
        // Declared outside the inner scope, like the two variables above: the io_context is
        // destroyed first, and the frames it drops still refer to all three.
        Notifier never;
        {
            asio::io_context ioc;
            spawn_with_log_context(ioc.get_executor(), ctx, wait_forever(never, waiting, seen)).detach();
            ASSERT_TRUE(run_until(ioc, [&] { return waiting; }));
            EXPECT_EQ(seen, std::nullopt);
        }
        EXPECT_EQ(seen, ctx);
    }
}

// Suspends on `bell` until it rings, then records the context it resumed with.
asio::awaitable<void> record_after_wake(Notifier& bell, bool& waiting, std::optional<TaskLogContext>& after) {
    waiting = true;
    co_await bell.notified();
    after = now();
}

// The co_return makes this a coroutine, so the notification is sent from inside a task that
// carries a context of its own.
asio::awaitable<void> ring(Notifier& bell) {
    bell.notify_one();
    co_return;
}

TEST(LogContext, AWokenTaskResumesWithItsOwnContext) {
    const auto own = TaskLogContext::with("c1", 7);
    const auto other = TaskLogContext::with("c2", 9);
    // From outside the runtime the wake-up goes through the runtime's queue; from a task
    // on the runtime's thread, through that thread's own queue.
    for (const bool from_task : {false, true}) {
        SCOPED_TRACE(from_task ? "woken by a task with another context" : "woken from outside the runtime");
        asio::io_context ioc;
        Notifier bell;
        bool waiting = false;
        std::optional<TaskLogContext> after;
        spawn_with_log_context(ioc.get_executor(), own, record_after_wake(bell, waiting, after)).detach();
        ASSERT_TRUE(run_until(ioc, [&] { return waiting; }));
        if (from_task) {
            // Rings under c2/9 while the waiter belongs to c1/7; a wake-up that carried the
            // ringer's context along would record c2/9.
            spawn_with_log_context(ioc.get_executor(), other, ring(bell)).detach();
        } else {
            bell.notify_one();
        }
        ASSERT_TRUE(run_until(ioc, [&] { return after.has_value(); }));
        EXPECT_EQ(after, own);
        EXPECT_EQ(current_log_context(), nullptr) << "nothing stays installed on the thread";
    }
}

}  // namespace log_context_test
}  // namespace velmora::async
