// What one spawned task costs: rounds of a caller's loop on a ring of two workers, each
// round spawning three tasks (as a signature does) that each hand a value back through a
// one-shot the round then awaits, against the same round with the caller sending the values
// itself. The difference per task is a spawn's cost: CPU time of the whole process, heap
// blocks and context switches, and the caller's thread's own CPU time.
//
// Rows: from the caller's loop (the starts held to the end of the loop's turn) and from a
// task on a worker.
//
//   velmora_spawn_bench --benchmark_counters_tabular=true   (e.g. under taskset -c 2-4)

#include <benchmark/benchmark.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "allocation_count.hpp"
#include "async/caller_loop.hpp"
#include "async/log_context.hpp"
#include "async/oneshot.hpp"
#include "async/worker_ring.hpp"
#include "process_usage.hpp"

namespace {

namespace asio = boost::asio;
namespace async = velmora::async;
using velmora::bench::AllocationCount;
using velmora::bench::ProcessUsage;

constexpr int kTasksPerRound = 3;
constexpr int kRoundsPerIteration = 2000;

class Ring {
public:
    explicit Ring(std::size_t n) {
        std::vector<asio::any_io_executor> executors;
        for (std::size_t i = 0; i < n; ++i) {
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            executors.push_back(contexts_.back()->get_executor());
        }
        ring = std::make_shared<async::WorkerRing>(std::move(executors));
        for (std::size_t i = 0; i < n; ++i) {
            async::attach_worker_ring(*contexts_[i], ring);
            guards_.emplace_back(contexts_[i]->get_executor());
            threads_.emplace_back([this, i] {
                async::mark_worker_thread(*ring, i);
                contexts_[i]->run();
            });
        }
    }
    ~Ring() {
        guards_.clear();
        for (auto& t : threads_) t.join();
    }
    std::shared_ptr<async::WorkerRing> ring;

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

Ring& ring() {
    static Ring r(2);
    return r;
}

enum class From { Loop, Worker };
enum class How { CallerSends, Spawned };

asio::awaitable<void> hand_back(async::OneshotSender<int> tx) {
    (void)std::move(tx).send(1);
    co_return;
}

asio::awaitable<int> rounds(How how, int n) {
    const auto ex = co_await asio::this_coro::executor;
    int got = 0;
    for (int r = 0; r < n; ++r) {
        std::vector<async::OneshotReceiver<int>> receivers;
        receivers.reserve(kTasksPerRound);
        for (int t = 0; t < kTasksPerRound; ++t) {
            auto [tx, rx] = async::make_oneshot<int>();
            if (how == How::Spawned) {
                async::spawn_with_log_context(ex, hand_back(std::move(tx))).detach();
            } else {
                (void)std::move(tx).send(1);
            }
            receivers.push_back(std::move(rx));
        }
        for (auto& rx : receivers) got += (co_await rx.recv()).value_or(0);
    }
    co_return got;
}

// The rounds in a task on a worker.
asio::awaitable<int> rounds_on_worker(How how, int n) {
    const auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = async::make_oneshot<int>();
    async::spawn_with_log_context(ex, [](How h, int k, async::OneshotSender<int> out) -> asio::awaitable<void> {
        (void)std::move(out).send(co_await rounds(h, k));
    }(how, n, std::move(tx)))
        .detach();
    co_return (co_await rx.recv()).value_or(0);
}

// This thread's CPU time in microseconds.
double thread_cpu_us() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

int run_on_loop(asio::awaitable<int> op) {
    async::CallerLoop loop(ring().ring->at(0));
    std::optional<int> out;
    std::exception_ptr failure;
    asio::co_spawn(loop.executor(), std::move(op), [&](std::exception_ptr e, int v) {
        failure = e;
        if (!e) out = v;
        loop.stop();
    });
    loop.run();
    if (failure) std::rethrow_exception(failure);
    return *out;
}

void BM_Round(benchmark::State& state, From from, How how) {
    std::int64_t tasks = 0;
    ProcessUsage used;
    double caller_us = 0;
    std::uint64_t blocks = 0;
    for (auto _ : state) {
        const auto usage_before = ProcessUsage::now();
        const double caller_before = thread_cpu_us();
        const auto blocks_before = AllocationCount::total();
        const int got = from == From::Loop ? run_on_loop(rounds(how, kRoundsPerIteration))
                                           : run_on_loop(rounds_on_worker(how, kRoundsPerIteration));
        blocks += AllocationCount::total() - blocks_before;
        caller_us += thread_cpu_us() - caller_before;
        used += ProcessUsage::now() - usage_before;
        tasks += got;
    }
    state.counters["cpu_us_per_task"] = used.cpu_us_per(tasks);
    state.counters["caller_us_per_task"] = caller_us / static_cast<double>(tasks);
    state.counters["cs_per_task"] = used.switches_per(tasks);
    state.counters["blocks_per_task"] = static_cast<double>(blocks) / static_cast<double>(tasks);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Round, loop_caller_sends, From::Loop, How::CallerSends)->UseRealTime();
BENCHMARK_CAPTURE(BM_Round, loop_spawned, From::Loop, How::Spawned)->UseRealTime();
BENCHMARK_CAPTURE(BM_Round, worker_caller_sends, From::Worker, How::CallerSends)->UseRealTime();
BENCHMARK_CAPTURE(BM_Round, worker_spawned, From::Worker, How::Spawned)->UseRealTime();

BENCHMARK_MAIN();
