#include "async/notifier.hpp"

#include "async/wait_queue.hpp"

namespace velmora::async {

namespace detail {
class NotifierState final : public WaitCore {
public:
    bool permit = false;
    WaitQueue waiters;

    void notify_one() noexcept {
        CoreLock lock(*this);
        if (waiters.empty())
            permit = true;
        else
            waiters.wake_front(true);  // a wake-up that never arrives is passed on
    }
    void on_grant_lost(std::uint32_t) noexcept override { notify_one(); }
};
}  // namespace detail

namespace {

boost::asio::awaitable<void> wait_notified(std::shared_ptr<detail::NotifierState> s) {
    auto take_permit = [&] { return std::exchange(s->permit, false); };
    if (!detail::ready_now(*s, take_permit)) co_await detail::wait_until(*s, s->waiters, 0, take_permit);
}

}  // namespace

Notifier::Notifier() : s_(std::make_shared<detail::NotifierState>()) {}
Notifier::~Notifier() = default;

void Notifier::notify_one() { s_->notify_one(); }

void Notifier::notify_waiters() {
    detail::CoreLock lock(*s_);
    s_->waiters.wake_all();
}

boost::asio::awaitable<void> Notifier::notified() { return wait_notified(s_); }

}  // namespace velmora::async
