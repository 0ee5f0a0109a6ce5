#pragma once
// A small multi-thread runtime for tests that drive client coroutines: run() blocks the
// test thread until the coroutine completes (or a generous limit passes) and hands back
// its result.

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/wait.hpp"

namespace velmora::sim {

class ClientRuntime {
public:
    explicit ClientRuntime(int threads = 2) : work_(boost::asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~ClientRuntime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    ClientRuntime(const ClientRuntime&) = delete;
    ClientRuntime& operator=(const ClientRuntime&) = delete;

    [[nodiscard]] boost::asio::any_io_executor executor() { return io_.get_executor(); }
    [[nodiscard]] boost::asio::io_context& context() { return io_; }
    [[nodiscard]] int thread_count() const { return static_cast<int>(threads_.size()); }

    // Runs `op` on the runtime and waits for its result on the calling thread. A run past
    // its limit fails at once; the coroutine shares the promise, so its late end reaches
    // nobody.
    template <class T>
    T run(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        boost::asio::co_spawn(io_, deliver(std::move(op), promise), [promise](std::exception_ptr e) {
            if (e) promise->set_exception(e);
        });
        return test_support::wait_get(future, limit);
    }

    // Blocks every worker thread for `d` at once: a stalled runtime. Returns once every
    // worker is blocked.
    void stall_all_workers(std::chrono::milliseconds d) {
        auto stalled = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads_.size()));
        for (std::size_t i = 0; i < threads_.size(); ++i) {
            boost::asio::post(io_, [d, stalled] {
                stalled->arrive_and_wait();
                std::this_thread::sleep_for(d);
            });
        }
        stalled->wait();
    }

private:
    template <class T>
    static boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> op, std::shared_ptr<std::promise<T>> promise) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            promise->set_value();
        } else {
            // Awaited apart from the call: with the await inside its argument, GCC 12 was seen
            // to set the value twice.
            T value = co_await std::move(op);
            promise->set_value(std::move(value));
        }
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace velmora::sim
