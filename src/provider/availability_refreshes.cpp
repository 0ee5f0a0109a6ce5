#include "provider/availability_refreshes.hpp"

namespace velmora::provider {

std::shared_ptr<AvailabilityRefresh> AvailabilityRefreshes::join_or_start(std::uint64_t handle, const Start& start) {
    Shard& shard = shard_of(handle);
    std::lock_guard lock(shard.mutex);
    auto& slot = shard.entries[handle];
    if (!slot) slot = start();
    return slot;
}

bool AvailabilityRefreshes::remove_if_same(std::uint64_t handle, const AvailabilityRefresh* refresh) {
    Shard& shard = shard_of(handle);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.entries.find(handle);
    if (it == shard.entries.end() || it->second.get() != refresh) return false;
    shard.entries.erase(it);
    return true;
}

std::size_t AvailabilityRefreshes::size() const {
    std::size_t n = 0;
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        n += shard.entries.size();
    }
    return n;
}

}  // namespace velmora::provider
