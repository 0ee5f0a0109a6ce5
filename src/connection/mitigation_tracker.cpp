#include "connection/mitigation_tracker.hpp"

namespace velmora::connection {

MitigationRegistration PersistentKeyMitigationTracker::insert_notifier(std::uint64_t key_handle, std::uint32_t node_id,
                                                                       std::shared_ptr<async::Notifier> notifier) {
    // The key's shard stays locked while the node entry is made, so a concurrent
    // remove_key cannot orphan the new entry.
    return keys_.with_shard(key_handle, [&](auto& keys) {
        auto& nodes = keys[key_handle];
        if (!nodes) nodes = std::make_shared<MitigationNodeMap>();
        return nodes->nodes_.with_shard(node_id, [&](auto& by_node) {
            auto [it, inserted] = by_node.try_emplace(node_id, std::move(notifier));
            return MitigationRegistration{it->second, inserted};
        });
    });
}

std::shared_ptr<async::Notifier> PersistentKeyMitigationTracker::remove_notifier(std::uint64_t key_handle,
                                                                                 std::uint32_t node_id) {
    return keys_.with_shard(key_handle, [&](auto& keys) -> std::shared_ptr<async::Notifier> {
        const auto it = keys.find(key_handle);
        if (it == keys.end()) return nullptr;
        return it->second->nodes_.with_shard(node_id, [&](auto& by_node) -> std::shared_ptr<async::Notifier> {
            const auto node = by_node.find(node_id);
            if (node == by_node.end()) return nullptr;
            auto removed = std::move(node->second);
            by_node.erase(node);
            return removed;
        });
    });
}

bool PersistentKeyMitigationTracker::remove_key(std::uint64_t key_handle) {
    return keys_.with_shard(key_handle, [&](auto& keys) { return keys.erase(key_handle) > 0; });
}

}  // namespace velmora::connection
