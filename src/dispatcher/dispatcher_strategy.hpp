#pragma once
// The dispatcher's strategy: unique request identifiers, the tracker of the message
// types whose answer is matched by type, the matching of received packets to waiting
// requests and the hand-over of unmatched ones to the out-of-band handler.
// Pure data structure; no I/O.

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "async/channel.hpp"
#include "dispatcher/dispatcher_error.hpp"
#include "marshaling/packet.hpp"

namespace velmora::dispatcher {

using marshaling::Bytes;
using marshaling::HsmRequest;
using marshaling::HsmResponse;

// Sending half of the channel to the owning HSM connection's out-of-band handler.
using OutOfBandSink = async::Sender<HsmResponse>;

// The answer type a tracked request type waits for; nothing for untracked types.
// 3 -> 3 (keep-alive), 67 -> 68 and 69 -> 71 (E2E handshake), 75 -> 74 (E2E initialisation).
[[nodiscard]] std::optional<std::uint32_t> tracked_response_type(std::uint8_t request_msg_type) noexcept;

struct DispatchedPacket {
    Bytes packet;
    std::uint64_t unique_id = 0;
};

// What a received packet answers.
struct RoutedResponse {
    HsmResponse response;
    std::optional<std::uint64_t> matched_id;  // nothing: an out-of-band message
};

class DispatcherStrategy {
public:
    explicit DispatcherStrategy(OutOfBandSink out_of_band_sink) : out_of_band_sink_(std::move(out_of_band_sink)) {}

    // Checks the request, gives it the next unique id (written into inconnid), records
    // a tracked type and lays the request out as one packet. A second request of a
    // tracked type while one is outstanding is refused with RequestInProgress (the id
    // it took stays used). The request is laid out where it lies (the packet is a copy
    // either way), and the caller's request wipes its payload when it goes.
    [[nodiscard]] std::expected<DispatchedPacket, DispatcherStrategyError> dispatch_packet(HsmRequest&& request);

    // Splits a received packet and names the request it answers: by message type when
    // a tracked request waits for that type, else by a non-zero inconnid.
    [[nodiscard]] std::expected<RoutedResponse, DispatcherStrategyError> route_response_to_waiter(
        std::span<const std::uint8_t> packet);

    // Queues an unmatched response for the out-of-band handler; Disconnected when it is gone.
    [[nodiscard]] std::expected<void, DispatcherStrategyError> forward_out_of_band(HsmResponse response);

    // Frees the message type a failed request held in the tracker, if any.
    void mark_request_done(std::uint64_t unique_id);
    // The same without log records, for a request that got its answer; true when the
    // request still held a type (its answer came by identifier, not by type).
    bool forget_request(std::uint64_t unique_id);

    // The value the next request gets (diagnostics and tests).
    [[nodiscard]] std::uint64_t next_unique_id() const noexcept { return unique_id_counter_.load(); }
    [[nodiscard]] bool is_tracked(std::uint32_t response_type) const;

private:
    OutOfBandSink out_of_band_sink_;
    std::atomic<std::uint64_t> unique_id_counter_{1};
    // One-to-one between expected response type and unique id. Held for one map
    // operation at a time, never across a suspension.
    mutable std::mutex tracker_mutex_;
    std::unordered_map<std::uint32_t, std::uint64_t> id_by_type_;
    std::unordered_map<std::uint64_t, std::uint32_t> type_by_id_;
    // How many pairs the tracker holds, changed under its lock. Almost every request is
    // untracked, so its answer and its end skip the lock when it is 0: a pair is always
    // added before its request is queued, by the request's own task.
    std::atomic<std::size_t> tracked_count_{0};
};

}  // namespace velmora::dispatcher
