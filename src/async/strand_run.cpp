/*
 * Installs a handler in the awaiting coroutine's cancellation slot that passes each cancellation,
 * with its type, to a shared signal emitted on the given strand.
 */
#include "async/strand_run.hpp"

#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>

namespace velmora::async {

namespace asio = boost::asio;

namespace strand_run_detail {

struct EmitOnStrand {
    std::shared_ptr<asio::cancellation_signal> signal;
    asio::cancellation_type type;
    void operator()() const { signal->emit(type); }
};

struct ForwardToStrand {
    std::shared_ptr<asio::cancellation_signal> signal;
    Strand strand;
    // A cancellation_signal has no locking of its own, so the emit must not run beside strand code
    // that sets or clears its slot's handler.
    void operator()(asio::cancellation_type type) const { asio::dispatch(strand, EmitOnStrand{signal, type}); }
};

}  // namespace strand_run_detail

asio::awaitable<std::shared_ptr<asio::cancellation_signal>> forward_cancellation(Strand strand) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot caller = state.slot();
    // Only a connected slot can hold a handler; without one the signal is still returned, but
    // nothing here emits on it.
    if (caller.is_connected()) caller.assign(strand_run_detail::ForwardToStrand{signal, std::move(strand)});
    co_return signal;
}

}  // namespace velmora::async
