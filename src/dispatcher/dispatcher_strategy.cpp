/*
 * Numbers outgoing requests and finds out which request a received packet answers. dispatch_packet
 * stamps an id into the header and, for some message types, records a pair of answer type and id;
 * route_response_to_waiter looks for that pair first and then for the id in the packet. Packets
 * that match neither can go to forward_out_of_band, and a request that ends early gives up its
 * pair through mark_request_done or forget_request. Both maps and their count change together
 * under one mutex.
 */
#include "dispatcher/dispatcher_strategy.hpp"

#include "platform/log.hpp"

namespace velmora::dispatcher {

namespace {
constexpr std::string_view kStrategyTarget = "velmora_provider_common::dispatcher::dispatcher_strategy";
using platform::LogLevel;
}  // namespace

// The result is the key of the tracker, so two request types with the same answer type would block
// each other.
std::optional<std::uint32_t> tracked_response_type(std::uint8_t request_msg_type) noexcept {
    switch (request_msg_type) {
        case 3: return 3;
        case 67: return 68;
        case 69: return 71;
        case 75: return 74;
        default: return std::nullopt;
    }
}

std::expected<DispatchedPacket, DispatcherStrategyError> DispatcherStrategy::dispatch_packet(HsmRequest&& request) {
    // Checked before an id is taken, so a request refused here uses up no number and leaves the
    // tracker untouched.
    if (auto verified = marshaling::verify_request(request); !verified) {
        return std::unexpected(
            DispatcherStrategyError(DispatcherStrategyError::Kind::InvalidRequestPayloadLen, verified.error().text()));
    }
    // fetch_add returns the old value: the first request gets 1. Starting there leaves 0 free to
    // mean "no id" when responses are routed.
    const std::uint64_t id = unique_id_counter_.fetch_add(1);
    // One look at the level for this request's two trace lines.
    const bool trace = platform::log_enabled(LogLevel::trace);
    if (trace) platform::log(LogLevel::trace, kStrategyTarget, "Successfully generated unique id: {}", id);
    request.header_mut().inconnid = id;

    if (const auto expected_type = tracked_response_type(request.header().msg_type)) {
        // One lock covers both the check and the insert. Otherwise two requests of type 67 could
        // both find 68 free.
        std::lock_guard lock(tracker_mutex_);
        if (id_by_type_.contains(*expected_type)) {
            if (platform::log_enabled(LogLevel::trace)) {
                platform::log(LogLevel::trace, kStrategyTarget, "Header of failed request: {}",
                              marshaling::to_debug_string(request.header()));
            }
            platform::log(LogLevel::err, kStrategyTarget, "Failed to send request. Message type: {}", *expected_type);
            return std::unexpected(DispatcherStrategyError::request_in_progress(*expected_type));
        }
        id_by_type_.emplace(*expected_type, id);
        type_by_id_.emplace(id, *expected_type);
        // Stored before the packet is returned, so its answer cannot arrive while the count still
        // hides the pair.
        tracked_count_.store(id_by_type_.size(), std::memory_order_release);
    }

    DispatchedPacket out{marshaling::create_packet(std::move(request)), id};
    if (trace) platform::log(LogLevel::trace, kStrategyTarget, "Successfully created packet with unique id.");
    return out;
}

std::expected<RoutedResponse, DispatcherStrategyError> DispatcherStrategy::route_response_to_waiter(
    std::span<const std::uint8_t> packet) {
    // One look at the level for the packet's trace lines.
    const bool trace = platform::log_enabled(LogLevel::trace);
    auto response = marshaling::process_response(packet, trace);
    // Returns before the tracker is touched, so an unreadable packet releases no waiting request.
    if (!response) return std::unexpected(DispatcherStrategyError(DispatcherStrategyError::Kind::SliceToStructFailed));

    const std::uint32_t type = response->header.msg_type;
    std::optional<std::uint64_t> tracked_id;
    if (tracked_count_.load(std::memory_order_acquire) > 0) {
        std::lock_guard lock(tracker_mutex_);
        // A match by type wins over the packet's inconnid. The pair is removed at once, so the
        // next request of that type can be sent.
        if (auto it = id_by_type_.find(type); it != id_by_type_.end()) {
            tracked_id = it->second;
            // Erased first, because the id is read through the iterator that the next line
            // invalidates.
            type_by_id_.erase(it->second);
            id_by_type_.erase(it);
            tracked_count_.store(id_by_type_.size(), std::memory_order_release);
        }
    }
    if (tracked_id) {
        if (trace) {
            platform::log(LogLevel::trace, kStrategyTarget, "Found unique_id in unhandled_response_map. Unique ID: {}",
                          *tracked_id);
        }
        return RoutedResponse{std::move(*response), tracked_id};
    }
    // The id is taken as the packet gives it, without asking whether that request still waits. A
    // tracked pair under this id stays until forget_request removes it.
    const std::uint64_t id = response->header.inconnid;
    if (id != 0) {
        if (trace) {
            platform::log(LogLevel::trace, kStrategyTarget, "Successfully found unique_id for hsm response. Unique ID: {}",
                          id);
        }
        return RoutedResponse{std::move(*response), id};
    }
    if (platform::log_enabled(LogLevel::debug)) {
        platform::log(LogLevel::debug, kStrategyTarget,
                      "UX000: Discarding HSM response because it does not match a pending request. Response header: {}",
                      marshaling::to_debug_string(*response));
    }
    // The response is returned whole, so the caller can still pass it to forward_out_of_band.
    return RoutedResponse{std::move(*response), std::nullopt};
}

std::expected<void, DispatcherStrategyError> DispatcherStrategy::forward_out_of_band(HsmResponse response) {
    if (auto sent = out_of_band_sink_.send(std::move(response)); !sent) {
        platform::log(LogLevel::err, kStrategyTarget, "Failed to send out of band message to HsmConnection. Error: {}",
                      "channel closed");
        return std::unexpected(DispatcherStrategyError(DispatcherStrategyError::Kind::Disconnected));
    }
    return {};
}

// Looks up by id, not by type, so a late call cannot free a newer request: if id 7 is already gone
// and id 9 now holds type 68, a call with 7 changes nothing.
bool DispatcherStrategy::forget_request(std::uint64_t unique_id) {
    if (tracked_count_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(tracker_mutex_);
    auto it = type_by_id_.find(unique_id);
    if (it == type_by_id_.end()) return false;
    id_by_type_.erase(it->second);
    type_by_id_.erase(it);
    tracked_count_.store(id_by_type_.size(), std::memory_order_release);
    return true;
}

void DispatcherStrategy::mark_request_done(std::uint64_t unique_id) {
    platform::log(LogLevel::debug, kStrategyTarget, "Attempting to mark id {} as done", unique_id);
    // Calling this for an untracked or already finished id is harmless and leaves just the debug
    // record.
    if (forget_request(unique_id)) {
        platform::log(LogLevel::trace, kStrategyTarget, "Found unique_id in unhandled_response_map. Unique ID: {} marked as handled",
                      unique_id);
    }
}

// Expects the answer type, so a pending request of type 67 is found under 68.
bool DispatcherStrategy::is_tracked(std::uint32_t response_type) const {
    std::lock_guard lock(tracker_mutex_);
    return id_by_type_.contains(response_type);
}

}  // namespace velmora::dispatcher
