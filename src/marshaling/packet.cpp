#include "marshaling/packet.hpp"

#include <fmt/format.h>

#include <limits>

#include "marshaling/byte_order.hpp"
#include "marshaling/log_targets.hpp"
#include "platform/log.hpp"
#include "utils/format.hpp"

namespace velmora::marshaling {

using K = MarshalingErrorKind;

PayloadLengthError detail::payload_length_error(std::size_t ext_len, std::size_t payload_len) {
    if (ext_len > std::numeric_limits<std::size_t>::max() - payload_len) {
        return MarshalingError::with_values(K::PayloadLengthCalculation, ext_len, payload_len);
    }
    return MarshalingError::with_values(K::PayloadLengthConversion, ext_len + payload_len);
}

std::expected<std::uint16_t, PayloadLengthError> RequestPacket::compute_in_len() const {
    return total_payload_length(extended_header().size(), payload().size());
}

std::expected<void, PayloadLengthError> RequestPacket::update_in_len() {
    auto total = compute_in_len();
    if (!total) return std::unexpected(std::move(total.error()));
    header_mut().in_len = *total;
    platform::log(platform::LogLevel::trace, kLogCommon, "Updated request header with payload length: {}", *total);
    return {};
}

std::string to_debug_string(const HsmResponse& r) {
    return utils::DebugStruct("HsmResponse")
        .field_raw("header", to_debug_string(r.header))
        .field("payload", r.payload)
        .finish();
}

// update_in_len's steps on the request itself: its parts are read without a virtual call
// (every request and every end-to-end packet is made here), and the one object returned is
// built where it is returned. A refused payload still goes with the request, wiped.
std::expected<HsmRequest, MarshalingError> new_hsm_request(const MessageHeader& h, Bytes ext, Bytes payload) {
    std::expected<HsmRequest, MarshalingError> req(std::in_place, h, std::move(ext), std::move(payload));
    auto total = total_payload_length(req->extended_header().size(), req->payload().size());
    if (total) {
        req->header_mut().in_len = *total;
        platform::log(platform::LogLevel::trace, kLogCommon, "Updated request header with payload length: {}",
                      *total);
    } else {
        req = std::unexpected(internal_error(std::move(total.error())));
    }
    return req;
}

std::expected<void, MarshalingError> attach_extended_header(HsmRequest& req, std::uint64_t value) {
    Bytes ext(kExtendedHeaderSize, 0);
    put_le<std::uint16_t>(ext, 0, 1);
    put_le<std::uint32_t>(ext, 4, 8);
    put_le<std::uint64_t>(ext, 12, value);
    req.extended_header_mut() = std::move(ext);
    req.header_mut().srv_flag |= kSrvFlagExtendedHeader;
    if (auto r = req.update_in_len(); !r) return std::unexpected(internal_error(std::move(r.error())));
    return {};
}

std::expected<void, MarshalingError> verify_request(const RequestPacket& req) {
    // Formatting a header costs more than the check itself: only when the record is written.
    if (platform::log_enabled(platform::LogLevel::trace)) {
        platform::log(platform::LogLevel::trace, kLogCommon, "Verifying request with header: {}",
                      to_debug_string(req.header()));
    }
    auto total = req.compute_in_len();
    if (!total)
        return std::unexpected(MarshalingError::with_text(K::InvalidRequestPayloadLen, total.error().display()));
    if (*total != req.header().in_len) {
        return std::unexpected(MarshalingError::with_text(
            K::InvalidRequestPayloadLen,
            fmt::format("The input length in header {} doesn't match the expected payload length {}..",
                        req.header().in_len, *total)));
    }
    return {};
}

Bytes create_packet(const RequestPacket& req) {
    const auto ext = req.extended_header();
    const auto payload = req.payload();
    Bytes out(kHeaderSize + ext.size() + payload.size());
    req.header().write_to(std::span<std::uint8_t, kHeaderSize>(out.data(), kHeaderSize));
    std::copy(ext.begin(), ext.end(), out.begin() + kHeaderSize);
    std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + ext.size()));
    platform::log(platform::LogLevel::trace, kLogCommon, "Successfully created packet with unique id.");
    return out;
}

