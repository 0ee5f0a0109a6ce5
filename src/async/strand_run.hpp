#pragma once
// Awaiting an operation spawned on a strand of its own while the caller may be cancelled.
//
// Awaiting co_spawn on another executor lets Asio forward the caller's cancellation through
// a handler that it frees as soon as the spawned operation ends, while a forward it has
// already posted to the strand may still be pending: that forward then reads freed memory.
// Instead, the caller's cancellation goes to a signal that every pending forward keeps
// alive; the spawned operation binds the signal's slot to what it awaits on the strand, and
// co_spawn is awaited with the token below, which installs no forward of its own.

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::async {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// From now until the caller's current wait ends, the caller's cancellation is emitted on
// the returned signal, on `strand`.
[[nodiscard]] boost::asio::awaitable<std::shared_ptr<boost::asio::cancellation_signal>> forward_cancellation(
    Strand strand);

// The token for awaiting co_spawn on the strand once forward_cancellation is in place.
[[nodiscard]] inline auto without_spawn_forward() {
    return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
}

// `op`, started in a later turn of its executor. A parallel group registers on its caller's
// cancellation slot only after starting its operations: were all of them to end inside that
// start, the caller would resume at once and could free the slot first (with the signal
// above, or its own frame). One operation of the group started this way is enough.
template <class T>
boost::asio::awaitable<T> started_later(boost::asio::awaitable<T> op) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_return co_await std::move(op);
}

}  // namespace velmora::async
