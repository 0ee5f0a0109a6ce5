/*
 * Logs what a client tells the server about its key cache, so that a test can read it back as
 * copies. Tombstones and additions take the same path: a size check, read_record outside the lock,
 * then an append under the State mutex. The installed handlers and the KeyCacheHandlers object
 * share one State through a shared_ptr, so the handlers stay usable after that object is gone. A
 * short record is refused before anything is logged and leaves the queued statuses untouched.
 */
#include "sim/handlers_key_cache.hpp"

#include <mutex>

#include "sim/handler_wire.hpp"

namespace velmora::sim {

namespace {

constexpr std::uint8_t kKeyCacheTombstoneType = 7;
constexpr std::uint16_t kKeyCacheTombstoneOpcode = 0x2D;
constexpr std::uint8_t kKeyCacheAdditionType = 4;
constexpr std::uint16_t kKeyCacheAdditionOpcodes[] = {0x17, 0xE2, 0x45, 0x15, 0x2D};
constexpr std::uint8_t kKeyOpDoneType = 19;
constexpr std::uint16_t kKeyOpDoneOpcode = 0;
// The 16 bytes before the slots and 32 slots of 4 bytes make 144; read_record leaves the last 8
// bytes unread.
constexpr std::size_t kRecordSize = 152;
constexpr std::size_t kSlotsOffset = 16;
constexpr std::size_t kSlots = 32;

// Needs four bytes from off on, which the kRecordSize checks in State ensure. Bytes 02 01 00 00
// give 0x0102.
std::uint32_t le32_at(std::span<const std::uint8_t> b, std::size_t off) {
    return static_cast<std::uint32_t>(b[off]) | (static_cast<std::uint32_t>(b[off + 1]) << 8) |
           (static_cast<std::uint32_t>(b[off + 2]) << 16) | (static_cast<std::uint32_t>(b[off + 3]) << 24);
}

}  // namespace

KeyCacheTombstone read_record(std::span<const std::uint8_t> record) {
    KeyCacheTombstone t;
    t.handle = static_cast<std::uint64_t>(le32_at(record, 0)) | (static_cast<std::uint64_t>(le32_at(record, 4)) << 32);
    for (std::size_t i = 0; i < kSlots; ++i) {
        // The signed cast turns FF FF FF FF into -1, an unused slot, while 0 stays a valid node
        // id. Slots 1, -1, 2 give {1, 2}.
        const auto slot = static_cast<std::int32_t>(le32_at(record, kSlotsOffset + 4 * i));
        if (slot >= 0) t.node_ids.push_back(static_cast<std::uint32_t>(slot));
    }
    return t;
}

struct KeyCacheHandlers::State {
    mutable std::mutex mutex;
    std::vector<KeyCacheTombstone> tombstones;  // guarded by mutex
    std::vector<KeyCacheAddition> additions;    // guarded by mutex
    std::deque<std::uint32_t> addition_statuses;  // guarded by mutex
    std::size_t op_done = 0;                    // guarded by mutex

    SimReply tombstone(const SimRequest& r) {
        const auto record = r.payload();
        if (record.size() < kRecordSize) return SimReply::with_status(handler_wire::kInvalidInput);
        auto t = read_record(record);
        std::lock_guard lock(mutex);
        tombstones.push_back(std::move(t));
        return SimReply::ok();
    }
    SimReply addition(const SimRequest& r) {
        const auto record = r.payload();
        if (record.size() < kRecordSize) return SimReply::with_status(handler_wire::kInvalidInput);
        auto t = read_record(record);
        std::lock_guard lock(mutex);
        // Logged before the status is chosen, so an addition answered with a queued status still
        // shows up in key_cache_additions.
        additions.push_back({r.header.opcode, t.handle, std::move(t.node_ids)});
        if (addition_statuses.empty()) return SimReply::ok();
        const std::uint32_t status = addition_statuses.front();
        addition_statuses.pop_front();
        return SimReply::with_status(status);
    }
    std::optional<SimReply> op_done_notice() {
        std::lock_guard lock(mutex);
        ++op_done;
        return std::nullopt;
    }
};

KeyCacheHandlers::KeyCacheHandlers() : state_(std::make_shared<State>()) {}
KeyCacheHandlers::~KeyCacheHandlers() = default;

void KeyCacheHandlers::install(HsmSimulator& hsm) {
    hsm.on(kKeyCacheTombstoneType, kKeyCacheTombstoneOpcode,
           [state = state_](const SimRequest& r) -> std::optional<SimReply> { return state->tombstone(r); });
    // Opcode 0x2D is registered for tombstones too; the message type, 4 here and 7 there, keeps
    // the two apart.
    for (std::uint16_t opcode : kKeyCacheAdditionOpcodes) {
        hsm.on(kKeyCacheAdditionType, opcode,
               [state = state_](const SimRequest& r) -> std::optional<SimReply> { return state->addition(r); });
    }
    hsm.on(kKeyOpDoneType, kKeyOpDoneOpcode,
           [state = state_](const SimRequest&) -> std::optional<SimReply> { return state->op_done_notice(); });
}

std::size_t KeyCacheHandlers::op_done_notices() const {
    std::lock_guard lock(state_->mutex);
    return state_->op_done;
}

void KeyCacheHandlers::answer_next_additions(std::vector<std::uint32_t> statuses) {
    std::lock_guard lock(state_->mutex);
    // Appends, so a second call queues behind the statuses still waiting.
    state_->addition_statuses.insert(state_->addition_statuses.end(), statuses.begin(), statuses.end());
}

std::vector<KeyCacheTombstone> KeyCacheHandlers::key_cache_tombstones() const {
    std::lock_guard lock(state_->mutex);
    return state_->tombstones;
}

std::vector<KeyCacheAddition> KeyCacheHandlers::key_cache_additions() const {
    std::lock_guard lock(state_->mutex);
    return state_->additions;
}

}  // namespace velmora::sim
