#pragma once
// One value for every waiter, those that come late included.
//
//   BroadcastOnce<int> outcome;          // copies share one slot
//   spawn(... outcome.publish(7) ...);
//   std::optional<int> v = co_await outcome.wait();  // 7, or nullopt once closed empty
//
// Unlike SharableMaybeDoneFuture nothing runs inside a waiter: the value comes from
// whoever publishes it, so a waiter that is cancelled or stops waiting changes nothing
// for the others or for the publisher.
//
// Thread safety: copies may publish, close and wait from any threads at once.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/wait_queue.hpp"

namespace velmora::async {

template <class T>
class BroadcastOnce {
public:
    BroadcastOnce() : s_(std::make_shared<State>()) {}

    // The first publish or close wins; every waiter is woken.
    void publish(T value) { finish(std::move(value)); }
    // Ends without a value.
    void close() { finish(std::nullopt); }

    // The published value, or nullopt when closed without one.
    [[nodiscard]] boost::asio::awaitable<std::optional<T>> wait() const {
        std::shared_ptr<State> s = s_;  // kept alive while suspended
        auto ready = [&] { return s->done; };
        if (!detail::ready_now(*s, ready)) co_await detail::wait_until(*s, s->waiters, 0, ready);
        std::lock_guard lock(s->mutex);
        co_return s->value;
    }
    // Whether a publish or close has happened.
    [[nodiscard]] bool done() const {
        std::lock_guard lock(s_->mutex);
        return s_->done;
    }

private:
    struct State final : detail::WaitCore {
        bool done = false;
        std::optional<T> value;
        detail::WaitQueue waiters;
    };

    void finish(std::optional<T> value) {
        detail::CoreLock lock(*s_);
        if (s_->done) return;
        s_->done = true;
        s_->value = std::move(value);
        s_->waiters.wake_all();
    }

    std::shared_ptr<State> s_;
};

}  // namespace velmora::async
