#include "dispatcher/deadline_queue.hpp"

namespace velmora::dispatcher {

void DeadlineQueue::set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void DeadlineQueue::add(TimePoint deadline, std::uint64_t unique_id) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        entries_.emplace(deadline, unique_id);
        if (deadline < armed_for_) {
            armed_for_ = deadline;  // one wake-up per earlier deadline is enough
            wake = wake_;
        }
    }
    if (wake) wake();
}

void DeadlineQueue::remove(TimePoint deadline, std::uint64_t unique_id) {
    std::lock_guard lock(mutex_);
    entries_.erase({deadline, unique_id});
}

DeadlineQueue::TimePoint DeadlineQueue::arm() {
    std::lock_guard lock(mutex_);
    armed_for_ = entries_.empty() ? TimePoint::max() : entries_.begin()->first;
    return armed_for_;
}

std::vector<std::uint64_t> DeadlineQueue::take_expired(TimePoint now) {
    std::vector<std::uint64_t> out;
    std::lock_guard lock(mutex_);
    while (!entries_.empty() && entries_.begin()->first <= now) {
        out.push_back(entries_.begin()->second);
        entries_.erase(entries_.begin());
    }
    return out;
}

std::size_t DeadlineQueue::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace velmora::dispatcher
