#pragma once
// Fair asynchronous read-write lock: many readers or one writer. Requests are served
// in arrival order, so a waiting writer holds back readers that come after it (no
// writer starvation); consecutive waiting readers are admitted together.
//
//   { auto r = co_await lock.read();  ... }   // shared
//   { auto w = co_await lock.write(); ... }   // exclusive
//
// Thread safety: every member may be called from any thread and executor; guards may
// be released on any thread. A cancelled read()/write() leaves the queue and acquires
// nothing (readers queued behind a cancelled writer are admitted if they can be).
// Guards keep the lock's state alive, so a guard may outlive the RwLock object; a
// BorrowedReadGuard does not, and serves a look that ends before the lock can go.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace velmora::async {

namespace detail {
class RwLockState;
}

// Shared ownership; move-only, released when destroyed.
class [[nodiscard]] ReadGuard {
public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& o) noexcept;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard();

    void unlock() noexcept;
    [[nodiscard]] bool owns_lock() const noexcept { return s_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

private:
    friend class RwLock;
    friend class detail::RwLockState;
    explicit ReadGuard(std::shared_ptr<detail::RwLockState> s) noexcept : s_(std::move(s)) {}
    std::shared_ptr<detail::RwLockState> s_;
};

// Shared ownership for a synchronous look: neither copied nor moved, so it ends in the
// scope that took it, and it keeps no reference to the lock's state (no reference count
// to touch). The lock must outlive it; hold a ReadGuard across a suspension instead.
class [[nodiscard]] BorrowedReadGuard {
public:
    // Only RwLock makes one.
    class Key {
        friend class RwLock;
        Key() = default;
    };
    BorrowedReadGuard(Key, detail::RwLockState& s) noexcept : s_(&s) {}
    BorrowedReadGuard(const BorrowedReadGuard&) = delete;
    BorrowedReadGuard& operator=(const BorrowedReadGuard&) = delete;
    ~BorrowedReadGuard();

private:
    detail::RwLockState* s_;
};

// Exclusive ownership; move-only, released when destroyed.
class [[nodiscard]] WriteGuard {
public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& o) noexcept;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard();

    void unlock() noexcept;
    [[nodiscard]] bool owns_lock() const noexcept { return s_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

private:
    friend class RwLock;
    friend class detail::RwLockState;
    explicit WriteGuard(std::shared_ptr<detail::RwLockState> s) noexcept : s_(std::move(s)) {}
    std::shared_ptr<detail::RwLockState> s_;
};

class RwLock {
public:
    RwLock();
    ~RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    [[nodiscard]] boost::asio::awaitable<ReadGuard> read();
    [[nodiscard]] boost::asio::awaitable<WriteGuard> write();
    // Succeed only when the lock could be taken at once without passing a waiter.
    [[nodiscard]] std::optional<ReadGuard> try_read();
    [[nodiscard]] std::optional<WriteGuard> try_write();
    // try_read() for a look that ends before the lock can go: the same rules, no
    // reference to the state.
    [[nodiscard]] std::optional<BorrowedReadGuard> try_borrow_read();

private:
    std::shared_ptr<detail::RwLockState> s_;
};

}  // namespace velmora::async
