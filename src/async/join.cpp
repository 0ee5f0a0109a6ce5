#include "async/join.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/strand_run.hpp"
#include "async/worker_ring.hpp"

namespace velmora::async {

namespace asio = boost::asio;

namespace {

// Ranged parallel groups read their operation list after starting the last operation;
// if an operation completes on another thread meanwhile, the caller may already have
// resumed and destroyed that list. On a serial executor no completion can overtake the start
// from another thread, and the last operation, started later, keeps the others from ending
// the group inside it.
template <class Token>
asio::awaitable<void> run_group(std::vector<asio::awaitable<void>> ops, Token token) {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::move(ops.front()), asio::deferred));
    std::vector<Op> spawned;
    spawned.reserve(ops.size());
    // The others start in order at once; callers may rely on that order.
    ops.back() = started_later(std::move(ops.back()));
    for (auto& op : ops) spawned.push_back(asio::co_spawn(ex, std::move(op), asio::deferred));
    auto [order, errors] =
        co_await asio::experimental::make_parallel_group(std::move(spawned)).async_wait(asio::experimental::wait_for_all(), token);
    (void)order;
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace

asio::awaitable<void> join_all(std::vector<asio::awaitable<void>> ops) {
    if (ops.empty()) co_return;
    // One operation has nothing to run beside: awaiting it spares the group and its strand.
    if (ops.size() == 1) {
        co_await std::move(ops.front());
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    // Already serial (a task's strand, a caller's loop, a worker): the group runs here.
    if (runs_serially(ex)) {
        co_await run_group(std::move(ops), asio::use_awaitable);
        co_return;
    }
    auto strand = asio::make_strand(ex);
    auto forward = co_await forward_cancellation(strand);
    co_await asio::co_spawn(strand,
                            run_group(std::move(ops), asio::bind_cancellation_slot(forward->slot(), asio::use_awaitable)),
                            without_spawn_forward());
}

}  // namespace velmora::async
