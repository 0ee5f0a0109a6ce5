#pragma once
// Requests and responses as they pass between the codec, the end-to-end layer and the
// dispatcher, and the packet operations the dispatcher runs on every exchange.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "marshaling/marshaling_error.hpp"
#include "marshaling/message_header.hpp"
#include "marshaling/return_codes.hpp"
#include "platform/memory_lock.hpp"

namespace velmora::marshaling {

using Bytes = std::vector<std::uint8_t>;

// Largest number of bytes that may follow the header (in_len is 16 bits).
inline constexpr std::size_t kMaxInLen = 0xFFFF;
inline constexpr std::size_t kExtendedHeaderSize = 20;

namespace detail {
// The error of a total that does not fit.
[[nodiscard]] PayloadLengthError payload_length_error(std::size_t ext_len, std::size_t payload_len);
}  // namespace detail

// Total of extended header and payload, or PayloadLengthCalculation / PayloadLengthConversion.
// Inline: every request and every end-to-end packet is measured, and almost all fit.
[[nodiscard]] inline std::expected<std::uint16_t, PayloadLengthError> total_payload_length(std::size_t ext_len,
                                                                                           std::size_t payload_len) {
    if (payload_len <= kMaxInLen && ext_len <= kMaxInLen - payload_len) {
        return static_cast<std::uint16_t>(ext_len + payload_len);
    }
    return std::unexpected(detail::payload_length_error(ext_len, payload_len));
}

struct InnerCommand;

// What the sending side needs of any request, whatever holds its payload.
class RequestPacket {
public:
    virtual ~RequestPacket() = default;
    [[nodiscard]] virtual const MessageHeader& header() const noexcept = 0;
    [[nodiscard]] virtual MessageHeader& header_mut() noexcept = 0;
    [[nodiscard]] virtual std::span<const std::uint8_t> extended_header() const noexcept = 0;
    [[nodiscard]] virtual std::span<const std::uint8_t> payload() const noexcept = 0;
    [[nodiscard]] std::uint32_t session_handle() const noexcept { return header().session_handle; }
    void set_session_handle(std::uint32_t h) noexcept { header_mut().session_handle = h; }
    // Stores extended header + payload length in in_len; on error the header is unchanged.
    [[nodiscard]] std::expected<void, PayloadLengthError> update_in_len();
    // The same total without storing it.
    [[nodiscard]] std::expected<std::uint16_t, PayloadLengthError> compute_in_len() const;

protected:
    RequestPacket() = default;
    RequestPacket(const RequestPacket&) = default;
    RequestPacket(RequestPacket&&) noexcept = default;
    RequestPacket& operator=(const RequestPacket&) = default;
    RequestPacket& operator=(RequestPacket&&) noexcept = default;
};

// Another name callers of the header accessors know it by.
using HsmRequestInterface = RequestPacket;

// A command ready to send: header, optional extended header, payload.
class HsmRequest final : public RequestPacket {
public:
    HsmRequest() = default;
    // Unchecked assembly; use new_hsm_request to get in_len set and checked.
    HsmRequest(const MessageHeader& h, Bytes ext, Bytes payload)
        : header_(h), extended_header_slice_(std::move(ext)), payload_(std::move(payload)) {}
    // A payload may carry a key template with secret values: every payload this request
    // gives up is wiped first.
    HsmRequest(const HsmRequest&) = default;
    HsmRequest(HsmRequest&&) noexcept = default;
    HsmRequest& operator=(const HsmRequest& o) {
        if (this != &o) *this = HsmRequest(o);
        return *this;
    }
    HsmRequest& operator=(HsmRequest&& o) noexcept {
        if (this != &o) {
            wipe_payload();
            header_ = o.header_;
            extended_header_slice_ = std::move(o.extended_header_slice_);
            payload_ = std::move(o.payload_);
        }
        return *this;
    }
    ~HsmRequest() override { wipe_payload(); }

    [[nodiscard]] const MessageHeader& header() const noexcept override { return header_; }
    [[nodiscard]] MessageHeader& header_mut() noexcept override { return header_; }
    [[nodiscard]] std::span<const std::uint8_t> extended_header() const noexcept override {
        return extended_header_slice_;
    }
    [[nodiscard]] std::span<const std::uint8_t> payload() const noexcept override { return payload_; }

