#include "common/runtime.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "async/broadcast_once.hpp"
#include "async/oneshot.hpp"
#include "async/task.hpp"
#include "async/timeout.hpp"
#include "async/worker_ring.hpp"
#include "common/logging.hpp"
#include "support/error_matchers.hpp"
#include "support/wait.hpp"

namespace velmora::common {
namespace runtime_test {

using test_support::IsError;

using namespace std::chrono_literals;
namespace asio = boost::asio;

const std::string kOneCluster =
    R"({"clusters":[{"type":"ark1","cluster":{"hsm_ca_file":"/ca","servers":[{"hostname":"h","port":1,"enable":true}]}}]})";

std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// The future itself runs on the thread that blocks on it; what it spawns runs on a worker.
struct Threads {
    std::thread::id future;
    std::thread::id spawned;
    std::string spawned_name;
};

using SeenThread = std::pair<std::thread::id, std::string>;

asio::awaitable<void> report_thread(async::OneshotSender<SeenThread> out) {
    (void)std::move(out).send({std::this_thread::get_id(), thread_name()});
    co_return;
}

asio::awaitable<Threads> future_and_spawned_threads() {
    Threads seen{std::this_thread::get_id(), {}, {}};
    auto [tx, rx] = async::make_oneshot<SeenThread>();
    async::spawn(co_await asio::this_coro::executor, report_thread(std::move(tx))).detach();
    auto spawned = co_await rx.recv();
    if (spawned) std::tie(seen.spawned, seen.spawned_name) = *spawned;
    co_return seen;
}

asio::awaitable<int> after(std::chrono::milliseconds delay, int value) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return value;
}

class Runtime : public ::testing::Test {
protected:
    void SetUp() override { testing::reset_logger(); }
    void TearDown() override { testing::reset_logger(); }

    static std::shared_ptr<WindowsRuntime> start(const std::string& text = kOneCluster) {
        auto started = initialize_runtime(text);
        EXPECT_TRUE(started.has_value());
        auto runtime = WindowsRuntime::create(std::move(*started));
        EXPECT_TRUE(runtime.has_value());
        return std::move(*runtime);
    }
};

TEST_F(Runtime, BlockingWithoutRuntimeNeverRunsTheFuture) {
    ASSERT_EQ(testing::runtime_thread_count(), 0u);
    bool ran = false;
    auto future = [&]() -> asio::awaitable<int> {
        ran = true;
        co_return 1;
    };
    auto r = block_on([&] { return future(); });
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r, IsError(EventLoopError::Kind::NotInitialized, "Async Runtime is not initialized"));
    EXPECT_EQ(r.error().debug(), "NotInitialized");
    EXPECT_FALSE(ran);
}

// The future is made once the caller's loop runs, where Asio keeps freed frames for reuse:
// made before, its frame would be a heap block of its own on every call.
TEST_F(Runtime, TheFutureIsMadeInsideTheCallersLoop) {
    auto runtime = start();
    int made = 0;
    bool inside = false;
    const auto r = block_on([&] {
        ++made;
        inside = async::in_caller_loop() && boost::asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
        return after(0ms, 4);
    });
    EXPECT_EQ(r, 4);
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(inside);
}

TEST_F(Runtime, StartStopRestartWithNamedWorkers) {
    for (int round = 0; round < 2; ++round) {
        auto runtime = start();
        const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
        EXPECT_EQ(testing::runtime_thread_count(), cpus);
        EXPECT_EQ(runtime->cluster().type, "ark1");
        const auto threads = block_on([&] { return future_and_spawned_threads(); });
        ASSERT_TRUE(threads.has_value());
        EXPECT_EQ(threads->future, std::this_thread::get_id());
        EXPECT_NE(threads->spawned, std::this_thread::get_id());
        EXPECT_EQ(threads->spawned_name, "Velmora Worker");
        EXPECT_EQ(block_on([&] { return after(5ms, 7); }), 7);
        EXPECT_FALSE(on_runtime_thread());

        runtime.reset();  // the last reference shuts the runtime down
        EXPECT_EQ(testing::runtime_thread_count(), 0u);
        EXPECT_FALSE(log_thread_running());
        EXPECT_FALSE(block_on([&] { return after(0ms, 1); }).has_value());
    }
}

