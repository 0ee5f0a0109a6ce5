#include "marshaling/e2e_packing.hpp"

#include <algorithm>
#include <cstring>

#include "marshaling/byte_order.hpp"
#include "marshaling/request_descriptor.hpp"

namespace velmora::marshaling {

namespace {

struct FixedPart {
    std::uint8_t in_count = 0, out_count = 0, flag = 0;
    std::uint16_t param_a = 0, param_b = 0, in_total = 0, out_total = 0, cls = 0;
    std::uint64_t param_d = 0;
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

// Where the parts of one inner command go.
struct Layout {
    FixedPart f;
    bool two = false;                    // input in two fragments
    std::size_t size = 0;                // both fragments
    std::size_t resp0 = 0, resp1 = 0;    // expected response fragments
    std::span<const std::uint8_t> data;  // the input data
};

std::expected<Layout, ReturnCode> plan(std::span<const std::uint8_t> payload) {
    if (payload.size() < kFixedPartSize) return std::unexpected(rc::kInvalidMessage);
    Layout l;
    l.f = read_fixed(payload);
    const FixedPart& f = l.f;

    // Input fragments.
    const std::size_t in_total = f.in_total;
    l.two = in_total > kInnerFragmentData;
    const std::size_t first_len = l.two ? kInnerSecondFragmentOffset : kInnerHeaderSize + in_total;
    const std::size_t second_len = l.two ? kInnerSecondHeaderSize + (in_total - kInnerFragmentData) : 0;
    if (first_len + second_len > kInnerPacketLimit) return std::unexpected(rc::kMessageTooLong);
    l.size = first_len + second_len;

    // Expected response. An output that cannot fit is refused, never clamped.
    const std::size_t out_total = f.out_total;
    if (out_total > kInnerMaxData) return std::unexpected(rc::kMessageTooLong);
    l.resp0 = out_total > kInnerFragmentData ? kInnerSecondFragmentOffset : out_total + kInnerHeaderSize;
    l.resp1 = out_total > kInnerFragmentData ? out_total - (kInnerFragmentData - kInnerSecondHeaderSize) : 0;

    // The input data: the inputs' bytes in order, behind the buffer descriptors.
    const std::size_t desc_end =
        kFixedPartSize + kBufferDescriptorSize * (std::size_t{f.in_count} + std::size_t{f.out_count});
    if (payload.size() < desc_end) return std::unexpected(rc::kInvalidMessage);
    std::size_t data_len = 0;
    for (std::size_t i = 0; i < f.in_count; ++i)
        data_len += get_le<std::uint16_t>(payload, kFixedPartSize + kBufferDescriptorSize * i + 4);
    if (payload.size() - desc_end < data_len) return std::unexpected(rc::kInvalidMessage);
    l.data = payload.subspan(desc_end, std::min(data_len, in_total));
    return l;
}

// Lays the command into `o` (l.size zero bytes).
void fill(const Layout& l, MessageHeader& header, std::uint32_t session_value, std::span<std::uint8_t> o) {
    const FixedPart& f = l.f;
    const std::size_t in_total = f.in_total;
    put_be<std::uint32_t>(o, 0x10, 0xFFFFFFFF);
    put_be<std::uint16_t>(o, 0x14, 0);
    put_be<std::uint16_t>(o, 0x16, static_cast<std::uint16_t>(l.two ? kInnerFragmentData : in_total));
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

    const std::size_t first_data = std::min(l.data.size(), kInnerFragmentData);
    std::copy_n(l.data.begin(), first_data, o.begin() + kInnerHeaderSize);
    header.req_type = 1;

    if (l.two) {
        std::copy_n(o.begin(), kInnerSecondHeaderSize, o.begin() + kInnerSecondFragmentOffset);
        o[kInnerSecondFragmentOffset + 0x14] = 0x01;
        o[kInnerSecondFragmentOffset + 0x15] = 0x00;
        put_be<std::uint16_t>(o, kInnerSecondFragmentOffset + 0x16,
                              static_cast<std::uint16_t>(in_total - kInnerFragmentData));
        const auto rest = l.data.subspan(first_data);
        std::copy(rest.begin(), rest.end(), o.begin() + kInnerSecondDataOffset);
    }
}

}  // namespace

std::expected<InnerCommand, ReturnCode> prepare_packet_data(std::span<const std::uint8_t> payload,
                                                            MessageHeader& header, std::uint32_t session_value) {
    auto l = plan(payload);
    if (!l) return std::unexpected(l.error());
    std::vector<std::uint8_t> out(l->size, 0);
    fill(*l, header, session_value, out);
    return InnerCommand{std::move(out), static_cast<std::uint32_t>(l->resp0), static_cast<std::uint32_t>(l->resp1)};
}

std::expected<InnerCommand, ReturnCode> prepare_packet_data_in_place(HsmRequest&& request, MessageHeader& header,
                                                                     std::uint32_t session_value) {
    Bytes& buffer = request.payload_;
    auto l = plan(buffer);
    if (!l) return std::unexpected(l.error());
    const auto resp0 = static_cast<std::uint32_t>(l->resp0);
    const auto resp1 = static_cast<std::uint32_t>(l->resp1);
    if (l->two || l->size > buffer.capacity()) {
        std::vector<std::uint8_t> out(l->size, 0);
        fill(*l, header, session_value, out);
        return InnerCommand{std::move(out), resp0, resp1};
    }
    const auto data_at = static_cast<std::size_t>(l->data.data() - buffer.data());
    const std::size_t data_len = l->data.size();
    const std::size_t old_size = buffer.size();
    // Within the capacity: the buffer stays where it is.
    if (l->size > old_size) buffer.resize(l->size);
    // The data may move either way, onto bytes it covers itself.
    std::memmove(buffer.data() + kInnerHeaderSize, buffer.data() + data_at, data_len);
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(kInnerHeaderSize + data_len),
              buffer.begin() + static_cast<std::ptrdiff_t>(l->size), std::uint8_t{0});
    if (old_size > l->size) {
        platform::secure_wipe(buffer.data() + l->size, old_size - l->size);
        buffer.erase(buffer.begin() + static_cast<std::ptrdiff_t>(l->size), buffer.end());
    }
    std::fill_n(buffer.begin(), kInnerHeaderSize, std::uint8_t{0});
    Layout placed = *l;
    placed.data = {};  // in place already
    fill(placed, header, session_value, buffer);
    return InnerCommand{std::move(buffer), resp0, resp1};
}

std::expected<SecretInnerCommand, ReturnCode> prepare_secret_packet_data(std::span<const std::uint8_t> payload,
                                                                         MessageHeader& header,
                                                                         std::uint32_t session_value) {
    auto l = plan(payload);
    if (!l) return std::unexpected(l.error());
    auto out = secret_alloc::SecretVec::with_capacity(l->size);
    if (!out.resize(l->size)) return std::unexpected(rc::kOutOfMemory);
    fill(*l, header, session_value, out.as_mut_slice());
    return SecretInnerCommand{std::move(out), static_cast<std::uint32_t>(l->resp0),
                              static_cast<std::uint32_t>(l->resp1)};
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
    // Success and result-size answers may declare more than they carry (a result-size
    // answer names the length it needs); their data is what they hold.
    const bool exempt = p.info.status == rc::kSuccess || p.info.status == rc::kResponseBufferTooSmall;
    if (!exempt && dl0 > r.size()) return std::unexpected(kInnerResponseInvalid);
    if (r.size() <= kInnerSecondFragmentOffset) {
        p.first = std::min({dl0, kInnerFragmentData, r.size() - kInnerHeaderSize});
    } else if (r.size() < kInnerSecondDataOffset) {
        // A full first fragment followed by part of a second header (8929 to 8959 bytes)
        // carries the whole fragment as data, whatever shorter length its header declares.
        p.first = kInnerFragmentData;
    } else {
        const std::size_t dl1 = get_be<std::uint16_t>(r, kInnerSecondFragmentOffset + 0x16);
        p.first = kInnerFragmentData;
        p.second = std::min(dl1, r.size() - kInnerSecondDataOffset);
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

std::expected<E2eResponseData, ReturnCode> gather_e2e_response_data(std::span<std::uint8_t> response) {
    auto p = measure(response);
    if (!p) return std::unexpected(p.error());
    // Each part moves towards the front, never onto bytes still to be read.
    const auto first = response.begin() + kInnerHeaderSize;
    std::copy(first, first + static_cast<std::ptrdiff_t>(p->first), response.begin());
    const auto second = response.begin() + kInnerSecondDataOffset;
    if (p->second != 0) {
        std::copy(second, second + static_cast<std::ptrdiff_t>(p->second),
                  response.begin() + static_cast<std::ptrdiff_t>(p->first));
    }
    return p->info;
}

}  // namespace velmora::marshaling
