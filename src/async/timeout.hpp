#pragma once
// Time limit for an awaitable, where an outcome that arrived wins over the deadline.
//
//   auto r = co_await timeout(std::chrono::seconds(5), rx.recv());
//   if (!r) ... // TimedOut: the operation was cancelled and produced nothing
//
// The operation runs concurrently with a timer. When the timer fires first, the
// operation is cancelled and awaited to its end: if it still produced its result
// (it had arrived, e.g. a message already handed to the receiver), that result is
// returned, never dropped. Only an operation that ended with operation_aborted counts
// as timed out. Any other exception of the operation is rethrown; cancelling the
// caller cancels both and rethrows operation_aborted.

#include <chrono>
#include <expected>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace velmora::async {

struct TimedOut {
    bool operator==(const TimedOut&) const = default;
};

using Duration = std::chrono::steady_clock::duration;

// Runs `op` within `limit`; true when it ran to its end, false when it was cut off.
boost::asio::awaitable<bool> run_within(Duration limit, boost::asio::awaitable<void> op);

// As run_within, with `deadline` ending in place of the timer: the caller decides what
// counts as time passing (tests drive a clock of their own through it).
boost::asio::awaitable<bool> run_until(boost::asio::awaitable<void> deadline, boost::asio::awaitable<void> op);

boost::asio::awaitable<std::expected<void, TimedOut>> timeout(Duration limit, boost::asio::awaitable<void> op);

template <class T>
boost::asio::awaitable<std::expected<T, TimedOut>> timeout(Duration limit, boost::asio::awaitable<T> op) {
    std::optional<T> out;
    auto store = [](std::optional<T>& slot, boost::asio::awaitable<T> o) -> boost::asio::awaitable<void> {
        slot.emplace(co_await std::move(o));
    };
    co_await run_within(limit, store(out, std::move(op)));
    if (out) co_return std::move(*out);
    co_return std::unexpected(TimedOut{});
}

}  // namespace velmora::async
