#include "connection/mitigation_tracker.hpp"

namespace velmora::connection {

void MitigationSignal::deliver(Outcome outcome) {
    {
        std::lock_guard lock(mutex_);
        if (outcome_) return;
        outcome_.emplace(std::move(outcome));
    }
    arrived_.notify_one();
}

boost::asio::awaitable<MitigationSignal::Outcome> MitigationSignal::wait() {
    for (;;) {
        if (auto outcome = delivered()) co_return std::move(*outcome);
        // A delivery between the look and this wait leaves its permit behind.
        co_await arrived_.notified();
    }
}

std::optional<MitigationSignal::Outcome> MitigationSignal::delivered() const {
    std::lock_guard lock(mutex_);
    return outcome_;
}

MitigationRegistration PersistentKeyMitigationTracker::insert_signal(std::uint64_t key_handle, std::uint32_t node_id,
                                                                     std::shared_ptr<MitigationSignal> signal) {
    // The key's shard stays locked while the node entry is made, so a concurrent
    // remove_key cannot orphan the new entry.
    return keys_.with_shard(key_handle, [&](auto& keys) {
        auto& nodes = keys[key_handle];
        if (!nodes) nodes = std::make_shared<MitigationNodeMap>();
        return nodes->nodes_.with_shard(node_id, [&](auto& by_node) {
            auto [it, inserted] = by_node.try_emplace(node_id, std::move(signal));
            return MitigationRegistration{it->second, inserted};
        });
    });
}

std::shared_ptr<MitigationSignal> PersistentKeyMitigationTracker::remove_signal(std::uint64_t key_handle,
                                                                               std::uint32_t node_id) {
    return keys_.with_shard(key_handle, [&](auto& keys) -> std::shared_ptr<MitigationSignal> {
        const auto it = keys.find(key_handle);
        if (it == keys.end()) return nullptr;
        return it->second->nodes_.with_shard(node_id, [&](auto& by_node) -> std::shared_ptr<MitigationSignal> {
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
