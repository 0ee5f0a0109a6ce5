#pragma once
// Ordered join: runs N awaitables concurrently and hands back their results by index.
//
//   std::vector<boost::asio::awaitable<Answer>> ops = ...;
//   std::vector<Answer> answers = co_await join_all(std::move(ops));  // answers[i] of ops[i]
//   auto [a, b] = co_await join(op_a(), op_b());
//
// Every operation runs to its end (a failure of one does not stop the others); then
// the first exception in index order, if any, is rethrown. Cancelling the caller
// cancels every operation. The operations run on the caller's executor (inside a task:
// its strand), so they interleave at their suspension points.

#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velmora::async {

// Runs every operation together; completes when all have.
boost::asio::awaitable<void> join_all(std::vector<boost::asio::awaitable<void>> ops);

namespace detail {
template <class T>
boost::asio::awaitable<void> store_into(std::optional<T>& slot, boost::asio::awaitable<T> op) {
    slot.emplace(co_await std::move(op));
}
}  // namespace detail

template <class T>
boost::asio::awaitable<std::vector<T>> join_all(std::vector<boost::asio::awaitable<T>> ops) {
    std::vector<std::optional<T>> slots(ops.size());
    std::vector<boost::asio::awaitable<void>> wrapped;
    wrapped.reserve(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) wrapped.push_back(detail::store_into(slots[i], std::move(ops[i])));
    co_await join_all(std::move(wrapped));
    std::vector<T> out;
    out.reserve(slots.size());
    for (auto& s : slots) out.push_back(std::move(*s));
    co_return out;
}

template <class... Ts>
boost::asio::awaitable<std::tuple<Ts...>> join(boost::asio::awaitable<Ts>... ops) {
    std::tuple<std::optional<Ts>...> slots;
    std::vector<boost::asio::awaitable<void>> wrapped;
    wrapped.reserve(sizeof...(Ts));
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (wrapped.push_back(detail::store_into(std::get<I>(slots), std::move(ops))), ...);
    }(std::index_sequence_for<Ts...>{});
    co_await join_all(std::move(wrapped));
    co_return std::apply([](auto&... s) { return std::tuple<Ts...>(std::move(*s)...); }, slots);
}

}  // namespace velmora::async
