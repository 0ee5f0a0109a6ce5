#pragma once
// Cutting the socket's byte stream into packets (56-byte header, then the payload the
// header announces), and the decisions the socket tasks take on an I/O failure.
// No I/O here: the reader task feeds whatever the socket yields.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dispatcher/dispatcher_error.hpp"
#include "marshaling/message_header.hpp"

namespace velmora::dispatcher {

namespace detail {
// The bytes of the packet being read. Wiped before its memory goes back to the heap: it
// holds every answer as it came, secret ones too, when it grows and when the reader goes.
// Appends copy whole runs (a vector with an allocator of its own would copy byte by byte).
class WipedBytes {
public:
    WipedBytes() = default;
    WipedBytes(WipedBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    WipedBytes& operator=(WipedBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { wipe(); }

    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
    [[nodiscard]] std::span<const std::uint8_t> view() const noexcept { return bytes_; }
    void clear() noexcept { bytes_.clear(); }
    void reserve(std::size_t n);
    void append(std::span<const std::uint8_t> data);

private:
    void wipe() noexcept;

    std::vector<std::uint8_t> bytes_;
};
}  // namespace detail

class PacketReader {
public:
    enum class Progress {
        NeedMore,        // the input ran out inside the current packet (or before it)
        HeaderComplete,  // the payload length is known now; the payload time limit starts
        PacketComplete,  // packet() holds one whole packet
    };

    PacketReader() { packet_.reserve(marshaling::kHeaderSize); }

    // Consumes bytes from the front of `input` (advancing it) until the current stage
    // completes or the input runs out; after PacketComplete it starts the next packet. A
    // header whose payload length is 0 completes the packet at once. A failure reading
    // the header's length gives Disconnected ("Invalid request packet received from the HSM.").
    [[nodiscard]] std::expected<Progress, DispatcherInternalError> consume(std::span<const std::uint8_t>& input);

    // The packet after PacketComplete, until the next consume: one buffer serves every
    // packet, so reading a packet allocates nothing once the buffer has grown.
    [[nodiscard]] std::span<const std::uint8_t> packet() const noexcept { return packet_.view(); }

    // Some byte of the current packet has arrived: the stream is no longer at a packet
    // boundary, so a failure now leaves it unusable.
    [[nodiscard]] bool mid_packet() const noexcept { return !packet_.empty() && !complete_; }
    // The header is complete and the payload still pending.
    [[nodiscard]] bool reading_payload() const noexcept { return header_done_ && !complete_; }
    [[nodiscard]] std::size_t payload_length() const noexcept { return payload_length_; }

private:
    void start_next() noexcept;

    detail::WipedBytes packet_;
    std::size_t payload_length_ = 0;
    bool header_done_ = false;
    bool complete_ = false;
    bool trace_ = false;  // trace records are written, as looked at when the packet began
};

// What a socket task does after a failed read or write.
enum class SocketVerdict {
    Continue,  // the stream is still at a packet boundary and the error is transient
    Close,     // the socket is finished: mark unhealthy, raise the notifier, fail the pending requests
};

// A read failure: only one of a transient kind before any byte of a packet may be retried.
[[nodiscard]] SocketVerdict read_failure_verdict(const DispatcherInternalError& error, bool mid_packet) noexcept;
// A write failure: only one of a transient kind before any byte of the packet was written.
[[nodiscard]] SocketVerdict write_failure_verdict(const DispatcherInternalError& error, std::size_t bytes_written) noexcept;

}  // namespace velmora::dispatcher
