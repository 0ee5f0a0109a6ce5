#include "dispatcher/deadline_queue.hpp"

namespace velmora::dispatcher {

DeadlineQueue::Lane& DeadlineQueue::lane_of(Clock::duration limit) {
    for (std::size_t i = 0; i < lanes_used_; ++i)
        if (lanes_[i].limit == limit) return lanes_[i];
    if (lanes_used_ < kLanes) {
        Lane& lane = lanes_[lanes_used_++];
        lane.limit = limit;
        return lane;
    }
    return lanes_.back();
}

void DeadlineQueue::add(Entry& entry, Clock::duration limit) {
    Lane& lane = lane_of(limit);
    // Behind the last entry that is not later; equal deadlines keep their arrival order.
    Entry* before = lane.tail;
    while (before && entry.deadline < before->deadline) before = before->prev_;
    entry.prev_ = before;
    entry.next_ = before ? before->next_ : lane.head;
    (entry.next_ ? entry.next_->prev_ : lane.tail) = &entry;
    (before ? before->next_ : lane.head) = &entry;
    entry.lane_ = &lane;
    ++size_;
}

void DeadlineQueue::unlink(Entry& entry) noexcept {
    Lane& lane = *entry.lane_;
    (entry.prev_ ? entry.prev_->next_ : lane.head) = entry.next_;
    (entry.next_ ? entry.next_->prev_ : lane.tail) = entry.prev_;
    entry.prev_ = entry.next_ = nullptr;
    entry.lane_ = nullptr;
    --size_;
}

void DeadlineQueue::remove(Entry& entry) noexcept {
    if (entry.lane_) unlink(entry);
}

const DeadlineQueue::Lane* DeadlineQueue::earliest_lane() const {
    const Lane* earliest = nullptr;
    for (std::size_t i = 0; i < lanes_used_; ++i) {
        const Lane& lane = lanes_[i];
        if (lane.head && (!earliest || lane.head->deadline < earliest->head->deadline)) earliest = &lane;
    }
    return earliest;
}

DeadlineQueue::TimePoint DeadlineQueue::earliest() const {
    const Lane* lane = earliest_lane();
    return lane ? lane->head->deadline : TimePoint::max();
}

std::vector<std::uint64_t> DeadlineQueue::take_expired(TimePoint now) {
    std::vector<std::uint64_t> out;
    for (const Lane* lane = earliest_lane(); lane && lane->head->deadline <= now; lane = earliest_lane()) {
        out.push_back(lane->head->unique_id);
        unlink(*lane->head);
    }
    return out;
}

}  // namespace velmora::dispatcher
