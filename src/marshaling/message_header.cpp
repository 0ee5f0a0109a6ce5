/*
 * Converts the fixed message header between its struct and its little-endian byte layout, and
 * renders it as text for diagnostics. Received bytes pass through one shared reader that checks
 * the length before decoding either the whole header or just its input length. Weights are packed
 * into two header fields and are unpacked on demand by decode_weights, which the debug text also
 * uses. Writing and reading name their offsets separately, so a layout change has to be made in
 * both.
 */
#include "marshaling/message_header.hpp"

#include <fmt/format.h>

#include "core/return_codes.hpp"
#include "marshaling/byte_order.hpp"
#include "marshaling/log_targets.hpp"
#include "platform/log.hpp"
#include "utils/format.hpp"

namespace velmora::marshaling {

// Places each field at an explicit offset, so the bytes do not depend on the struct's member
// order, padding or the host's byte order. The fixed-extent span makes the size a matter for the
// caller, and no check is needed here.
void MessageHeader::write_to(std::span<std::uint8_t, kHeaderSize> out) const noexcept {
    std::span<std::uint8_t> o{out};
    put_le(o, 0x00, status);
    put_le(o, 0x04, req_id);
    put_le(o, 0x08, session_handle);
    put_le(o, 0x0C, app_sess_handle);
    put_le(o, 0x10, in_len);
    put_le(o, 0x12, out_len);
    put_le(o, 0x14, opcode);
    put_le(o, 0x16, weights);
    put_le(o, 0x18, aux_arg);
    put_le(o, 0x20, inconnid);
    put_le(o, 0x28, op_ctx);
    o[0x30] = msg_type;
    o[0x31] = operation;
    o[0x32] = hdr_flags;
    o[0x33] = req_type;
    o[0x34] = e2e_msg;
    o[0x35] = srv_flag;
    put_le(o, 0x36, out_len_hi);
}

HeaderBytes MessageHeader::to_bytes() const noexcept {
    HeaderBytes b{};
    write_to(b);
    return b;
}

// The widths read here join without gaps, from the four bytes at 0x00 to the two at 0x36. No value
// is validated: weights, for example, are taken raw and judged later by decode_weights.
MessageHeader MessageHeader::from_bytes(std::span<const std::uint8_t, kHeaderSize> in) noexcept {
    std::span<const std::uint8_t> i{in};
    MessageHeader h;
    h.status = get_le<std::uint32_t>(i, 0x00);
    h.req_id = get_le<std::uint32_t>(i, 0x04);
    h.session_handle = get_le<std::uint32_t>(i, 0x08);
    h.app_sess_handle = get_le<std::uint32_t>(i, 0x0C);
    // Uses the same constant as in_len_from_bytes, so the whole read and the single-field read
    // take the length from one place; it has to agree with the 0x10 in write_to.
    h.in_len = get_le<std::uint16_t>(i, kInLenOffset);
    h.out_len = get_le<std::uint16_t>(i, 0x12);
    h.opcode = get_le<std::uint16_t>(i, 0x14);
    h.weights = get_le<std::uint16_t>(i, 0x16);
    h.aux_arg = get_le<std::uint64_t>(i, 0x18);
    h.inconnid = get_le<std::uint64_t>(i, 0x20);
    h.op_ctx = get_le<std::uint64_t>(i, 0x28);
    h.msg_type = i[0x30];
    h.operation = i[0x31];
    h.hdr_flags = i[0x32];
    h.req_type = i[0x33];
    h.e2e_msg = i[0x34];
    h.srv_flag = i[0x35];
    h.out_len_hi = get_le<std::uint16_t>(i, 0x36);
    return h;
}

namespace {

// What every read of a received header checks and logs, whole or one field of it.
template <class Read>
auto read_header(std::span<const std::uint8_t> buf, bool trace, Read read) -> std::expected<decltype(read(buf)), std::string> {
    // Has to come before `read`, because taking the first kHeaderSize bytes of a shorter span is
    // undefined. The full header is required even when only the input length is wanted; bytes
    // after it are ignored.
    if (buf.size() < kHeaderSize) {
        return std::unexpected(
            fmt::format("Invalid response size: {}. Minimum expected: {}.", buf.size(), kHeaderSize));
    }
    if (trace) {
        platform::log(platform::LogLevel::trace, kLogHeader, "Byte slice length: {}, expect element size {}", kHeaderSize,
                      kHeaderSize);
    }
    auto value = read(buf);
    if (trace) {
        platform::log(platform::LogLevel::trace, kLogHeader, "Successfully converted the header slice bytes to structure.");
    }
    return value;
}

}  // namespace

std::expected<MessageHeader, std::string> header_from_bytes(std::span<const std::uint8_t> buf, bool trace) {
    return read_header(buf, trace,
                       [](std::span<const std::uint8_t> b) { return MessageHeader::from_bytes(b.first<kHeaderSize>()); });
}

// Avoids decoding the other fields, yet fails on the same short buffers and with the same text as
// header_from_bytes.
std::expected<std::uint16_t, std::string> in_len_from_bytes(std::span<const std::uint8_t> buf, bool trace) {
    return read_header(buf, trace, [](std::span<const std::uint8_t> b) { return get_le<std::uint16_t>(b, kInLenOffset); });
}

// One look at the level for both lines of a read.
std::expected<MessageHeader, std::string> header_from_bytes(std::span<const std::uint8_t> buf) {
    return header_from_bytes(buf, platform::log_enabled(platform::LogLevel::trace));
}

std::expected<std::uint16_t, std::string> in_len_from_bytes(std::span<const std::uint8_t> buf) {
    return in_len_from_bytes(buf, platform::log_enabled(platform::LogLevel::trace));
}

// Accepts 0 to 100. The packed field has seven bits and can carry up to 127, so 101 to 127 are
// logged and come back empty, which a caller cannot tell from a weight that was not sent.
std::optional<BoundedWeight> check_weight(std::uint8_t v) {
    if (v < 101) return BoundedWeight{v};
    platform::log(platform::LogLevel::err, kLogHeader, "Received invalid weight: {} from HSM", v);
    return std::nullopt;
}

// Each weight is one byte: bit 0 says it is present and the upper seven bits hold the value. With
// weights 0x6533 the low byte 0x33 gives mgmt 25 and the high byte 0x65 gives symm 50; a low byte
// of 0xC9 in out_len_hi gives asymm 100.
AvailableWeight decode_weights(const MessageHeader& h) {
    const std::uint16_t w = h.weights;
    // Only the low byte carries a weight; the high byte of out_len_hi is dropped.
    const auto b = static_cast<std::uint8_t>(h.out_len_hi & 0xFF);
    AvailableWeight out;
    if (w & 0x0001) out.mgmt_weight = check_weight(static_cast<std::uint8_t>((w >> 1) & 0x7F));
    if (w & 0x0100) out.symm_weight = check_weight(static_cast<std::uint8_t>((w >> 9) & 0x7F));
    if (b & 0x01) out.asymm_weight = check_weight(static_cast<std::uint8_t>((b >> 1) & 0x7F));
    return out;
}

std::string to_debug_string(BoundedWeight w) { return fmt::format("BoundedWeight({})", w.value()); }

namespace {
// Empty covers both a clear presence bit and a rejected value, so both print as None.
std::string opt_weight(const std::optional<BoundedWeight>& w) {
    return w ? fmt::format("Some({})", to_debug_string(*w)) : std::string("None");
}
}  // namespace

std::string to_debug_string(const AvailableWeight& w) {
    // The doubled braces are the format library's escape for single ones in the output, as in
    // "AvailableWeight { mgmt_weight: Some(BoundedWeight(25)), ... }".
    return fmt::format("AvailableWeight {{ mgmt_weight: {}, symm_weight: {}, asymm_weight: {} }}",
                       opt_weight(w.mgmt_weight), opt_weight(w.symm_weight), opt_weight(w.asymm_weight));
}

}  // namespace velmora::marshaling

