#include "marshaling/request_descriptor.hpp"

#include <algorithm>

#include "marshaling/byte_order.hpp"

namespace velmora::marshaling {

bool RequestDescriptor::add_input(std::span<const std::uint8_t> bytes, std::uint32_t word) {
    if (in_count >= kMaxBuffers) return false;
    in_bufs[in_count] = bytes;
    in_lens[in_count] = static_cast<std::uint32_t>(bytes.size());
    in_words[in_count] = word;
    ++in_count;
    return true;
}

bool RequestDescriptor::add_output(std::uint32_t len, std::uint32_t word) {
    if (out_count >= kMaxBuffers) return false;
    out_lens[out_count] = len;
    out_words[out_count] = word;
    ++out_count;
    return true;
}

std::uint8_t msg_type_for_class(std::uint16_t cls) noexcept {
    switch (cls) {
        case 0x0000: return 0x56;
        case 0x0002: return 0x59;
        case 0x0009: return 0x58;
        case 0x000B: return 0x73;
        case 0x000F: return 0x71;
        case 0xA001: return 0x72;
        case 0x1011: return 0x74;
        default: return 0x57;
    }
}

std::uint64_t assembled_payload_size(const RequestDescriptor& d) noexcept {
    const std::size_t ins = std::min<std::size_t>(d.in_count, kMaxBuffers);
    std::uint64_t size = kFixedPartSize + kBufferDescriptorSize * (std::uint64_t{d.in_count} + d.out_count);
    for (std::size_t i = 0; i < ins; ++i) size += d.in_lens[i];
    return size;
}

namespace {

void write_descriptor(std::span<std::uint8_t> out, std::size_t off, std::uint8_t dir, std::uint32_t word,
                      std::uint32_t len) {
    out[off] = dir;
    out[off + 1] = 0;
    put_le(out, off + 2, static_cast<std::uint16_t>(word));
    put_le(out, off + 4, static_cast<std::uint16_t>(len));
}

}  // namespace

ReturnCode assemble_request(const RequestDescriptor& d, std::uint8_t mode, std::uint8_t req_type,
                            AssembledRequest& result) {
    if (mode > 1) return rc::kInvalidMode;
    // More than 32 slots cannot be described; refuse rather than read past the tables.
    if (d.in_count > kMaxBuffers || d.out_count > kMaxBuffers) return rc::kInvalidMessage;

    const std::uint64_t size = assembled_payload_size(d);
    if (size > 0xFFFF) return rc::kInvalidMessage;

    std::vector<std::uint8_t> own;
    std::span<std::uint8_t> payload;
    if (result.payload_size == 0) {
        own.reserve(size + kPayloadSpareRoom);
        own.resize(size);
        payload = own;
    } else if (result.payload_size == size && result.caller_payload.size() >= size) {
        payload = result.caller_payload.first(size);
        std::fill(payload.begin(), payload.end(), std::uint8_t{0});
    } else {
        result.payload_size = size;
        return rc::kInvalidMessage;
    }

    // Fixed part.
    payload[0] = static_cast<std::uint8_t>(d.variant);
    payload[1] = static_cast<std::uint8_t>(d.in_count);
    payload[2] = static_cast<std::uint8_t>(d.out_count);
    payload[3] = d.flag;
    put_le(payload, 4, d.param_a);
    put_le(payload, 6, d.param_b);
    put_le(payload, 8, d.in_total);
    put_le(payload, 10, d.out_total);
    put_le(payload, 12, d.cls);
    put_le<std::uint16_t>(payload, 14, 0);
    put_le(payload, 16, d.param_c);
    put_le(payload, 20, d.timeout);
    put_le(payload, 24, d.param_d);
    put_le(payload, 32, d.param_e);

    // Each input's descriptor and its data in one pass: the data follows all descriptors,
    // with no padding between inputs.
    std::size_t desc = kFixedPartSize;
    std::size_t off = kFixedPartSize + kBufferDescriptorSize * (std::size_t{d.in_count} + d.out_count);
    for (std::size_t i = 0; i < d.in_count; ++i, desc += kBufferDescriptorSize) {
        const std::uint32_t len = d.in_lens[i];
        const auto& src = d.in_bufs[i];
        if (len > src.size() || len > payload.size() - off) {
            if (result.payload_size != 0) std::fill(payload.begin(), payload.end(), std::uint8_t{0});
            return rc::kInvalidMessage;
        }
        const std::uint32_t word = d.in_words[i];
        write_descriptor(payload, desc, 0, word, len);
        std::copy_n(src.begin(), len, payload.begin() + static_cast<std::ptrdiff_t>(off));
        if (word != 0 && word < len) {
            std::fill_n(payload.begin() + static_cast<std::ptrdiff_t>(off + word), len - word, std::uint8_t{0});
        }
        off += len;
    }
    std::uint32_t out_sum = 0;
    for (std::size_t i = 0; i < d.out_count; ++i, desc += kBufferDescriptorSize) {
        write_descriptor(payload, desc, 1, d.out_words[i], d.out_lens[i]);
        out_sum += d.out_lens[i];
    }

    MessageHeader h;
    h.in_len = static_cast<std::uint16_t>(size);
    h.operation = mode;
    h.opcode = d.opcode;
    h.session_handle = d.session;
    h.req_type = req_type;
    h.op_ctx = d.op_ctx;
    h.msg_type = msg_type_for_class(d.cls);
    h.out_len = static_cast<std::uint16_t>(out_sum & 0xFFFF);
    h.out_len_hi = out_sum > 0xFFFF ? static_cast<std::uint16_t>(out_sum >> 16) : 0;
    h.req_id = 0;
    h.hdr_flags = 0;
    h.inconnid = kUnassignedInconnid;

    result.header = h;
    if (result.payload_size == 0) result.payload = std::move(own);
    result.payload_size = size;
    return rc::kSuccess;
}

}  // namespace velmora::marshaling
