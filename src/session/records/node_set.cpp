#include "session/records/node_set.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace velmora::session {

void NodeSet::insert(std::uint32_t node) {
    Shard& shard = shards_[shard_of(node)];
    std::unique_lock lock(shard.mutex);
    if (!shard.nodes.insert(node).second) return;
    shard.held.fetch_add(1, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
}

bool NodeSet::erase(std::uint32_t node) {
    Shard& shard = shards_[shard_of(node)];
    std::unique_lock lock(shard.mutex);
    if (shard.nodes.erase(node) == 0) return false;
    shard.held.fetch_sub(1, std::memory_order_relaxed);
    count_.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

bool NodeSet::contains(std::uint32_t node) const {
    const Shard& shard = shards_[shard_of(node)];
    std::shared_lock lock(shard.mutex);
    return shard.nodes.contains(node);
}

std::vector<std::uint32_t> NodeSet::snapshot() const {
    std::vector<std::uint32_t> out;
    // A node added meanwhile may still cost a second block; none is ever missed.
    out.reserve(count_.load(std::memory_order_relaxed));
    for (const Shard& shard : shards_) {
        if (shard.held.load(std::memory_order_relaxed) == 0) continue;
        std::shared_lock lock(shard.mutex);
        out.insert(out.end(), shard.nodes.begin(), shard.nodes.end());
    }
    std::ranges::sort(out);
    return out;
}

std::size_t NodeSet::size() const { return count_.load(std::memory_order_relaxed); }

std::string NodeSet::debug() const {
    std::string out = "{";
    bool first = true;
    for (std::uint32_t node : snapshot()) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{}: ()", node);
    }
    return out + "}";
}

}  // namespace velmora::session
