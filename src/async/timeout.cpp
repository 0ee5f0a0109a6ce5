#include "async/timeout.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/strand_run.hpp"
#include "async/worker_ring.hpp"

namespace velmora::async {

namespace asio = boost::asio;

namespace {
bool is_operation_aborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}
}  // namespace

namespace {

// On a serial executor: off one, the timer and the operation may end on two threads at
// once, and the group's cancellation of one side can reach it after the other side has
// resumed the caller and destroyed the timer.
template <class Token>
asio::awaitable<bool> race(Duration limit, asio::awaitable<void> op, Token token) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    // wait_for_one cancels the other side when one ends, and still waits for it: the
    // operation's own ending decides, so an outcome that arrived is never dropped.
    auto [order, op_error, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), token);
    (void)order;
    if (!op_error) co_return true;
    if (!timer_error && is_operation_aborted(op_error)) co_return false;
    std::rethrow_exception(op_error);
}

// As race(), with an operation of the caller's as the deadline; unlike the timer, it may end
// inside the group's start, so it starts later.
template <class Token>
asio::awaitable<bool> race_deadline(asio::awaitable<void> deadline, asio::awaitable<void> op, Token token) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, op_error, deadline_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         asio::co_spawn(ex, started_later(std::move(deadline)), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), token);
    (void)order;
    if (!op_error) co_return true;
    if (!deadline_error && is_operation_aborted(op_error)) co_return false;
    std::rethrow_exception(op_error);
}

}  // namespace

// Already serial (a task's strand, a caller's loop, a worker), the race runs here.
asio::awaitable<bool> run_until(asio::awaitable<void> deadline, asio::awaitable<void> op) {
    auto ex = co_await asio::this_coro::executor;
    if (runs_serially(ex)) co_return co_await race_deadline(std::move(deadline), std::move(op), asio::use_awaitable);
    auto strand = asio::make_strand(ex);
    auto forward = co_await forward_cancellation(strand);
    co_return co_await asio::co_spawn(
        strand,
        race_deadline(std::move(deadline), std::move(op), asio::bind_cancellation_slot(forward->slot(), asio::use_awaitable)),
        without_spawn_forward());
}

asio::awaitable<bool> run_within(Duration limit, asio::awaitable<void> op) {
    auto ex = co_await asio::this_coro::executor;
    if (runs_serially(ex)) co_return co_await race(limit, std::move(op), asio::use_awaitable);
    auto strand = asio::make_strand(ex);
    auto forward = co_await forward_cancellation(strand);
    co_return co_await asio::co_spawn(
        strand, race(limit, std::move(op), asio::bind_cancellation_slot(forward->slot(), asio::use_awaitable)),
        without_spawn_forward());
}

asio::awaitable<std::expected<void, TimedOut>> timeout(Duration limit, asio::awaitable<void> op) {
    const bool finished = co_await run_within(limit, std::move(op));
    std::expected<void, TimedOut> result;
    if (!finished) result = std::unexpected(TimedOut{});
    co_return result;
}

}  // namespace velmora::async
