#pragma once
// Helpers for driving coroutines in tests: the shared waits and log capture, and two
// coroutine steps of the async layer's own tests.

#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::async::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::run;
using test_support::run_all;
using test_support::run_until;
using Record = test_support::LogRecord;

// Lets other coroutines run.
inline asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

inline asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace velmora::async::testing
