#pragma once
// Suspension core shared by the primitives of this layer: a FIFO of suspended
// coroutines, guarded by the owning primitive's std::mutex. The mutex is only held
// for short state changes, never across a suspension (wait_until hands it to the
// initiation, which runs on the same thread as the coroutine suspends).
//
// A woken coroutine is resumed through its own executor (posted, never inline), so a
// waker never runs foreign code under its lock. A suspended waiter honours every kind
// of cancellation (nothing has happened to it yet) and then throws
// boost::system::system_error(operation_aborted), like any Asio operation.
//
// Pending waiters are destroyed (never resumed) when their execution context shuts
// down, as Asio does with its own pending operations, so a primitive may outlive the
// io_context whose coroutines waited on it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

namespace velmora::async::detail {

struct Waiter;
class WaitQueue;

// Base of every primitive's shared state; always owned by a std::shared_ptr.
class WaitCore : public std::enable_shared_from_this<WaitCore> {
public:
    WaitCore() = default;
    WaitCore(const WaitCore&) = delete;
    WaitCore& operator=(const WaitCore&) = delete;
    virtual ~WaitCore() = default;

    // Guards the primitive's state and its queues.
    std::mutex mutex;

    // Called under `mutex` after a cancelled waiter left `queue`: a fair lock may now
    // admit the waiters that queued behind it.
    virtual void on_waiter_cancelled(WaitQueue& queue);
    // A waiter was woken with a grant (ownership handed over) but its coroutine was
    // destroyed before it resumed: take the grant back. Called without `mutex`.
    virtual void on_grant_lost(std::uint32_t tag) noexcept;
};

// Holds a primitive's mutex for a change that may wake its waiters. What it wakes is
// handed to the waiters' executors once this thread holds no such lock any more: an
// executor that refuses the resumption (a caller's loop that has ended, a context
// shutting down) destroys the waiter there and then, and with it a coroutine that may
// own a handle of this same primitive, or give a grant back to it.
class CoreLock {
public:
    explicit CoreLock(WaitCore& core);
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;
    ~CoreLock();

private:
    std::mutex& mutex_;
};

// FIFO of suspended coroutines, linked through the waiters themselves: queueing
// allocates nothing. Every member must be called with the owning core's mutex held, by a
// CoreLock where it wakes anyone.
class WaitQueue {
public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;
    ~WaitQueue();

    [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    // Tag given by the oldest waiter; the queue must not be empty.
    [[nodiscard]] std::uint32_t front_tag() const noexcept;

    // Resumes the oldest waiter. With `granted`, the waiter now owns something that
    // WaitCore::on_grant_lost takes back should the resumption never happen.
    void wake_front(bool granted) noexcept;
    // Resumes every waiter, none with a grant.
    void wake_all() noexcept;

    // Raw access for the suspension machinery: the queue holds a reference to each of
    // its waiters, which erase() hands back.
    void push(std::shared_ptr<Waiter> w) noexcept;
    [[nodiscard]] std::shared_ptr<Waiter> erase(Waiter& w) noexcept;

private:
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
    std::size_t size_ = 0;
};

// A non-owning reference to a `bool()` callable, for the readiness test.
class ReadyFn {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cv_t<F>, ReadyFn>)  // a copy refers to the callable, not to the copy
    ReadyFn(F& f) noexcept  // NOLINT(google-explicit-constructor)
        : obj_(&f), fn_([](void* o) { return static_cast<bool>((*static_cast<F*>(o))()); }) {}
    // A test of `state` alone, held by value: for a wait made apart from the coroutine
    // frame that awaits it.
    template <auto Test, class S>
    [[nodiscard]] static ReadyFn of(S& state) noexcept {
        return ReadyFn(&state, [](void* o) { return static_cast<bool>(Test(*static_cast<S*>(o))); });
    }

    bool operator()() const { return fn_(obj_); }

private:
    ReadyFn(void* obj, bool (*fn)(void*)) noexcept : obj_(obj), fn_(fn) {}

    void* obj_;
    bool (*fn_)(void*);
};

// The ready test of wait_until without its coroutine frame: runs `ready` once under
// core.mutex. The usual path of a primitive (a free lock, a value already there) ends
// here; on false nothing has changed and the caller goes on to wait_until, which asks
// again, so `ready` must leave the state alone when it answers false.
template <class F>
[[nodiscard]] bool ready_now(WaitCore& core, F& ready) {
    std::lock_guard lock(core.mutex);
    return static_cast<bool>(ready());
}

// Suspends the calling coroutine in `queue` until woken. `ready` runs once as the wait
// begins, under core.mutex, which stays held until the waiter is queued; when it answers
// true the wait ends at once (it may take what it found, e.g. a free lock). An operation
// without a coroutine frame of its own: await it where it is made, as `ready` and `core`
// must outlive the wait. Throws system_error(operation_aborted) when cancelled while queued.
boost::asio::awaitable<void> wait_until(WaitCore& core, WaitQueue& queue, std::uint32_t tag, ReadyFn ready);

}  // namespace velmora::async::detail
