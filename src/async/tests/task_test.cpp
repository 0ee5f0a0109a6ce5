#include "async/task.hpp"

#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async/caller_loop.hpp"
#include "async/mutex.hpp"
#include "async/notifier.hpp"
#include "async/oneshot.hpp"
#include "async/tests/ring_support.hpp"
#include "async/tests/support.hpp"
#include "async/timeout.hpp"

namespace velmora::async {
namespace task_test {

using namespace testing;

asio::awaitable<void> hold_until_notified(Mutex& m, Notifier& n, bool& holding) {
    auto guard = co_await m.lock();
    holding = true;
    co_await n.notified();
}

TEST(Task, CancelledTaskReleasesWhatItHeld) {
    struct Case {
        const char* name;
        bool by_destruction;  // releasing the handle, or cancel()
    };
    for (const Case c : {Case{"handle released", true}, Case{"cancel()", false}}) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        asio::io_context ioc;
        Mutex m;
        Notifier never;
        bool holding = false;
        auto t = std::make_unique<TaskHandle>(spawn(ioc.get_executor(), hold_until_notified(m, never, holding)));
        ASSERT_TRUE(run_until(ioc, [&] { return holding; }));
        EXPECT_TRUE(m.is_locked());

        if (c.by_destruction) {
            t.reset();
            ASSERT_TRUE(run_until(ioc, [&] { return !m.is_locked(); }));
        } else {
            std::optional<TaskExit> exit;
            auto watcher = spawn(ioc.get_executor(), [](const TaskHandle& h, std::optional<TaskExit>& out)
                                                         -> asio::awaitable<void> { out = co_await h.join(); }(*t, exit));
            t->cancel();
            ASSERT_TRUE(run_until(ioc, [&] { return exit.has_value(); }));
            EXPECT_EQ(exit, TaskExit::Cancelled);
            EXPECT_TRUE(t->is_finished());
            EXPECT_FALSE(m.is_locked());
        }
        for (const auto& r : logs.records()) EXPECT_NE(r.level, spdlog::level::err) << r.message;
    }
}

asio::awaitable<void> fail_later() {
    co_await yield();
    throw std::runtime_error("boom in task");
}

TEST(Task, ExceptionOfASpawnedTaskIsLoggedNotLost) {
    LogCapture logs;
    asio::io_context ioc;
    auto kept = spawn(ioc.get_executor(), fail_later());
    spawn(ioc.get_executor(), fail_later()).detach();
    std::optional<TaskExit> exit;
    run(ioc, [](const TaskHandle& h, std::optional<TaskExit>& out) -> asio::awaitable<void> {
        out = co_await h.join();
    }(kept, exit));
    EXPECT_EQ(exit, TaskExit::Failed);
    int logged = 0;
    for (const auto& r : logs.records()) {
        if (r.level == spdlog::level::err && r.target == "velmora_async::task" &&
            r.message.find("boom in task") != std::string::npos)
            ++logged;
    }
    EXPECT_EQ(logged, 2) << "both the kept and the detached task's exception";
}

TEST(Task, DetachedTaskRunsToItsEnd) {
    asio::io_context ioc;
    bool done = false;
    spawn(ioc.get_executor(), [](bool& d) -> asio::awaitable<void> {
        co_await sleep(2ms);
        d = true;
    }(done)).detach();
    run_all(ioc, 1);
    EXPECT_TRUE(done);
}

TEST(Task, CancelAfterTheEndChangesNothing) {
    asio::io_context ioc;
    auto t = spawn(ioc.get_executor(), yield());
    run_all(ioc, 1);
    EXPECT_TRUE(t.is_finished());
    t.cancel();
    std::optional<TaskExit> exit;
    run(ioc, [](const TaskHandle& h, std::optional<TaskExit>& out) -> asio::awaitable<void> {
        out = co_await h.join();
    }(t, exit));
    EXPECT_EQ(exit, TaskExit::Completed);
}

asio::awaitable<void> count_concurrency(std::atomic<int>& inside, std::atomic<int>& max_inside) {
    for (int i = 0; i < 200; ++i) {
        int now = ++inside;
        int seen = max_inside.load();
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        --inside;
        co_await yield();
    }
}

TEST(Task, TasksSpawnedFromOneStrandStillRunInParallel) {
    // A child spawned with its parent's executor gets a strand of its own.
    asio::io_context ioc(4);
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    run(ioc, [](std::atomic<int>& in, std::atomic<int>& mx) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto parent = spawn(ex, [](std::atomic<int>& i2, std::atomic<int>& m2) -> asio::awaitable<void> {
            auto own = co_await asio::this_coro::executor;
            std::vector<TaskHandle> kids;
            for (int k = 0; k < 4; ++k) kids.push_back(spawn(own, count_concurrency(i2, m2)));
            for (auto& kid : kids) co_await kid.join();
        }(in, mx));
        co_await parent.join();
    }(inside, max_inside), 4);
    EXPECT_GT(max_inside.load(), 1);
}

// Waits for a cancellation; `gone` goes with the frame, which tells that the task unwound.
asio::awaitable<void> wait_for_cancel(std::shared_ptr<Notifier> never, OneshotSender<int> gone) {
    (void)gone;
    co_await never->notified();
}

