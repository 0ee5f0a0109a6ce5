#pragma once
// The availability refreshes running per persistent key handle, so that concurrent
// operations on one handle, from any session and any key object, join one round of
// questions to the HSMs instead of each asking every HSM.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "async/broadcast_once.hpp"

namespace velmora::provider {

// What one refresh learnt: the nodes recorded as holding the key once it had asked, and
// the nodes that answered that they do not hold it.
struct NodeVerdicts {
    std::vector<std::uint32_t> holders;
    std::vector<std::uint32_t> lacking;
};

struct AvailabilityRefresh {
    async::BroadcastOnce<NodeVerdicts> outcome;
};

class AvailabilityRefreshes {  // 8 shards, a std::mutex each, never held across an await
public:
    using Start = std::function<std::shared_ptr<AvailabilityRefresh>()>;

    // The running refresh of `handle`, or the one `start` makes (called under the shard
    // lock, so two first callers cannot both start one). A `start` that returns null has
    // settled without a refresh: nothing is stored, and null is returned.
    [[nodiscard]] std::shared_ptr<AvailabilityRefresh> join_or_start(std::uint64_t handle, const Start& start);
    // Removes the stored entry only when it is `refresh`; true when it did. A refresh that
    // ends late must not drop a newer one stored under the same handle.
    bool remove_if_same(std::uint64_t handle, const AvailabilityRefresh* refresh);
    [[nodiscard]] std::size_t size() const;

private:
    static constexpr std::size_t kShards = 8;
    using Entries = std::unordered_map<std::uint64_t, std::shared_ptr<AvailabilityRefresh>>;
    struct Shard {
        mutable std::mutex mutex;
        Entries entries;  // guarded by mutex
        // The node of the entry removed last, emptied, for the next entry: a refresh per
        // operation then costs the map no block of its own. Guarded by mutex.
        Entries::node_type spare;
    };
    [[nodiscard]] Shard& shard_of(std::uint64_t handle) noexcept { return shards_[handle % kShards]; }

    std::array<Shard, kShards> shards_;
};

}  // namespace velmora::provider
