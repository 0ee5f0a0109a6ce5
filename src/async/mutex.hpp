#pragma once
// Fair asynchronous mutex: waiters acquire it strictly in the order they asked, and an
// unlock hands ownership straight to the oldest waiter (no barging).
//
//   auto guard = co_await mutex.lock();   // suspends the coroutine, never the thread
//   ...                                   // may co_await while holding it
//   // released when `guard` goes (also when the coroutine is cancelled or destroyed)
//
// Thread safety: lock/try_lock may be called from any thread and any executor; the
// guard may be released on any thread. A lock() cancelled while waiting leaves the
// queue and acquires nothing. Guards keep the mutex's state alive, so a guard may
// outlive the Mutex object.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace velmora::async {

namespace detail {
class MutexState;
}

// Ownership of a Mutex; move-only, unlocks when destroyed.
class [[nodiscard]] MutexGuard {
public:
    MutexGuard() = default;
    MutexGuard(MutexGuard&&) noexcept = default;
    MutexGuard& operator=(MutexGuard&& o) noexcept;
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
    ~MutexGuard();

    // Releases early; the guard is then empty.
    void unlock() noexcept;
    [[nodiscard]] bool owns_lock() const noexcept { return s_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

private:
    friend class Mutex;
    friend class detail::MutexState;
    explicit MutexGuard(std::shared_ptr<detail::MutexState> s) noexcept : s_(std::move(s)) {}
    std::shared_ptr<detail::MutexState> s_;
};

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    [[nodiscard]] boost::asio::awaitable<MutexGuard> lock();
    // Succeeds only when the mutex is free and nobody is queued.
    [[nodiscard]] std::optional<MutexGuard> try_lock();
    [[nodiscard]] bool is_locked() const;

private:
    std::shared_ptr<detail::MutexState> s_;
};

}  // namespace velmora::async
