#pragma once
// The waiters of the requests in flight on one dispatcher, by unique id, and the flag
// that closes the table for good. Split into independently locked parts; each lock is
// held for one map operation only.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "async/oneshot.hpp"
#include "dispatcher/dispatcher_error.hpp"
#include "marshaling/packet.hpp"

namespace velmora::dispatcher {

// What a waiting request is woken with.
using Outcome = std::expected<marshaling::HsmResponse, DispatcherInternalError>;
using Waiter = async::OneshotSender<Outcome>;
using WaiterReceiver = async::OneshotReceiver<Outcome>;

class PendingRequestTable {
public:
    PendingRequestTable() = default;
    PendingRequestTable(const PendingRequestTable&) = delete;
    PendingRequestTable& operator=(const PendingRequestTable&) = delete;

    // RegisterRequest for an id already present (the earlier waiter keeps its entry);
    // Disconnected("Send Failed. Dispatcher is now disconnected.") once the table is
    // closed. Inserts first and tests the flag afterwards, so no waiter stays behind
    // in a closed table.
    [[nodiscard]] std::expected<void, DispatcherInternalError> register_pending_request(std::uint64_t unique_id,
                                                                                      Waiter waiter);
    // Takes the waiter of an id out; nothing when absent. Atomic: of the reader and a
    // caller that races it, exactly one obtains the waiter.
    [[nodiscard]] std::optional<Waiter> remove(std::uint64_t unique_id);

    // Closes the table and fails every waiter with a copy of `error`.
    void close_all_active_requests(const DispatcherInternalError& error);

    [[nodiscard]] bool is_open() const noexcept { return is_open_.load(); }
    [[nodiscard]] std::size_t size() const;

private:
    static constexpr std::size_t kParts = 16;
    // Nodes of answered entries kept per part for the next registrations: an entry is
    // made on a caller's thread and taken out on the reader's, so a fresh node each time
    // costs a cross-thread allocation.
    static constexpr std::size_t kSpareNodes = 32;
    using Map = std::unordered_map<std::uint64_t, Waiter>;
    struct Part {
        mutable std::mutex mutex;
        Map waiters;
        std::vector<Map::node_type> spare;
    };
    Part& part_of(std::uint64_t id) noexcept { return parts_[id % kParts]; }

    std::array<Part, kParts> parts_;
    std::atomic<bool> is_open_{true};
};

}  // namespace velmora::dispatcher
