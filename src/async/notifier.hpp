#pragma once
// Wakes waiting coroutines; keeps one pending wake-up when nobody waits.
//
//   co_await notifier.notified();   // in the waiting task
//   notifier.notify_one();          // elsewhere, from any thread
//
// notify_one() wakes the oldest waiter; with no waiter it stores one permit (several
// calls still store only one) that the next notified() consumes without waiting.
// notify_waiters() wakes every current waiter and stores nothing.
//
// Thread safety: every member may be called from any thread. A cancelled notified()
// consumes nothing. The Notifier must outlive the calls on it, not its waiters.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace velmora::async {

namespace detail {
class NotifierState;
}

class Notifier {
public:
    Notifier();
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    void notify_one();
    void notify_waiters();
    // Completes on the next notify_one() (or at once when a permit is stored) or on
    // notify_waiters().
    [[nodiscard]] boost::asio::awaitable<void> notified();

private:
    std::shared_ptr<detail::NotifierState> s_;
};

}  // namespace velmora::async
