#include "dispatcher/socket_turn.hpp"

namespace velmora::dispatcher {

namespace {
// Arrivals that come while the turn is held are few: room for them up front.
constexpr std::size_t kArrivalsKept = 8;
}  // namespace

SocketTurn::SocketTurn() {
    arrived_.reserve(kArrivalsKept);
    draining_.reserve(kArrivalsKept);
}

bool SocketTurn::take(Arrival arrival) {
    std::lock_guard lock(mutex_);
    if (held_) {
        arrived_.push_back(arrival);
        return false;
    }
    held_ = true;
    return true;
}

std::span<const Arrival> SocketTurn::next() {
    draining_.clear();
    std::lock_guard lock(mutex_);
    if (arrived_.empty()) {
        held_ = false;
    } else {
        arrived_.swap(draining_);
    }
    return draining_;
}

bool SocketTurn::leave_caller() {
    std::lock_guard lock(mutex_);
    if (!arrived_.empty()) return false;
    held_ = false;
    return true;
}

}  // namespace velmora::dispatcher
