#include "dispatcher/packet_reader.hpp"

#include <algorithm>

#include "dispatcher/log_targets.hpp"
#include "marshaling/packet.hpp"
#include "platform/log.hpp"
#include "platform/memory_lock.hpp"

namespace velmora::dispatcher {

namespace {
using detail::kReaderTarget;
using detail::kUtilsTarget;
using platform::LogLevel;
}  // namespace

namespace detail {

void WipedBytes::reserve(std::size_t n) {
    if (n <= bytes_.capacity()) return;
    std::vector<std::uint8_t> larger;
    larger.reserve(n);
    larger.assign(bytes_.begin(), bytes_.end());
    wipe();
    bytes_ = std::move(larger);
}

void WipedBytes::append(std::span<const std::uint8_t> data) {
    reserve(bytes_.size() + data.size());
    bytes_.insert(bytes_.end(), data.begin(), data.end());
}

void WipedBytes::wipe() noexcept {
    if (bytes_.capacity() > 0) platform::secure_wipe(bytes_.data(), bytes_.capacity());
}

}  // namespace detail

std::expected<PacketReader::Progress, DispatcherInternalError> PacketReader::consume(std::span<const std::uint8_t>& input) {
    if (complete_) start_next();
    // One look at the level for the packet's trace lines, as its first bytes come, rather
    // than one per line or per read.
    if (packet_.empty()) trace_ = platform::log_enabled(LogLevel::trace);
    const bool trace = trace_;
    if (!header_done_) {
        const std::size_t want = marshaling::kHeaderSize - packet_.size();
        const std::size_t n = std::min(want, input.size());
        packet_.append(input.first(n));
        input = input.subspan(n);
        if (packet_.size() < marshaling::kHeaderSize) return Progress::NeedMore;

        if (trace) platform::log(LogLevel::trace, kReaderTarget, "Received header with length {}", marshaling::kHeaderSize);
        auto length = marshaling::payload_length_from_header(packet_.view(), trace);
        if (!length) {
            platform::log(LogLevel::err, kReaderTarget, "Payload length retrieval failed. Error: {}",
                          DispatcherStrategyError(DispatcherStrategyError::Kind::SliceToStructFailed).display());
            return std::unexpected(DispatcherInternalError::disconnected("Invalid request packet received from the HSM."));
        }
        payload_length_ = *length;
        header_done_ = true;
        if (trace) platform::log(LogLevel::trace, kReaderTarget, "Payload length is {} bytes", payload_length_);
        if (payload_length_ == 0) {
            if (trace) platform::log(LogLevel::trace, kUtilsTarget, "Read length is 0. Returning empty vector.");
            complete_ = true;
            if (trace) platform::log(LogLevel::trace, kReaderTarget, "Received payload with length {}", 0);
            return Progress::PacketComplete;
        }
        packet_.reserve(marshaling::kHeaderSize + payload_length_);
        return Progress::HeaderComplete;
    }
    const std::size_t want = marshaling::kHeaderSize + payload_length_ - packet_.size();
    const std::size_t n = std::min(want, input.size());
    packet_.append(input.first(n));
    input = input.subspan(n);
    if (n < want) return Progress::NeedMore;
    complete_ = true;
    if (trace) platform::log(LogLevel::trace, kReaderTarget, "Received payload with length {}", payload_length_);
    return Progress::PacketComplete;
}

void PacketReader::start_next() noexcept {
    packet_.clear();
    payload_length_ = 0;
    header_done_ = false;
    complete_ = false;
}

SocketVerdict read_failure_verdict(const DispatcherInternalError& error, bool mid_packet) noexcept {
    return (mid_packet || dispatcher_error_is_disconnect(error)) ? SocketVerdict::Close : SocketVerdict::Continue;
}

SocketVerdict write_failure_verdict(const DispatcherInternalError& error, std::size_t bytes_written) noexcept {
    return (bytes_written > 0 || dispatcher_error_is_disconnect(error)) ? SocketVerdict::Close : SocketVerdict::Continue;
}

}  // namespace velmora::dispatcher
