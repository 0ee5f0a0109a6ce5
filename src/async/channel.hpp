#pragma once
// Unbounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = make_channel<Request>();
//   tx.send(req);                       // never waits; fails once the receiver is gone
//   while (auto r = co_await rx.recv()) // nullopt only when every sender is gone AND
//       handle(*r);                     // every buffered message has been delivered
//
// Closing never discards buffered messages (unlike closing an Asio channel): the
// channel closes when the last Sender is destroyed or Receiver::close() is called, and
// the receiver still gets everything sent before that. Messages still buffered when
// the Receiver is destroyed are destroyed with it.
//
// Thread safety: Sender and Receiver handles may be used from any thread; one Receiver
// is driven by one coroutine at a time. Cancelling a waiting recv() loses no message.

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/spare_block.hpp"
#include "async/wait_queue.hpp"

namespace velmora::async {

// A send that found the receiver gone; the message comes back to the caller.
template <class T>
struct SendError {
    T value;
};

enum class TryRecvError {
    Empty,         // nothing buffered, senders still alive
    Disconnected,  // nothing buffered and the channel is closed
};

namespace detail {

// The channel's queue: one message in place, then a vector read from `head_`. Most channels
// carry one message in all, which then takes no block; empty, the vector holds none either
// (a deque holds two even then). The vector starts again at the front whenever the reader
// catches up, and moves the unread part down in place once the read part is the larger,
// so a reader that never catches up keeps it bounded.
template <class T>
class Fifo {
public:
    [[nodiscard]] bool empty() const noexcept { return !first_ && head_ == items_.size(); }
    [[nodiscard]] std::size_t size() const noexcept { return (first_ ? 1 : 0) + items_.size() - head_; }

    void push_back(T value) {
        // The slot only while the vector holds nothing unread: it is always the oldest.
        if (!first_ && head_ == items_.size()) {
            first_.emplace(std::move(value));
            return;
        }
        if (head_ > 0 && head_ * 2 >= items_.size()) compact();
        items_.push_back(std::move(value));
    }
    // The oldest message; the queue must not be empty.
    [[nodiscard]] T pop_front() {
        if (first_) {
            T out(std::move(*first_));
            first_.reset();
            return out;
        }
        T out(std::move(items_[head_]));
        if (++head_ == items_.size()) {
            items_.clear();
            head_ = 0;
        }
        return out;
    }
    void swap(Fifo& other) noexcept {
        first_.swap(other.first_);
        items_.swap(other.items_);
        std::swap(head_, other.head_);
    }

private:
    void compact() {
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }

    std::optional<T> first_;
    std::vector<T> items_;
    std::size_t head_ = 0;  // items_[0, head_) have been read
};

template <class T>
class ChannelState final : public WaitCore {
public:
    Fifo<T> buffer;
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool closed = false;  // by the receiver, or by the last sender leaving
    WaitQueue receivers;
    // receivable(), as the last change under the mutex left it: a try_recv that finds nothing
    // needs no lock, and leaves the mutex to the senders.
    std::atomic<bool> receivable_hint{false};

    // A receive would not wait. Under the mutex.
    static bool receivable(const ChannelState& s) noexcept { return !s.buffer.empty() || s.closed; }
    // After each change of the buffer or of `closed`, under the mutex.
    void changed() noexcept { receivable_hint.store(receivable(*this), std::memory_order_release); }
};

template <class T>
boost::asio::awaitable<std::optional<T>> channel_recv(std::shared_ptr<ChannelState<T>> s) {
    for (;;) {
        {
            std::lock_guard lock(s->mutex);
            if (!s->buffer.empty()) {
                std::optional<T> out(s->buffer.pop_front());
                s->changed();
                co_return out;
            }
            if (s->closed) co_return std::nullopt;
        }
        auto ready = [&] { return !s->buffer.empty() || s->closed; };
        co_await wait_until(*s, s->receivers, 0, ready);
    }
}

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

template <class T>
class Sender {
public:
    Sender(const Sender& o) : s_(o.s_) {
        if (s_) {
            std::lock_guard lock(s_->mutex);
            ++s_->senders;
        }
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(const Sender& o) {
        if (this != &o) *this = Sender(o);
        return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Queues the message without waiting. Fails, handing the message back, when the
    // receiver is gone or has closed the channel.
    std::expected<void, SendError<T>> send(T value) const {
        {
            detail::CoreLock lock(*s_);
            if (s_->receiver_alive && !s_->closed) {
                s_->buffer.push_back(std::move(value));
                s_->changed();
                if (!s_->receivers.empty()) s_->receivers.wake_front(false);
                return {};
            }
        }
        return std::unexpected(SendError<T>{std::move(value)});
    }

    // True once a send would fail.
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(s_->mutex);
        return !s_->receiver_alive || s_->closed;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

    void release() noexcept {
        if (!s_) return;
        {
            detail::CoreLock lock(*s_);
            if (--s_->senders == 0) {
                s_->closed = true;
                s_->changed();
                s_->receivers.wake_all();
            }
        }
        s_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next message; nullopt once the channel is closed and drained.
    [[nodiscard]] boost::asio::awaitable<std::optional<T>> recv() { return detail::channel_recv(s_); }

    // Completes once a message is buffered or the channel is closed, leaving the message
    // for try_recv(). An operation without a coroutine frame of its own: await it where it
    // is made. Throws system_error(operation_aborted) when cancelled.
    [[nodiscard]] boost::asio::awaitable<void> wait() {
        return detail::wait_until(*s_, s_->receivers, 0, detail::ReadyFn::of<&detail::ChannelState<T>::receivable>(*s_));
    }

    // The next message if one is buffered.
    std::expected<T, TryRecvError> try_recv() {
        // Nothing buffered and still open when last changed: a send ordered before this call
        // shows. One that races it counts as coming after.
        if (!s_->receivable_hint.load(std::memory_order_acquire)) return std::unexpected(TryRecvError::Empty);
        std::lock_guard lock(s_->mutex);
        if (!s_->buffer.empty()) {
            T out(s_->buffer.pop_front());
            s_->changed();
            return out;
        }
        return std::unexpected(s_->closed ? TryRecvError::Disconnected : TryRecvError::Empty);
    }

    // Refuses further sends; what is buffered can still be received.
    void close() {
        detail::CoreLock lock(*s_);
        s_->closed = true;
        s_->changed();
        s_->receivers.wake_all();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

    void release() noexcept {
        if (!s_) return;
        detail::Fifo<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(s_->mutex);
            s_->receiver_alive = false;
            s_->closed = true;
            dropped.swap(s_->buffer);
            s_->changed();
        }
        s_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

// A new channel: one sender (copy it for more producers) and its receiver.
template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_channel() {
    // A channel is often made for one call: its state's block is kept for the next.
    auto s = std::allocate_shared<detail::ChannelState<T>>(SpareBlockAllocator<detail::ChannelState<T>>());
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace velmora::async
