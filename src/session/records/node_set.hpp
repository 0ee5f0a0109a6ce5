#pragma once
// The nodes known to hold a persistent key: a set of HSM node identifiers split into
// shards, each behind its own reader-writer lock, so that the connection choice, the
// availability check and the repair may read and add from several tasks at once.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmora::session {

class NodeSet {  // sharded; no lock needed by callers
public:
    NodeSet() = default;
    NodeSet(const NodeSet&) = delete;
    NodeSet& operator=(const NodeSet&) = delete;

    void insert(std::uint32_t node);
    // True when the node was there. A node that answered that it lacks the key goes.
    bool erase(std::uint32_t node);
    [[nodiscard]] bool contains(std::uint32_t node) const;
    [[nodiscard]] std::vector<std::uint32_t> snapshot() const;  // ascending
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool empty() const { return size() == 0; }
    // A map form with empty values, ascending: {5: (), 9: ()}.
    [[nodiscard]] std::string debug() const;

private:
    static constexpr std::size_t kShards = 8;
    static constexpr std::size_t kSlots = 2;
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_set<std::uint32_t> nodes;  // guarded by mutex
        // The nodes' count, changed under the mutex: a snapshot passes an empty shard
        // without taking its lock (a cluster's few nodes leave most shards empty).
        std::atomic<std::size_t> held{0};
        // The shard's first nodes again, node + 1 each (0: free), for contains() to read
        // without the lock: every operation on a key asks for each of a cluster's few nodes
        // several times. A node keeps its slot until erased. Changed under the mutex.
        std::array<std::atomic<std::uint64_t>, kSlots> slots{};
        // Nodes held without a slot, found only under the lock. Changed under the mutex.
        std::atomic<std::size_t> spilled{0};
    };
    [[nodiscard]] static std::size_t shard_of(std::uint32_t node) noexcept { return node % kShards; }

    std::array<Shard, kShards> shards_;
    // Nodes across the shards, changed under a shard's lock: the set's size, read without a
    // lock, and the snapshot's, so that it takes one block however many shards it gathers from.
    std::atomic<std::size_t> count_{0};
};

}  // namespace velmora::session
