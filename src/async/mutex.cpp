#include "async/mutex.hpp"

#include "async/wait_queue.hpp"

namespace velmora::async {

namespace detail {

class MutexState final : public WaitCore {
public:
    bool locked = false;
    WaitQueue waiters;

    // Hands the lock to the oldest waiter, or frees it.
    void release() noexcept {
        CoreLock lock(*this);
        if (waiters.empty())
            locked = false;
        else
            waiters.wake_front(true);
    }
    void on_grant_lost(std::uint32_t) noexcept override { release(); }

    static MutexGuard guard(std::shared_ptr<MutexState> s) noexcept { return MutexGuard(std::move(s)); }
};

}  // namespace detail

namespace {

boost::asio::awaitable<MutexGuard> lock_mutex(std::shared_ptr<detail::MutexState> s) {
    // Either the lock is free (and nobody queued before us) and we take it, or we
    // queue and the unlocking owner hands it over.
    auto acquire = [&] {
        if (s->locked) return false;
        s->locked = true;
        return true;
    };
    if (!detail::ready_now(*s, acquire)) co_await detail::wait_until(*s, s->waiters, 0, acquire);
    co_return detail::MutexState::guard(std::move(s));
}

}  // namespace

MutexGuard& MutexGuard::operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
        unlock();
        s_ = std::move(o.s_);
    }
    return *this;
}

MutexGuard::~MutexGuard() { unlock(); }

void MutexGuard::unlock() noexcept {
    if (auto s = std::move(s_)) s->release();
}

Mutex::Mutex() : s_(std::make_shared<detail::MutexState>()) {}
Mutex::~Mutex() = default;

boost::asio::awaitable<MutexGuard> Mutex::lock() { return lock_mutex(s_); }

std::optional<MutexGuard> Mutex::try_lock() {
    std::lock_guard lock(s_->mutex);
    if (s_->locked) return std::nullopt;
    s_->locked = true;
    return MutexGuard(s_);
}

bool Mutex::is_locked() const {
    std::lock_guard lock(s_->mutex);
    return s_->locked;
}

}  // namespace velmora::async
