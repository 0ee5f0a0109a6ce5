/*
 * Keeps a set of node ids that can be queried mostly without locking. An id's remainder picks its
 * shard; insert() and erase() change that shard's set under its exclusive lock and mirror the
 * change in the slots, the spill count and the two totals. contains() reads the mirror first and
 * takes the shared lock only when some node has no slot, while snapshot() walks the sets
 * themselves.
 */
#include "session/records/node_set.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace velmora::session {

namespace {
// Widened before adding, so the highest 32-bit id does not wrap to 0, the mark of a free slot.
constexpr std::uint64_t slot_value(std::uint32_t node) noexcept { return std::uint64_t{node} + 1; }
}  // namespace

void NodeSet::insert(std::uint32_t node) {
    Shard& shard = shards_[shard_of(node)];
    std::unique_lock lock(shard.mutex);
    // A repeated insert stops here; going on would give the node a second slot and count it twice.
    if (!shard.nodes.insert(node).second) return;
    const auto free =
        std::ranges::find_if(shard.slots, [](const auto& s) { return s.load(std::memory_order_relaxed) == 0; });
    if (free != shard.slots.end()) {
        free->store(slot_value(node), std::memory_order_release);
    } else {
        shard.spilled.fetch_add(1, std::memory_order_release);
    }
    shard.held.fetch_add(1, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
}

bool NodeSet::erase(std::uint32_t node) {
    Shard& shard = shards_[shard_of(node)];
    std::unique_lock lock(shard.mutex);
    // A node without a slot must be a spilled one. With 5, 13 and 21, all in shard 5, the slots
    // hold 6 and 14 and 21 is spilled; erasing 5 frees a slot, yet 21 stays spilled until it is
    // erased itself.
    if (shard.nodes.erase(node) == 0) return false;
    const auto slot = std::ranges::find_if(
        shard.slots, [node](const auto& s) { return s.load(std::memory_order_relaxed) == slot_value(node); });
    if (slot != shard.slots.end()) {
        slot->store(0, std::memory_order_release);
    } else {
        shard.spilled.fetch_sub(1, std::memory_order_release);
    }
    shard.held.fetch_sub(1, std::memory_order_relaxed);
    count_.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

bool NodeSet::contains(std::uint32_t node) const {
    const Shard& shard = shards_[shard_of(node)];
    for (const auto& slot : shard.slots) {
        if (slot.load(std::memory_order_acquire) == slot_value(node)) return true;
    }
    // A node erased and inserted again while the slots were read may be missed: it was
    // absent in between, as a look under the lock could have found it.
    if (shard.spilled.load(std::memory_order_acquire) == 0) return false;
    std::shared_lock lock(shard.mutex);
    return shard.nodes.contains(node);
}

std::vector<std::uint32_t> NodeSet::snapshot() const {
    std::vector<std::uint32_t> out;
    // A node added meanwhile may still cost a second block; none is ever missed.
    out.reserve(count_.load(std::memory_order_relaxed));
    // Shards are locked one after another, so the result is not one moment's state of the whole
    // set.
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