enum class CancelFrom {
    LoopTurn,      // cancel() in the loop's next turn
    Worker,        // cancel() on another worker's thread
    WorkerRelease  // the handle is released on another worker's thread
};

// Spawns `n` tasks from the loop, whose launches the turn's end hands to the loop's worker,
// and cancels them at once, racing those launches. How many ended cancelled.
asio::awaitable<int> spawn_and_cancel_at_once(asio::any_io_executor other, CancelFrom from, int n) {
    const auto ex = co_await asio::this_coro::executor;
    auto never = std::make_shared<Notifier>();
    std::vector<TaskHandle> tasks;
    std::vector<OneshotReceiver<int>> unwound;
    for (int i = 0; i < n; ++i) {
        auto [gone, ended] = make_oneshot<int>();
        tasks.push_back(spawn(ex, wait_for_cancel(never, std::move(gone))));
        unwound.push_back(std::move(ended));
    }
    co_await asio::post(ex, asio::use_awaitable);  // the launches are on their way now
    if (from == CancelFrom::LoopTurn) {
        for (auto& t : tasks) t.cancel();
    } else {
        auto [done, handed] = make_oneshot<int>();
        const bool release = from == CancelFrom::WorkerRelease;
        asio::post(other, [&tasks, release, done = std::move(done)]() mutable {
            for (auto& t : tasks) {
                if (release) {
                    TaskHandle dropped = std::move(t);
                } else {
                    t.cancel();
                }
            }
            (void)std::move(done).send(0);
        });
        (void)co_await handed.recv();
    }
    int cancelled = 0;
    for (int i = 0; i < n; ++i) {
        const auto frame = co_await timeout(test_support::kSafetyLimit, unwound[static_cast<std::size_t>(i)].recv());
        if (!frame) continue;
        if (from == CancelFrom::WorkerRelease) {
            ++cancelled;
        } else if (co_await tasks[static_cast<std::size_t>(i)].join() == TaskExit::Cancelled) {
            ++cancelled;
        }
    }
    co_return cancelled;
}

// A cancellation that comes while the launch runs on its worker is emitted once, by whichever
// of the two sees the other: the task always ends, cancelled.
TEST(Task, ACancellationRacingTheHeldLaunchReachesTheTask) {
    RingOfWorkers workers(2);
    constexpr int kTasks = 8;
    const struct {
        const char* name;
        CancelFrom from;
    } cases[] = {
        {"cancelled in the loop's next turn", CancelFrom::LoopTurn},
        {"cancelled on another worker", CancelFrom::Worker},
        {"released on another worker", CancelFrom::WorkerRelease},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 40; ++round) {
            CallerLoop loop(workers.ring->at(0));
            ASSERT_EQ(run_on_loop(loop, spawn_and_cancel_at_once(workers.ring->at(1), c.from, kTasks)), kTasks);
        }
    }
}

struct SelfCancel {
    std::optional<TaskHandle> own;
    Notifier never;
    bool unwound = false;
};

struct Unwound {
    SelfCancel& s;
    ~Unwound() { s.unwound = true; }
};

enum class OwnHandle {
    Released,          // the task releases its own handle, then returns
    CancelledThenWaits,  // cancel() on its own handle, then it waits
    CancelledThenReturns,
};

// Before its first wait, as a task does that drops the last reference to the object that
// holds its handle.
asio::awaitable<void> cancel_itself(std::shared_ptr<SelfCancel> s, OwnHandle how) {
    const Unwound unwound{*s};
    if (how == OwnHandle::Released) {
        s->own.reset();
        co_return;
    }
    s->own->cancel();
    if (how == OwnHandle::CancelledThenWaits) co_await s->never.notified();
}

// A cancellation that comes from the task's own step, before it has ever waited, ends the
// task like any other: nothing escapes to the thread that runs it.
TEST(Task, ACancellationFromItsOwnFirstStepEndsTheTask) {
    const struct {
        const char* name;
        OwnHandle how;
        std::optional<TaskExit> exit;  // nothing when the handle is gone
    } cases[] = {
        {"its own handle released", OwnHandle::Released, std::nullopt},
        {"cancelled, then it waits", OwnHandle::CancelledThenWaits, TaskExit::Cancelled},
        {"cancelled after its last wait", OwnHandle::CancelledThenReturns, TaskExit::Completed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        asio::io_context ioc;
        auto s = std::make_shared<SelfCancel>();
        s->own = spawn(ioc.get_executor(), cancel_itself(s, c.how));
        std::optional<TaskExit> exit;
        if (c.exit) {
            spawn(ioc.get_executor(), [](std::shared_ptr<SelfCancel> st, std::optional<TaskExit>& out) -> asio::awaitable<void> {
                out = co_await st->own->join();
            }(s, exit)).detach();
        }
        ASSERT_NO_THROW(run_all(ioc, 1));
        EXPECT_TRUE(s->unwound);
        EXPECT_EQ(exit, c.exit);
        for (const auto& r : logs.records()) EXPECT_NE(r.level, spdlog::level::err) << r.message;
    }
}

}  // namespace task_test
}  // namespace velmora::async
