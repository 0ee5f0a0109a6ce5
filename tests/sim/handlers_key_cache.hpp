#pragma once
// The simulated server's key cache: the plain (not end-to-end) tombstone message a
// client sends after a persistent key was tombstoned, and the addition it sends after a
// new key was replicated. Each request's 152-byte record (key handle, then 32
// little-endian node slots holding the node id or -1) is recorded and answered with
// status 0, or with the next status queued by answer_next_additions for an addition.
// A key op done notice (type 19) is counted and never answered.
//
//   sim::KeyCacheHandlers cache;
//   cache.install(hsm);
//   cache.key_cache_tombstones();  // [{handle, {1, 2}}]

#include <cstdint>
#include <memory>
#include <deque>
#include <vector>

#include "sim/hsm_simulator.hpp"

namespace velmora::sim {

struct KeyCacheTombstone {
    std::uint64_t handle = 0;
    std::vector<std::uint32_t> node_ids;  // the filled slots, ascending
    friend bool operator==(const KeyCacheTombstone&, const KeyCacheTombstone&) = default;
};

struct KeyCacheAddition {
    std::uint16_t opcode = 0;  // the kind of operation that made the key
    std::uint64_t handle = 0;
    std::vector<std::uint32_t> node_ids;  // the filled slots, ascending
    friend bool operator==(const KeyCacheAddition&, const KeyCacheAddition&) = default;
};

class KeyCacheHandlers {
public:
    KeyCacheHandlers();
    ~KeyCacheHandlers();
    KeyCacheHandlers(const KeyCacheHandlers&) = delete;
    KeyCacheHandlers& operator=(const KeyCacheHandlers&) = delete;

    void install(HsmSimulator& hsm);

    // In arrival order.
    [[nodiscard]] std::vector<KeyCacheTombstone> key_cache_tombstones() const;
    [[nodiscard]] std::vector<KeyCacheAddition> key_cache_additions() const;
    [[nodiscard]] std::size_t op_done_notices() const;

    // The next additions are answered with these statuses, in order; then status 0 again.
    void answer_next_additions(std::vector<std::uint32_t> statuses);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmora::sim
