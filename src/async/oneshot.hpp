#pragma once
// One-shot channel: a single value from one sender to one receiver.
//
//   auto [tx, rx] = make_oneshot<Response>();
//   std::move(tx).send(resp);           // fails, handing the value back, if rx is gone
//   auto r = co_await rx.recv();        // nullopt when tx was destroyed without sending
//
// Thread safety: both ends may be used from any thread. Cancelling a waiting recv()
// loses nothing: a value that arrived stays in the receiver for a later recv() or
// try_recv().

#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include "async/channel.hpp"  // TryRecvError
#include "async/wait_queue.hpp"

namespace velmora::async {

namespace detail {

template <class T>
class OneshotState final : public WaitCore {
public:
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    WaitQueue waiters;

    // Nothing more will change for the receiver. Under the mutex.
    static bool settled(const OneshotState& s) noexcept { return s.value.has_value() || !s.sender_alive || !s.receiver_alive; }
};

template <class T>
boost::asio::awaitable<std::optional<T>> oneshot_recv(std::shared_ptr<OneshotState<T>> s) {
    // A value found before waiting is taken in the same critical section; one that
    // came during the wait is taken after the wake-up, so a cancelled wait leaves it.
    std::optional<T> out;
    bool found = false;
    auto ready = [&] {
        out.swap(s->value);
        found = out.has_value() || !s->sender_alive || !s->receiver_alive;
        return found;
    };
    if (!ready_now(*s, ready)) co_await wait_until(*s, s->waiters, 0, ready);
    if (found) co_return out;
    std::lock_guard lock(s->mutex);
    out.swap(s->value);
    co_return out;
}

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    ~OneshotSender() { release(); }

    // Delivers the value and uses the sender up. Fails, handing the value back, when
    // the receiver is gone or closed.
    std::expected<void, T> send(T value) && {
        auto s = std::move(s_);
        detail::CoreLock lock(*s);
        s->sender_alive = false;
        if (!s->receiver_alive) return std::unexpected(std::move(value));
        s->value.emplace(std::move(value));
        s->waiters.wake_all();
        return {};
    }

    // True once the receiver is gone or closed.
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(s_->mutex);
        return !s_->receiver_alive;
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}

    void release() noexcept {
        if (!s_) return;
        {
            detail::CoreLock lock(*s_);
            s_->sender_alive = false;
            s_->waiters.wake_all();
        }
        s_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
            taken_ = o.taken_;
        }
        return *this;
    }
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    ~OneshotReceiver() { release(); }

    // The value; nullopt when the sender went away without sending, when the receiver
    // was closed before a value came, or when the value was already taken.
    [[nodiscard]] boost::asio::awaitable<std::optional<T>> recv() { return detail::oneshot_recv(s_); }

    // Completes once a value is there, the sender is gone or the receiver was closed,
    // leaving the value for try_recv(). An operation without a coroutine frame of its
    // own: await it where it is made. Throws system_error(operation_aborted) when cancelled.
    [[nodiscard]] boost::asio::awaitable<void> wait() {
        return detail::wait_until(*s_, s_->waiters, 0, detail::ReadyFn::of<&detail::OneshotState<T>::settled>(*s_));
    }

    std::expected<T, TryRecvError> try_recv() {
        std::lock_guard lock(s_->mutex);
        // One outcome, returned where it is made: the value moves once.
        std::expected<T, TryRecvError> out(std::unexpect,
                                           s_->sender_alive ? TryRecvError::Empty : TryRecvError::Disconnected);
        if (s_->value) {
            out.emplace(std::move(*s_->value));
            s_->value.reset();
            taken_ = true;
        }
        return out;
    }

    // Refuses the value from now on; one already sent can still be received.
    void close() {
        detail::CoreLock lock(*s_);
        s_->receiver_alive = false;
        s_->waiters.wake_all();
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}

    void release() noexcept {
        if (!s_) return;
        // The value came and was taken: its sender is gone and nothing else is left to drop.
        if (taken_) {
            s_.reset();
            return;
        }
        std::optional<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(s_->mutex);
            s_->receiver_alive = false;
            dropped.swap(s_->value);
        }
        s_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> s_;
    bool taken_ = false;  // try_recv() took the value: the state is settled for good
};

template <class T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    // A one-shot lives for one exchange: its state comes from the thread's recycled blocks.
    auto s = std::allocate_shared<detail::OneshotState<T>>(boost::asio::recycling_allocator<detail::OneshotState<T>>());
    // The receiver takes the maker's own reference (the list is built left to right).
    return {OneshotSender<T>(s), OneshotReceiver<T>(std::move(s))};
}

}  // namespace velmora::async