// A forked child has none of the runtime's threads nor the log thread: its blocking call
// fails at once with one line naming the parent, which the child writes to standard error
// itself, and dropping its copy of the runtime joins nothing. The parent's runtime goes on.
// The child reports through its exit status (bit 0: the call's error, bit 1: the line, bit 2:
// the call ran the future); an alarm ends a child that hangs.
TEST_F(Runtime, AForkedChildCannotBlockOnItsParentsRuntime) {
    auto runtime = start();
    ASSERT_EQ(block_on([&] { return after(0ms, 1); }), 1);
    ASSERT_TRUE(log_thread_running());
    const pid_t parent = ::getpid();
    const std::filesystem::path err = std::filesystem::temp_directory_path() / ("velmora-fork-" + std::to_string(parent));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);
        int failures = 0;
        const int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || ::dup2(out, STDERR_FILENO) < 0) ::_exit(64);
        bool ran = false;
        auto future = [&]() -> asio::awaitable<int> {
            ran = true;
            co_return 1;
        };
        const auto r = block_on([&] { return future(); });
        if (r.has_value() || r.error().kind() != EventLoopError::Kind::OtherProcess ||
            r.error().display() != "Async Runtime belongs to the parent process")
            failures |= 1;
        std::ifstream in(err);
        std::string line;
        std::getline(in, line);
        const std::string head = " ERROR [" + std::to_string(::getpid()) + "] ThreadId(";
        const std::string tail = ") [velmora_sdk_common::event_loop][][] Tried to block but the asynchronous Runtime "
                                 "belongs to the parent process " + std::to_string(parent) + "; this forked process " +
                                 std::to_string(::getpid()) + " cannot use it";
        if (line.find(head) == std::string::npos || !line.ends_with(tail) || std::getline(in, line)) failures |= 2;
        if (ran) failures |= 4;
        runtime.reset();
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failures (bits): " << WEXITSTATUS(status);
    std::filesystem::remove(err);
    EXPECT_EQ(block_on([&] { return after(0ms, 2); }), 2);
    runtime.reset();
    EXPECT_EQ(testing::runtime_thread_count(), 0u);
}

TEST_F(Runtime, ClusterCountFailuresLeaveTheRuntimeInstalled) {
    struct Case {
        std::string text;
        ConfigurationInitError::Kind kind;
        std::string display;
    };
    const Case cases[] = {
        {R"({"clusters":[]})", ConfigurationInitError::Kind::NoClusterConfiguration,
         "No Cluster configuration present in configuration file"},
        {R"({"clusters":[)" + kOneCluster.substr(13, kOneCluster.size() - 15) + "," + kOneCluster.substr(13, kOneCluster.size() - 15) + "]}",
         ConfigurationInitError::Kind::MultipleClusterConfigurations, "Multiple Cluster configurations present in configuration file"},
    };
    for (const Case& c : cases) {
        auto started = initialize_runtime(c.text);
        ASSERT_TRUE(started.has_value()) << c.text;
        auto runtime = WindowsRuntime::create(std::move(*started));
        ASSERT_FALSE(runtime.has_value());
        EXPECT_THAT(runtime, IsError(c.kind, c.display));
        EXPECT_GT(testing::runtime_thread_count(), 0u);
        EXPECT_EQ(block_on([&] { return after(0ms, 3); }), 3);
    }
    // A bad text also leaves it; the next good start reuses it and its release ends it.
    auto bad = initialize_runtime("{");
    EXPECT_THAT(bad, IsError(ConfigFileError::Kind::Deserialization));
    auto runtime = start();
    runtime.reset();
    EXPECT_EQ(testing::runtime_thread_count(), 0u);
}

TEST_F(Runtime, FailedStartDoesNotShutDownARuntimeAnotherStartHasTaken) {
    auto first = start();
    // A second start runs while the first owner is still alive, then the first owner goes.
    auto second_started = initialize_runtime(kOneCluster);
    ASSERT_TRUE(second_started.has_value());
    first.reset();
    EXPECT_GT(testing::runtime_thread_count(), 0u);
    EXPECT_EQ(block_on([&] { return after(1ms, 5); }), 5);

    auto second = WindowsRuntime::create(std::move(*second_started));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(block_on([&] { return after(1ms, 6); }), 6);
    second->reset();
    EXPECT_EQ(testing::runtime_thread_count(), 0u);
}

TEST_F(Runtime, FinalisationWaitsForABlockingCallInProgress) {
    auto runtime = start();
    std::atomic<bool> entered{false};
    std::optional<std::expected<int, EventLoopError>> result;
    std::thread caller([&] {
        result = block_on([&]() -> asio::awaitable<int> {
            entered = true;
            co_return co_await after(150ms, 11);
        });
    });
    while (!entered) std::this_thread::yield();
    runtime.reset();  // waits for the call above
    caller.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 11);
    EXPECT_EQ(testing::runtime_thread_count(), 0u);
}

