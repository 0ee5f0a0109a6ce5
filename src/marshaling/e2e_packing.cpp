#include "marshaling/e2e_packing.hpp"

#include <algorithm>

#include "marshaling/byte_order.hpp"
#include "marshaling/request_descriptor.hpp"

namespace velmora::marshaling {

namespace {

struct FixedPart {
    std::uint8_t in_count, out_count, flag;
    std::uint16_t param_a, param_b, in_total, out_total, cls;
    std::uint64_t param_d;
};

FixedPart read_fixed(std::span<const std::uint8_t> p) {
    return FixedPart{p[1],
                     p[2],
                     p[3],
                     get_le<std::uint16_t>(p, 4),
                     get_le<std::uint16_t>(p, 6),
                     get_le<std::uint16_t>(p, 8),
                     get_le<std::uint16_t>(p, 10),
                     get_le<std::uint16_t>(p, 12),
                     get_le<std::uint64_t>(p, 24)};
}

}  // namespace

std::expected<InnerCommand, ReturnCode> prepare_packet_data(std::span<const std::uint8_t> payload,
                                                            brel_msg_fixed& header, std::uint32_t session_value) {
    if (payload.size() < kFixedPartSize) return std::unexpected(rc::kInvalidMessage);
    const FixedPart f = read_fixed(payload);

    // Input fragments.
    const std::size_t in_total = f.in_total;
    const bool two = in_total > kInnerFragmentData;
    const std::size_t first_len = two ? kInnerSecondFragmentOffset : kInnerHeaderSize + in_total;
    const std::size_t second_len = two ? kInnerSecondHeaderSize + (in_total - kInnerFragmentData) : 0;
    if (first_len + second_len > kInnerPacketLimit) return std::unexpected(rc::kMessageTooLong);

    // Expected response. An output that cannot fit is refused, never clamped.
    const std::size_t out_total = f.out_total;
    if (out_total > kInnerMaxData) return std::unexpected(rc::kMessageTooLong);
    const std::size_t resp0 =
        out_total > kInnerFragmentData ? kInnerSecondFragmentOffset : out_total + kInnerHeaderSize;
    const std::size_t resp1 =
        out_total > kInnerFragmentData ? out_total - (kInnerFragmentData - kInnerSecondHeaderSize) : 0;

    // The input data: the inputs' bytes in order, behind the buffer descriptors.
    const std::size_t desc_end =
        kFixedPartSize + kBufferDescriptorSize * (std::size_t{f.in_count} + std::size_t{f.out_count});
    if (payload.size() < desc_end) return std::unexpected(rc::kInvalidMessage);
    std::size_t data_len = 0;
    for (std::size_t i = 0; i < f.in_count; ++i)
        data_len += get_le<std::uint16_t>(payload, kFixedPartSize + kBufferDescriptorSize * i + 4);
    if (payload.size() - desc_end < data_len) return std::unexpected(rc::kInvalidMessage);
    const auto data = payload.subspan(desc_end, std::min(data_len, in_total));

    std::vector<std::uint8_t> out(first_len + second_len, 0);
    std::span<std::uint8_t> o(out);
    put_be<std::uint32_t>(o, 0x10, 0xFFFFFFFF);
    put_be<std::uint16_t>(o, 0x14, 0);
    put_be<std::uint16_t>(o, 0x16, static_cast<std::uint16_t>(two ? kInnerFragmentData : in_total));
    put_be<std::uint32_t>(o, 0x18, 0);
    o[0x1F] = f.flag != 0 ? 2 : 0;
    put_be<std::uint32_t>(o, 0x20, session_value);
    put_be<std::uint16_t>(o, 0x24, f.cls);
    put_be<std::uint16_t>(o, 0x26, f.out_total);
    put_be<std::uint16_t>(o, 0x28, header.opcode);
    put_be<std::uint16_t>(o, 0x2A, f.param_a);
    put_be<std::uint16_t>(o, 0x2C, f.param_b);
    put_be<std::uint16_t>(o, 0x2E, f.in_total);
    put_be<std::uint64_t>(o, 0x30, f.param_d);

    const std::size_t first_data = std::min(data.size(), kInnerFragmentData);
    std::copy_n(data.begin(), first_data, out.begin() + kInnerHeaderSize);
    header.req_type = 1;

    if (two) {
        std::copy_n(out.begin(), kInnerSecondHeaderSize, out.begin() + kInnerSecondFragmentOffset);
        out[kInnerSecondFragmentOffset + 0x14] = 0x01;
        out[kInnerSecondFragmentOffset + 0x15] = 0x00;
        put_be<std::uint16_t>(o, kInnerSecondFragmentOffset + 0x16,
                              static_cast<std::uint16_t>(in_total - kInnerFragmentData));
        const auto rest = data.subspan(first_data);
        std::copy(rest.begin(), rest.end(), out.begin() + kInnerSecondDataOffset);
    }
    return InnerCommand{std::move(out), static_cast<std::uint32_t>(resp0), static_cast<std::uint32_t>(resp1)};
}

namespace {

struct Parts {
    E2eResponseData info;
    std::size_t first = 0;   // bytes from offset 0x38
    std::size_t second = 0;  // bytes from offset 8960
};

std::expected<Parts, ReturnCode> measure(std::span<const std::uint8_t> r) {
    if (r.size() < kInnerHeaderSize) return std::unexpected(kInnerResponseInvalid);
    Parts p;
    p.info.status = get_be<std::uint32_t>(r, 0x18);
    const std::size_t dl0 = get_be<std::uint16_t>(r, 0x16);
    if (r.size() < kInnerSecondDataOffset) {
        // One fragment: the declared length must be held by the response.
        if (dl0 > kInnerFragmentData || dl0 > r.size() - kInnerHeaderSize)
            return std::unexpected(kInnerResponseInvalid);
        p.first = dl0;
    } else {
        const std::size_t dl1 = get_be<std::uint16_t>(r, kInnerSecondFragmentOffset + 0x16);
        if (dl1 > r.size() - kInnerSecondDataOffset) return std::unexpected(kInnerResponseInvalid);
        p.first = kInnerFragmentData;
        p.second = dl1;
    }
    p.info.size = p.first + p.second;
    return p;
}

}  // namespace

std::expected<E2eResponseData, ReturnCode> e2e_response_size(std::span<const std::uint8_t> response) {
    auto p = measure(response);
    if (!p) return std::unexpected(p.error());
    return p->info;
}

std::expected<E2eResponseData, ReturnCode> process_e2e_response_data(std::span<const std::uint8_t> response,
                                                                     std::span<std::uint8_t> out) {
    auto p = measure(response);
    if (!p) return std::unexpected(p.error());
    if (out.size() != p->info.size) return std::unexpected(kInnerResponseInvalid);
    std::copy_n(response.begin() + kInnerHeaderSize, p->first, out.begin());
    std::copy_n(response.begin() + kInnerSecondDataOffset, p->second,
                out.begin() + static_cast<std::ptrdiff_t>(p->first));
    return p->info;
}

}  // namespace velmora::marshaling
