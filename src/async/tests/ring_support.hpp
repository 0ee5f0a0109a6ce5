#pragma once
// A ring of running workers and a caller's loop driven to its end: what the tests of the
// caller's loop and of the roaming executor run tasks on.

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "async/caller_loop.hpp"
#include "async/worker_ring.hpp"

namespace velmora::async::testing {

namespace asio = boost::asio;

// A ring of worker threads, each running a context of its own and knowing its place.
class RingOfWorkers {
public:
    explicit RingOfWorkers(std::size_t n, std::size_t loops_per_worker = WorkerRing::kLoopsPerWorker) {
        std::vector<asio::any_io_executor> executors;
        for (std::size_t i = 0; i < n; ++i) {
            contexts_.push_back(std::make_unique<asio::io_context>());
            executors.push_back(contexts_.back()->get_executor());
        }
        ring = std::make_shared<WorkerRing>(std::move(executors), loops_per_worker);
        for (std::size_t i = 0; i < n; ++i) {
            attach_worker_ring(*contexts_[i], ring);
            guards_.emplace_back(contexts_[i]->get_executor());
            threads_.emplace_back([this, i] {
                mark_worker_thread(*ring, i);
                contexts_[i]->run();
            });
        }
    }
    RingOfWorkers(const RingOfWorkers&) = delete;
    RingOfWorkers& operator=(const RingOfWorkers&) = delete;
    ~RingOfWorkers() {
        guards_.clear();
        for (auto& t : threads_) t.join();
    }
    [[nodiscard]] std::thread::id id(std::size_t i) const { return threads_[i].get_id(); }

    std::shared_ptr<WorkerRing> ring;

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

// Runs `op` on `loop` and gives back its output. With `started_on`, the coroutine is spawned
// by the loop's start, and `started_on` gets the thread the start ran on.
template <class T>
T run_on_loop(CallerLoop& loop, asio::awaitable<T> op, std::thread::id* started_on = nullptr) {
    std::optional<T> out;
    std::exception_ptr failure;
    const auto spawn = [&] {
        asio::co_spawn(loop.executor(), std::move(op), [&](std::exception_ptr e, T v) {
            failure = e;
            if (!e) out.emplace(std::move(v));
            loop.stop();
        });
    };
    if (started_on != nullptr) {
        loop.run([&] {
            *started_on = std::this_thread::get_id();
            spawn();
        });
    } else {
        spawn();
        loop.run();
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

}  // namespace velmora::async::testing
