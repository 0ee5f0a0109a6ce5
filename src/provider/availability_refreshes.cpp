/*
 * Keeps one running refresh per handle, with each lookup, insertion and removal done under the
 * mutex of the handle's shard. A removal leaves its emptied map node as the spare, which the
 * shard's next insertion reuses.
 */
#include "provider/availability_refreshes.hpp"

namespace velmora::provider {

std::shared_ptr<AvailabilityRefresh> AvailabilityRefreshes::join_or_start(std::uint64_t handle, const Start& start) {
    Shard& shard = shard_of(handle);
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(handle);
    if (it != shard.entries.end() && it->second) return it->second;
    // Runs with the shard locked, so start must not call back into this table: the mutex is not
    // recursive.
    auto started = start();
    if (!started) return started;
    if (it == shard.entries.end()) {
        if (shard.spare) {
            // A node's key may be changed only while it is outside the map.
            shard.spare.key() = handle;
            it = shard.entries.insert(std::move(shard.spare)).position;
        } else {
            it = shard.entries.try_emplace(handle).first;
        }
    }
    it->second = std::move(started);
    return it->second;
}

bool AvailabilityRefreshes::remove_if_same(std::uint64_t handle, const AvailabilityRefresh* refresh) {
    Shard& shard = shard_of(handle);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.entries.find(handle);
    if (it == shard.entries.end() || it->second.get() != refresh) return false;
    auto node = shard.entries.extract(it);
    node.mapped().reset();
    shard.spare = std::move(node);
    return true;
}

// Shards are locked one after another, so under concurrent changes the sum may match no single
// moment.
std::size_t AvailabilityRefreshes::size() const {
    std::size_t n = 0;
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        n += shard.entries.size();
    }
    return n;
}

}  // namespace velmora::provider
