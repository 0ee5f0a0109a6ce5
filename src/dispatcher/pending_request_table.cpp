#include "dispatcher/pending_request_table.hpp"

#include <vector>

#include "platform/log.hpp"

namespace velmora::dispatcher {

namespace {
constexpr std::string_view kPendingTableTarget = "velmora_provider_common::dispatcher";
using platform::LogLevel;
}  // namespace

std::expected<void, DispatcherInternalError> PendingRequestTable::register_pending_request(std::uint64_t unique_id,
                                                                                           Waiter waiter) {
    {
        Part& p = part_of(unique_id);
        std::lock_guard lock(p.mutex);
        if (p.waiters.contains(unique_id)) {
            platform::log(LogLevel::err, kPendingTableTarget, "UX000: Unexpected duplicate request found for unique_id {}", unique_id);
            return std::unexpected(DispatcherInternalError(DispatcherInternalError::Kind::RegisterRequest));
        }
        if (p.spare.empty()) {
            p.waiters.emplace(unique_id, std::move(waiter));
        } else {
            Map::node_type node = std::move(p.spare.back());
            p.spare.pop_back();
            node.key() = unique_id;
            node.mapped() = std::move(waiter);
            p.waiters.insert(std::move(node));
        }
    }
    if (!is_open_.load()) {
        auto withdrawn = remove(unique_id);  // its channel closes as it goes
        return std::unexpected(DispatcherInternalError::disconnected("Send Failed. Dispatcher is now disconnected."));
    }
    return {};
}

std::optional<Waiter> PendingRequestTable::remove(std::uint64_t unique_id) {
    Part& p = part_of(unique_id);
    std::lock_guard lock(p.mutex);
    auto it = p.waiters.find(unique_id);
    if (it == p.waiters.end()) return std::nullopt;
    Map::node_type node = p.waiters.extract(it);
    std::optional<Waiter> out(std::move(node.mapped()));
    if (p.spare.size() < kSpareNodes) p.spare.push_back(std::move(node));
    return out;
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
            for (auto& [id, waiter] : p.waiters) taken.push_back(std::move(waiter));
            p.waiters.clear();
        }
        for (Waiter& w : taken) {
            // A waiter that no longer listens is ignored.
            (void)std::move(w).send(Outcome(std::unexpected(error)));
        }
    }
}

std::size_t PendingRequestTable::size() const {
    std::size_t n = 0;
    for (const Part& p : parts_) {
        std::lock_guard lock(p.mutex);
        n += p.waiters.size();
    }
    return n;
}

}  // namespace velmora::dispatcher