TEST_F(Runtime, ExceptionsReachTheCallerAndNestedBlockingIsRefused) {
    auto runtime = start();
    auto throwing = []() -> asio::awaitable<int> {
        throw std::runtime_error("boom");
        co_return 0;
    };
    EXPECT_THROW((void)block_on([&] { return throwing(); }), std::runtime_error);
    EXPECT_EQ(block_on([&] { return after(0ms, 2); }), 2);  // still usable

    auto nested = []() -> asio::awaitable<bool> {
        auto inner = block_on([&] { return after(0ms, 1); });
        co_return !inner.has_value() && inner.error().kind() == EventLoopError::Kind::OnRuntimeThread;
    };
    EXPECT_EQ(block_on([&] { return nested(); }), true);
}

TEST_F(Runtime, StartFromTheConfigurationFile) {
    const auto file = std::filesystem::temp_directory_path() / ("velmora-start-" + std::to_string(::getpid()) + ".cfg");
    ::setenv("VELMORA_CONFIG_FILENAME", file.c_str(), 1);
    auto missing = init_configuration(default_config_path());
    EXPECT_THAT(missing, IsError(ConfigFileError::Kind::FileNotFound));
    EXPECT_EQ(testing::runtime_thread_count(), 0u);  // nothing started

    std::ofstream(file) << kOneCluster;
    auto started = init_configuration(default_config_path());
    ::unsetenv("VELMORA_CONFIG_FILENAME");
    std::filesystem::remove(file);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    auto runtime = WindowsRuntime::create(std::move(*started));
    ASSERT_TRUE(runtime.has_value());
    EXPECT_EQ((*runtime)->cluster().cluster.servers.at(0).hostname, "h");
    EXPECT_TRUE(log_thread_running());
    runtime->reset();
    EXPECT_EQ(testing::runtime_thread_count(), 0u);
    EXPECT_FALSE(log_thread_running());
}

// Ends once `callers` coroutines have arrived, each waiting for the others: only callers
// blocked at the same time get there. `i` on arrival of all, -1 after the safety limit.
asio::awaitable<int> meet(std::shared_ptr<std::atomic<int>> arrived, async::BroadcastOnce<bool> all_in, int callers,
                          int i) {
    if (arrived->fetch_add(1) + 1 == callers) all_in.publish(true);
    auto met = co_await async::timeout(test_support::kSafetyLimit, all_in.wait());
    co_return met ? i : -1;
}

TEST_F(Runtime, ManyCallersBlockInParallel) {
    auto runtime = start();
    constexpr int kCallers = 8;
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    auto arrived = std::make_shared<std::atomic<int>>(0);
    async::BroadcastOnce<bool> all_in;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            if (block_on([&] { return meet(arrived, all_in, kCallers, i); }) == i) ++ok;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), kCallers);
}

// Work that a dropped step hands on while the runtime shuts down: a step left on the third
// worker, when destroyed, hands the second worker (already dropped) a step that holds a
// timer of the first. That step must be destroyed while the first worker's context is
// still there.
TEST_F(Runtime, WorkHandedOnWhileTheRuntimeDropsItGoesBeforeAnyWorker) {
    auto runtime = start();
    std::shared_ptr<async::WorkerRing> ring;
    {
        detail::RuntimeReadGuard guard;
        const auto executor = guard.executor();
        ASSERT_TRUE(executor.has_value());
        ring = async::worker_ring_of(asio::query(*executor, asio::execution::context));
    }
    ASSERT_TRUE(ring);
    if (ring->size() < 3) GTEST_SKIP() << "needs three workers";
    const asio::any_io_executor first = ring->at(0);
    const asio::any_io_executor second = ring->at(1);
    const asio::any_io_executor third = ring->at(2);

    struct HoldsTimer {
        std::unique_ptr<asio::steady_timer> timer;
        void operator()() {}
    };
    struct HandsOn {
        asio::any_io_executor to;
        std::unique_ptr<asio::steady_timer> timer;
        HandsOn(asio::any_io_executor t, std::unique_ptr<asio::steady_timer> held) : to(std::move(t)), timer(std::move(held)) {}
        HandsOn(HandsOn&&) noexcept = default;
        ~HandsOn() {
            if (timer) asio::post(to, HoldsTimer{std::move(timer)});
        }
        void operator()() {}
    };
    // The third worker is held until the shutdown has stopped it, so what is queued behind
    // is never run, only dropped.
    auto& third_context = static_cast<asio::io_context&>(asio::query(third, asio::execution::context));
    std::atomic<bool> holding{false};
    asio::post(third, [&] {
        holding = true;
        while (!third_context.stopped()) std::this_thread::yield();
    });
    asio::post(third, HandsOn(second, std::make_unique<asio::steady_timer>(first, 1h)));
    while (!holding) std::this_thread::yield();
    runtime.reset();  // the last reference shuts the runtime down
    EXPECT_EQ(testing::runtime_thread_count(), 0u);
}

}  // namespace runtime_test
}  // namespace velmora::common
