#include "dispatcher/write_queue.hpp"

#include <utility>

namespace velmora::dispatcher {

WriteQueue::Pushed WriteQueue::push(WriteItem&& item) {
    std::lock_guard lock(mutex_);
    if (closed_) return Pushed::Closed;
    items_.push_back(std::move(item));
    return std::exchange(waiting_, false) ? Pushed::WakeWriter : Pushed::Queued;
}

WriteQueue::Taken WriteQueue::take(WriteItem& out, bool wait, bool* more) {
    std::lock_guard lock(mutex_);
    if (head_ == items_.size()) {
        // Emptied: the next pushes start at the front again, in the room already there.
        items_.clear();
        head_ = 0;
        if (closed_) return Taken::Closed;
        waiting_ = wait;
        return Taken::Empty;
    }
    out = std::move(items_[head_++]);
    if (more != nullptr) *more = head_ != items_.size();
    return Taken::Item;
}

std::vector<WriteItem> WriteQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting_ = false;
    std::vector<WriteItem> left;
    for (std::size_t i = head_; i < items_.size(); ++i) left.push_back(std::move(items_[i]));
    items_.clear();
    head_ = 0;
    return left;
}

}  // namespace velmora::dispatcher