// Shifted within its own buffer the payload leaves no copy of itself behind; a copied one
// is wiped by the caller's request when it goes.
Bytes create_packet(HsmRequest&& req) {
    Bytes& payload = req.payload_;
    const auto& ext = req.extended_header_slice_;
    const std::size_t front = kHeaderSize + ext.size();
    if (payload.capacity() - payload.size() < front) return create_packet(static_cast<const RequestPacket&>(req));
    payload.insert(payload.begin(), front, std::uint8_t{0});
    req.header_.write_to(std::span<std::uint8_t, kHeaderSize>(payload.data(), kHeaderSize));
    std::copy(ext.begin(), ext.end(), payload.begin() + kHeaderSize);
    platform::log(platform::LogLevel::trace, kLogCommon, "Successfully created packet with unique id.");
    return std::move(payload);
}

Bytes take_payload(HsmRequest&& req) noexcept { return std::move(req.payload_); }

std::expected<std::uint16_t, MarshalingError> payload_length_from_header(std::span<const std::uint8_t> bytes) {
    return payload_length_from_header(bytes, platform::log_enabled(platform::LogLevel::trace));
}

std::expected<std::uint16_t, MarshalingError> payload_length_from_header(std::span<const std::uint8_t> bytes, bool trace) {
    auto in_len = in_len_from_bytes(bytes, trace);
    if (!in_len) {
        platform::log(platform::LogLevel::err, kLogCommon, "Failed to convert partial packet to Hsm header. Error: {}",
                      in_len.error());
        return std::unexpected(MarshalingError(K::SliceToStructFailed));
    }
    return *in_len;
}

std::expected<HsmResponse, MarshalingError> process_response(std::span<const std::uint8_t> packet) {
    return process_response(packet, platform::log_enabled(platform::LogLevel::trace));
}

std::expected<HsmResponse, MarshalingError> process_response(std::span<const std::uint8_t> packet, bool trace) {
    auto h = header_from_bytes(packet, trace);
    if (!h) {
        platform::log(platform::LogLevel::err, kLogCommon, "Failed to process the header. Error: {}", h.error());
        platform::log(platform::LogLevel::err, kLogCommon, "HsmResponseProcessingError: {}", "HeaderProcessingFailed");
        return std::unexpected(MarshalingError(K::SliceToStructFailed));
    }
    const std::size_t len = packet.size() - kHeaderSize;
    // A payload matching out_len is accepted too, but never one shorter than the in_len
    // the header declares: that is a truncated answer.
    const bool matches = len == h->in_len || (len == h->out_len && len > h->in_len);
    if (!matches) {
        platform::log(platform::LogLevel::err, kLogCommon,
                      "Invalid response received from the HSM. Response payload length: {}. Response header: {}", len,
                      to_debug_string(*h));
        platform::log(platform::LogLevel::err, kLogCommon, "HsmResponseProcessingError: {}",
                      "InvalidResponsePayloadReceived");
        return std::unexpected(MarshalingError(K::SliceToStructFailed));
    }
    HsmResponse r{*h, Bytes(packet.begin() + kHeaderSize, packet.end())};
    if (trace) {
        platform::log(platform::LogLevel::trace, kLogCommon, "Processing response with header: {}",
                      to_debug_string(r.header));
    }
    return r;
}

std::expected<std::uint16_t, InnerPayloadLengthError> inner_payload_length(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2)
        return std::unexpected(MarshalingError::with_values(K::PayloadLengthInvalid, bytes.size(), 2));
    const auto n = get_be<std::uint16_t>(bytes, 0);
    platform::log(platform::LogLevel::trace, kLogCommon, "Successfully parsed length of inner payload: {}", n);
    return n;
}

std::expected<Bytes, InnerPayloadLengthError> take_inner_payload(Bytes payload) {
    auto n = inner_payload_length(payload);
    if (!n) return std::unexpected(std::move(n.error()));
    const std::size_t rest = payload.size() - 2;
    if (rest < *n) return std::unexpected(MarshalingError::with_values(K::PayloadLengthInvalid, rest, *n));
    Bytes out(payload.begin() + 2, payload.begin() + 2 + *n);
    platform::log(platform::LogLevel::trace, kLogCommon, "Successfully received response of length {} from HSM.", *n);
    return out;
}

}  // namespace velmora::marshaling