    // Direct access for builders; call update_in_len after changing it. The payload has
    // no such access: bytes moved out of the request would escape its wipe.
    [[nodiscard]] Bytes& extended_header_mut() noexcept { return extended_header_slice_; }

    // Lays the packet out in the payload's own buffer when it has the room.
    friend Bytes create_packet(HsmRequest&& req);
    // The payload's buffer itself, for a layer that overwrites it where it lies (seals it
    // as a record) and wipes whatever of it that leaves; the request is left with none.
    friend Bytes take_payload(HsmRequest&& req) noexcept;
    // Lays the end-to-end inner command out in the payload's own buffer when it fits.
    friend std::expected<InnerCommand, ReturnCode> prepare_packet_data_in_place(HsmRequest&& request,
                                                                                MessageHeader& header,
                                                                                std::uint32_t session_value);

    friend bool operator==(const HsmRequest& a, const HsmRequest& b) {
        return a.header_ == b.header_ && a.extended_header_slice_ == b.extended_header_slice_ &&
               a.payload_ == b.payload_;
    }

private:
    // Requests are moved on through every layer: a moved-from one has nothing to wipe and
    // makes no call.
    void wipe_payload() noexcept {
        if (!payload_.empty()) platform::secure_wipe(payload_.data(), payload_.size());
    }

    MessageHeader header_{};
    Bytes extended_header_slice_;
    Bytes payload_;
};

// An HSM answer: a copy of the received header and every byte after it.
struct HsmResponse {
    MessageHeader header{};
    Bytes payload;
    friend bool operator==(const HsmResponse&, const HsmResponse&) = default;
};

// "HsmResponse { header: brel_msg_fixed { .. }, payload: [1, 2] }"
[[nodiscard]] std::string to_debug_string(const HsmResponse& r);

[[nodiscard]] Bytes take_payload(HsmRequest&& req) noexcept;

// Builds a request with in_len set. A total of 65,536 or more is refused with
// Internal(PayloadLengthConversion(total)).
[[nodiscard]] std::expected<HsmRequest, MarshalingError> new_hsm_request(const MessageHeader& h, Bytes ext,
                                                                         Bytes payload);

// Puts the 20-byte extended header carrying `value` in front of the payload (replacing
// any earlier one), sets srv_flag 0x10 and recomputes in_len.
[[nodiscard]] std::expected<void, MarshalingError> attach_extended_header(HsmRequest& req, std::uint64_t value);

// ---- Packet operations for the dispatcher, in the order of one exchange ----

// Refuses a request whose in_len does not match what follows the header
// (InvalidRequestPayloadLen with the text to log).
[[nodiscard]] std::expected<void, MarshalingError> verify_request(const RequestPacket& req);
// Header bytes, extended header, payload.
[[nodiscard]] Bytes create_packet(const RequestPacket& req);
// The same; a payload whose buffer has room behind it for the header and the extended
// header becomes the packet itself (the request is left with none), else it is copied.
[[nodiscard]] Bytes create_packet(HsmRequest&& req);
// Number of payload bytes to read after the header, or SliceToStructFailed.
[[nodiscard]] std::expected<std::uint16_t, MarshalingError> payload_length_from_header(
    std::span<const std::uint8_t> bytes);
// The same, where the level was looked at already (`trace`: trace records are written).
[[nodiscard]] std::expected<std::uint16_t, MarshalingError> payload_length_from_header(
    std::span<const std::uint8_t> bytes, bool trace);
// Splits a whole received packet. The payload must be in_len bytes, or out_len bytes
// when that is more; anything else (or a short header) gives SliceToStructFailed.
[[nodiscard]] std::expected<HsmResponse, MarshalingError> process_response(std::span<const std::uint8_t> packet);
[[nodiscard]] std::expected<HsmResponse, MarshalingError> process_response(std::span<const std::uint8_t> packet, bool trace);

// ---- Length-prefixed inner payload of a response ----

// Big-endian u16 in the first two bytes, or PayloadLengthInvalid(len, 2).
[[nodiscard]] std::expected<std::uint16_t, InnerPayloadLengthError> inner_payload_length(
    std::span<const std::uint8_t> bytes);
// The n bytes after the prefix (trailing bytes dropped), or PayloadLengthInvalid(rest, n).
[[nodiscard]] std::expected<Bytes, InnerPayloadLengthError> take_inner_payload(Bytes payload);

}  // namespace velmora::marshaling
