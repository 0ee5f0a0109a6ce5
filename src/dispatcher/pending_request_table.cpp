#include "dispatcher/pending_request_table.hpp"

#include <vector>

#include "platform/log.hpp"

namespace velmora::dispatcher {

namespace {
constexpr std::string_view kPendingTableTarget = "velmora_provider_common::dispatcher";
using platform::LogLevel;
}  // namespace

std::expected<void, DispatcherInternalError> PendingRequestTable::register_pending_request(std::uint64_t unique_id,
                                                                                           Waiter waiter,
                                                                                           std::optional<Deadline> deadline,
                                                                                           ArrivalStep* on_arrival) {
    bool wake = false;
    std::optional<Waiter> refused;  // closes its channel once the lock is released
    {
        Part& p = part_of(unique_id);
        std::lock_guard lock(p.mutex);
        // One look-up: the insertion itself finds a duplicate.
        Slot* slot = nullptr;
        if (p.spare.empty()) {
            auto [it, inserted] = p.waiters.try_emplace(unique_id, std::move(waiter));
            if (inserted) slot = &it->second;
        } else {
            Map::node_type node = std::move(p.spare.back());
            p.spare.pop_back();
            node.key() = unique_id;
            node.mapped().waiter = std::move(waiter);
            node.mapped().deadline.reset();
            auto placed = p.waiters.insert(std::move(node));
            if (placed.inserted) {
                slot = &placed.position->second;
            } else {
                refused.emplace(std::move(placed.node.mapped().waiter));
                p.spare.push_back(std::move(placed.node));
            }
        }
        if (slot) slot->on_arrival = on_arrival;
        if (!slot) {
            platform::log(LogLevel::err, kPendingTableTarget, "UX000: Unexpected duplicate request found for unique_id {}", unique_id);
            return std::unexpected(DispatcherInternalError(DispatcherInternalError::Kind::RegisterRequest));
        }
        if (deadline) {
            p.deadlines.add(slot->deadline.emplace(deadline->at, unique_id), deadline->limit);
            wake = lower_armed(deadline->at);
        }
    }
    if (wake) {
        std::function<void()> wake_fn;
        {
            std::lock_guard lock(wake_mutex_);
            wake_fn = wake_;
        }
        if (wake_fn) wake_fn();
    }
    if (!is_open_.load()) {
        auto withdrawn = remove(unique_id);  // its channel closes as it goes
        return std::unexpected(DispatcherInternalError::disconnected("Send Failed. Dispatcher is now disconnected."));
    }
    return {};
}

bool PendingRequestTable::lower_armed(TimePoint at) noexcept {
    const TimePoint::rep wanted = at.time_since_epoch().count();
    TimePoint::rep armed = armed_for_.load();
    while (wanted < armed) {
        if (armed_for_.compare_exchange_weak(armed, wanted)) return true;
    }
    return false;
}

std::optional<Waiter> PendingRequestTable::remove(std::uint64_t unique_id) {
    Part& p = part_of(unique_id);
    std::lock_guard lock(p.mutex);
    auto it = p.waiters.find(unique_id);
    if (it == p.waiters.end()) return std::nullopt;
    return take(p, it);
}

std::optional<Waiter> PendingRequestTable::remove_answered(std::uint64_t unique_id, marshaling::HsmResponse& response) {
    Part& p = part_of(unique_id);
    std::lock_guard lock(p.mutex);
    auto it = p.waiters.find(unique_id);
    if (it == p.waiters.end()) return std::nullopt;
    if (it->second.on_arrival != nullptr) it->second.on_arrival->on_arrival(response);
    return take(p, it);
}

Waiter PendingRequestTable::take(Part& p, Map::iterator it) {
    if (it->second.deadline) p.deadlines.remove(*it->second.deadline);
    Map::node_type node = p.waiters.extract(it);
    Waiter out(std::move(node.mapped().waiter));
    if (p.spare.size() < kSpareNodes) p.spare.push_back(std::move(node));
    return out;
}

void PendingRequestTable::set_wake(std::function<void()> wake) {
    std::lock_guard lock(wake_mutex_);
    wake_ = std::move(wake);
}

PendingRequestTable::TimePoint PendingRequestTable::arm() {
    // Every part at once, so that no registration slips between the look and the store.
    std::array<std::unique_lock<std::mutex>, kParts> locks;
    TimePoint earliest = TimePoint::max();
    for (std::size_t i = 0; i < kParts; ++i) {
        locks[i] = std::unique_lock(parts_[i].mutex);
        earliest = std::min(earliest, parts_[i].deadlines.earliest());
    }
    armed_for_.store(earliest.time_since_epoch().count());
    return earliest;
}

std::vector<std::pair<std::uint64_t, Waiter>> PendingRequestTable::take_expired(TimePoint now) {
    std::vector<std::pair<std::uint64_t, Waiter>> out;
    for (Part& p : parts_) {
        std::lock_guard lock(p.mutex);
        for (const std::uint64_t id : p.deadlines.take_expired(now)) {
            auto it = p.waiters.find(id);
            if (it != p.waiters.end()) out.emplace_back(id, take(p, it));
        }
    }
    return out;
}

std::size_t PendingRequestTable::deadlines() const {
    return sum_over_parts([](const Part& p) { return p.deadlines.size(); });
}

void PendingRequestTable::close_all_active_requests(const DispatcherInternalError& error) {
    platform::log(LogLevel::info, kPendingTableTarget, "Exiting all active dispatcher operations");
    is_open_.store(false);
    platform::log(LogLevel::trace, kPendingTableTarget, "Closing all active requests with error: {}", error.display());
    // Each part is emptied under its own lock; the waiters are woken outside it. An
    // entry registered concurrently is either taken here or withdrawn by its
    // registration, which sees the flag already cleared.
    for (Part& p : parts_) {
        std::vector<Waiter> taken;
        {
            std::lock_guard lock(p.mutex);
            taken.reserve(p.waiters.size());
            for (auto& [id, slot] : p.waiters) {
                if (slot.deadline) p.deadlines.remove(*slot.deadline);
                taken.push_back(std::move(slot.waiter));
            }
            p.waiters.clear();
        }
        for (Waiter& w : taken) {
            // A waiter that no longer listens is ignored.
            (void)std::move(w).send(Outcome(std::unexpected(error)));
        }
    }
}

std::size_t PendingRequestTable::size() const {
    return sum_over_parts([](const Part& p) { return p.waiters.size(); });
}

}  // namespace velmora::dispatcher
