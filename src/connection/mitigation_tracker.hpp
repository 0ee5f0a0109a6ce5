#pragma once
// Which persistent-key mitigations wait for an answer: per HSM key handle, per node id,
// the signal through which the out-of-band task hands over that node's outcome.
//
//   auto reg = tracker.insert_signal(key, node, std::make_shared<MitigationSignal>());
//   if (reg.inserted) { send the request; auto outcome = co_await reg.signal->wait() ...;
//                       tracker.remove_signal(key, node); }
//   // out-of-band task:
//   if (auto nodes = tracker.find(key)) if (auto s = nodes->find(node)) s->deliver(outcome);
//
// Both levels are sharded maps; each shard has its own short read-write lock that is
// taken only around synchronous work, never across a suspension. Where both levels are
// locked, the key's shard is taken before the node's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/notifier.hpp"

namespace velmora::connection {

namespace detail {

// A map from K to shared V split over shards by the key's hash.
template <class K, class V, std::size_t Shards = 16>
class ShardedMap {
public:
    using Map = std::unordered_map<K, std::shared_ptr<V>>;

    [[nodiscard]] std::shared_ptr<V> find(const K& key) const {
        const Shard& s = shard(key);
        std::shared_lock lock(s.mutex);
        const auto it = s.map.find(key);
        return it == s.map.end() ? nullptr : it->second;
    }

    // Runs `f(map)` on the shard of `key` under its exclusive lock. `f` must not suspend.
    template <class F>
    decltype(auto) with_shard(const K& key, F&& f) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        return std::forward<F>(f)(s.map);
    }

    [[nodiscard]] std::size_t size() const {
        std::size_t n = 0;
        for (const Shard& s : shards_) {
            std::shared_lock lock(s.mutex);
            n += s.map.size();
        }
        return n;
    }

private:
    struct Shard {
        mutable std::shared_mutex mutex;
        Map map;
    };

    [[nodiscard]] Shard& shard(const K& key) { return shards_[std::hash<K>{}(key) % Shards]; }
    [[nodiscard]] const Shard& shard(const K& key) const { return shards_[std::hash<K>{}(key) % Shards]; }

    std::array<Shard, Shards> shards_;
};

}  // namespace detail

// The outcome of one mitigation on one node, handed from whoever learns it (the
// out-of-band task, or the request task when the request never left) to the task that
// waits for it. The first outcome wins; one delivered before anybody waits is kept, so
// an early answer is not lost. The error text says why the mitigation failed.
class MitigationSignal {
public:
    using Outcome = std::expected<void, std::string>;

    void deliver(Outcome outcome);
    // Completes once an outcome was delivered (at once when one is there).
    [[nodiscard]] boost::asio::awaitable<Outcome> wait();
    // The outcome delivered so far, without waiting.
    [[nodiscard]] std::optional<Outcome> delivered() const;

private:
    mutable std::mutex mutex_;
    std::optional<Outcome> outcome_;  // guarded by mutex_
    async::Notifier arrived_;
};

// The waiting signals of one key, by node id.
class MitigationNodeMap {
public:
    [[nodiscard]] std::shared_ptr<MitigationSignal> find(std::uint32_t node_id) const { return nodes_.find(node_id); }
    [[nodiscard]] std::size_t size() const { return nodes_.size(); }

private:
    friend class PersistentKeyMitigationTracker;
    detail::ShardedMap<std::uint32_t, MitigationSignal> nodes_;
};

struct MitigationRegistration {
    // The signal registered for the pair after the call.
    std::shared_ptr<MitigationSignal> signal;
    // True when it is the one just given, false when another was already waiting.
    bool inserted = false;
};

class PersistentKeyMitigationTracker {
public:
    // The node map of a key, or nullptr when no mitigation of that key was ever started.
    [[nodiscard]] std::shared_ptr<const MitigationNodeMap> find(std::uint64_t key_handle) const {
        return keys_.find(key_handle);
    }

    // Registers `signal` for the pair unless one is registered already; the key's node
    // map is created when missing and stays after its last node entry goes.
    MitigationRegistration insert_signal(std::uint64_t key_handle, std::uint32_t node_id,
                                         std::shared_ptr<MitigationSignal> signal);

    // Removes the pair's entry and returns its signal (nullptr when there was none).
    std::shared_ptr<MitigationSignal> remove_signal(std::uint64_t key_handle, std::uint32_t node_id);

    // Forgets a key and all its node entries (the key no longer exists).
    bool remove_key(std::uint64_t key_handle);

    // Number of keys with a node map.
    [[nodiscard]] std::size_t size() const { return keys_.size(); }

private:
    detail::ShardedMap<std::uint64_t, MitigationNodeMap> keys_;
};

}  // namespace velmora::connection
