#include "async/task.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "async/mutex.hpp"
#include "async/notifier.hpp"
#include "async/tests/support.hpp"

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

}  // namespace task_test
}  // namespace velmora::async
