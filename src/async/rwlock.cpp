#include "async/rwlock.hpp"

#include <atomic>
#include <cstdint>

#include "async/spare_block.hpp"
#include "async/wait_queue.hpp"

namespace velmora::async {

namespace detail {

class RwLockState final : public WaitCore {
public:
    static constexpr std::uint32_t kRead = 0;
    static constexpr std::uint32_t kWrite = 1;

    // The lock in one word: the readers in units of kOneReader, whether a writer holds it,
    // and kQueued, set under `mutex` before anyone queues and cleared there once the queue
    // is empty. A free lock with nobody queued is taken and given back without `mutex`;
    // while kQueued is set nothing is taken without it, so no waiter is passed.
    static constexpr std::uint64_t kWriter = 1;
    static constexpr std::uint64_t kQueued = 2;
    static constexpr std::uint64_t kOneReader = 4;
    std::atomic<std::uint64_t> word{0};
    WaitQueue waiters;

    bool try_read_unlocked() noexcept {
        std::uint64_t w = word.load(std::memory_order_relaxed);
        while ((w & (kWriter | kQueued)) == 0) {
            if (word.compare_exchange_weak(w, w + kOneReader, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        }
        return false;
    }
    bool try_write_unlocked() noexcept {
        std::uint64_t w = 0;
        return word.compare_exchange_strong(w, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
    }

    // Admits waiters from the front of the queue for as long as they fit: a writer
    // only into an idle lock, readers while no writer holds it. Under `mutex`. While the
    // queue is not empty readers only leave and no writer comes in past it.
    void admit() noexcept {
        while (!waiters.empty()) {
            const std::uint64_t w = word.load(std::memory_order_relaxed);
            if ((w & kWriter) != 0) return;
            if (waiters.front_tag() == kWrite) {
                if (w >= kOneReader) return;  // the last reader's release admits it
                word.fetch_or(kWriter, std::memory_order_acq_rel);
            } else {
                word.fetch_add(kOneReader, std::memory_order_acq_rel);
            }
            waiters.wake_front(true);
        }
        word.fetch_and(~kQueued, std::memory_order_release);
    }

    void release_read() noexcept {
        const std::uint64_t left = word.fetch_sub(kOneReader, std::memory_order_acq_rel) - kOneReader;
        // The last reader out lets in what queued meanwhile.
        if (left != kQueued) return;
        CoreLock lock(*this);
        admit();
    }
    void release_write() noexcept {
        std::uint64_t w = kWriter;
        if (word.compare_exchange_strong(w, 0, std::memory_order_release, std::memory_order_relaxed)) return;
        CoreLock lock(*this);
        word.fetch_and(~kWriter, std::memory_order_release);
        admit();
    }

    // Under `mutex`, where the queue itself says whether a waiter would be passed. With
    // `queueing` the caller queues on false: the mark goes up in the same step as the test.
    bool try_read_locked(bool queueing) noexcept {
        if (waiters.empty()) word.fetch_and(~kQueued, std::memory_order_relaxed);
        std::uint64_t w = word.load(std::memory_order_relaxed);
        for (;;) {
            if ((w & (kWriter | kQueued)) == 0) {
                if (word.compare_exchange_weak(w, w + kOneReader, std::memory_order_acquire, std::memory_order_relaxed))
                    return true;
            } else if (!queueing || (w & kQueued) != 0 ||
                       word.compare_exchange_weak(w, w | kQueued, std::memory_order_relaxed)) {
                return false;
            }
        }
    }
    bool try_write_locked(bool queueing) noexcept {
        if (waiters.empty()) word.fetch_and(~kQueued, std::memory_order_relaxed);
        std::uint64_t w = word.load(std::memory_order_relaxed);
        for (;;) {
            if (w == 0) {
                if (word.compare_exchange_weak(w, kWriter, std::memory_order_acquire, std::memory_order_relaxed))
                    return true;
            } else if (!queueing || (w & kQueued) != 0 ||
                       word.compare_exchange_weak(w, w | kQueued, std::memory_order_relaxed)) {
                return false;
            }
        }
    }

    void on_waiter_cancelled(WaitQueue&) override { admit(); }

    static ReadGuard read_guard(std::shared_ptr<RwLockState> s) noexcept { return ReadGuard(std::move(s)); }
    static WriteGuard write_guard(std::shared_ptr<RwLockState> s) noexcept { return WriteGuard(std::move(s)); }
    void on_grant_lost(std::uint32_t tag) noexcept override {
        if (tag == kWrite)
            release_write();
        else
            release_read();
    }
};

}  // namespace detail

namespace {

using detail::RwLockState;

boost::asio::awaitable<ReadGuard> lock_read(std::shared_ptr<RwLockState> s) {
    auto test = [&] { return s->try_read_locked(false); };
    auto acquire = [&] { return s->try_read_locked(true); };
    if (!s->try_read_unlocked() && !detail::ready_now(*s, test))
        co_await detail::wait_until(*s, s->waiters, RwLockState::kRead, acquire);
    co_return RwLockState::read_guard(std::move(s));
}

boost::asio::awaitable<WriteGuard> lock_write(std::shared_ptr<RwLockState> s) {
    auto test = [&] { return s->try_write_locked(false); };
    auto acquire = [&] { return s->try_write_locked(true); };
    if (!s->try_write_unlocked() && !detail::ready_now(*s, test))
        co_await detail::wait_until(*s, s->waiters, RwLockState::kWrite, acquire);
    co_return RwLockState::write_guard(std::move(s));
}

}  // namespace

ReadGuard& ReadGuard::operator=(ReadGuard&& o) noexcept {
    if (this != &o) {
        unlock();
        s_ = std::move(o.s_);
    }
    return *this;
}
ReadGuard::~ReadGuard() { unlock(); }
void ReadGuard::unlock() noexcept {
    if (auto s = std::move(s_)) s->release_read();
}

BorrowedReadGuard::~BorrowedReadGuard() { s_->release_read(); }

WriteGuard& WriteGuard::operator=(WriteGuard&& o) noexcept {
    if (this != &o) {
        unlock();
        s_ = std::move(o.s_);
    }
    return *this;
}
WriteGuard::~WriteGuard() { unlock(); }
void WriteGuard::unlock() noexcept {
    if (auto s = std::move(s_)) s->release_write();
}

RwLock::RwLock() : s_(std::allocate_shared<RwLockState>(SpareBlockAllocator<RwLockState>())) {}
RwLock::~RwLock() = default;

boost::asio::awaitable<ReadGuard> RwLock::read() { return lock_read(s_); }
boost::asio::awaitable<WriteGuard> RwLock::write() { return lock_write(s_); }

std::optional<ReadGuard> RwLock::try_read() {
    if (!s_->try_read_unlocked()) {
        std::lock_guard lock(s_->mutex);
        if (!s_->try_read_locked(false)) return std::nullopt;
    }
    return ReadGuard(s_);
}

std::optional<BorrowedReadGuard> RwLock::try_borrow_read() {
    if (!s_->try_read_unlocked()) {
        std::lock_guard lock(s_->mutex);
        if (!s_->try_read_locked(false)) return std::nullopt;
    }
    return std::optional<BorrowedReadGuard>(std::in_place, BorrowedReadGuard::Key{}, *s_);
}

std::optional<WriteGuard> RwLock::try_write() {
    if (!s_->try_write_unlocked()) {
        std::lock_guard lock(s_->mutex);
        if (!s_->try_write_locked(false)) return std::nullopt;
    }
    return WriteGuard(s_);
}

}  // namespace velmora::async