namespace velmora::marshaling {

namespace {

// Rendering decodes the weights, so printing a header with a weight above 100 also logs an error
// line each time. The fields aux_arg and hdr_flags do not appear, and out_len_hi shows only
// through the asymm weight.
void header_fields(utils::DebugStruct& s, const MessageHeader& h) {
    s.field("req_id", h.req_id)
        .field("inconnid", h.inconnid)
        .field("session_handle", fmt::format("{:#x}", h.session_handle))
        .field("in_len", h.in_len)
        .field("out_len", h.out_len)
        .field("operation", h.operation)
        .field("opcode", fmt::format("{:#x}", h.opcode))
        .field("msg_type", h.msg_type)
        .field_raw("weights", to_debug_string(decode_weights(h)))
        .field("status", core::return_code_text(h.status))
        .field("e2e_msg", h.e2e_msg)
        .field("srv_flag", h.srv_flag)
        .field("app_sess_handle", h.app_sess_handle)
        .field("op_ctx", h.op_ctx)
        .field("req_type", h.req_type);
}
}  // namespace

std::string to_debug_string(const MessageHeader& h) {
    // The printed name differs from the C++ type's name, which matters when searching logs for it.
    utils::DebugStruct s("brel_msg_fixed");
    header_fields(s, h);
    return s.finish();
}

}  // namespace velmora::marshaling
