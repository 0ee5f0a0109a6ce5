#pragma once
// Helpers for driving coroutines in tests.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace velmora::async::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs io_context work on `threads` threads until it runs out or `limit` passes.
inline void run_threads(asio::io_context& ioc, int threads, std::chrono::milliseconds limit = 20s) {
    ioc.restart();
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run_for(limit); });
    ioc.run_for(limit);
    for (auto& t : pool) t.join();
}

// Runs `body` to its end; rethrows what it threw; fails when it does not end in time.
inline void run(asio::io_context& ioc, asio::awaitable<void> body, int threads = 1,
                std::chrono::milliseconds limit = 20s) {
    std::exception_ptr failure;
    std::atomic<bool> done{false};
    asio::co_spawn(ioc, std::move(body), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    run_threads(ioc, threads, limit);
    ASSERT_TRUE(done.load()) << "coroutine did not finish in time";
    if (failure) std::rethrow_exception(failure);
}

// Runs handlers one by one until `pred` holds (or `limit` passes).
inline bool run_until(asio::io_context& ioc, const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        ioc.restart();
        ioc.run_one_for(10ms);
    }
    return true;
}

// Lets other coroutines run.
inline asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

inline asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

struct Record {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                            std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<Record> records_;
};

// Installs a capturing default logger for the test's lifetime.
class LogCapture {
public:
    LogCapture() : previous_(spdlog::default_logger()), sink_(std::make_shared<CaptureSink>()) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() { return sink_->records(); }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace velmora::async::testing
