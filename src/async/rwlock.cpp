#include "async/rwlock.hpp"

#include "async/wait_queue.hpp"

namespace velmora::async {

namespace detail {

class RwLockState final : public WaitCore {
public:
    static constexpr std::uint32_t kRead = 0;
    static constexpr std::uint32_t kWrite = 1;

    std::size_t readers = 0;
    bool writer = false;
    WaitQueue waiters;

    // Admits waiters from the front of the queue for as long as they fit: a writer
    // only into an idle lock, readers while no writer holds it. Under `mutex`.
    void admit() noexcept {
        while (!waiters.empty() && !writer) {
            if (waiters.front_tag() == kWrite) {
                if (readers != 0) return;
                writer = true;
            } else {
                ++readers;
            }
            waiters.wake_front(true);
        }
    }

    void release_read() noexcept {
        CoreLock lock(*this);
        if (--readers == 0) admit();
    }
    void release_write() noexcept {
        CoreLock lock(*this);
        writer = false;
        admit();
    }

    bool try_read_locked() noexcept {
        if (writer || !waiters.empty()) return false;
        ++readers;
        return true;
    }
    bool try_write_locked() noexcept {
        if (writer || readers != 0 || !waiters.empty()) return false;
        writer = true;
        return true;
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
    auto acquire = [&] { return s->try_read_locked(); };
    if (!detail::ready_now(*s, acquire)) co_await detail::wait_until(*s, s->waiters, RwLockState::kRead, acquire);
    co_return RwLockState::read_guard(std::move(s));
}

boost::asio::awaitable<WriteGuard> lock_write(std::shared_ptr<RwLockState> s) {
    auto acquire = [&] { return s->try_write_locked(); };
    if (!detail::ready_now(*s, acquire)) co_await detail::wait_until(*s, s->waiters, RwLockState::kWrite, acquire);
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

RwLock::RwLock() : s_(std::make_shared<RwLockState>()) {}
RwLock::~RwLock() = default;

boost::asio::awaitable<ReadGuard> RwLock::read() { return lock_read(s_); }
boost::asio::awaitable<WriteGuard> RwLock::write() { return lock_write(s_); }

std::optional<ReadGuard> RwLock::try_read() {
    std::lock_guard lock(s_->mutex);
    if (!s_->try_read_locked()) return std::nullopt;
    return ReadGuard(s_);
}

std::optional<WriteGuard> RwLock::try_write() {
    std::lock_guard lock(s_->mutex);
    if (!s_->try_write_locked()) return std::nullopt;
    return WriteGuard(s_);
}

}  // namespace velmora::async
