#pragma once
// Small pieces the management request builders share: text fields, descriptor totals
// and the common management descriptor.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "marshaling/byte_order.hpp"
#include "marshaling/request_descriptor.hpp"
#include "marshaling/requests/request_sizes.hpp"

namespace velmora::marshaling::mgmt_fields {

using ByteView = std::span<const std::uint8_t>;
using OptBytes = std::optional<ByteView>;

// Access word of the key records that generation and import send.
inline constexpr std::uint32_t kRecordAccess = 0x400;
// Largest input total a session or user command may carry.
inline constexpr std::uint32_t kMaxInputTotal = 8192;

// Number of bytes before the first NUL, looking at no more than `max` bytes.
[[nodiscard]] inline std::size_t bounded_len(ByteView text, std::size_t max) noexcept {
    const std::size_t limit = std::min(max, text.size());
    const auto end = std::find(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(limit), std::uint8_t{0});
    return static_cast<std::size_t>(end - text.begin());
}

// Copies the text up to `len` bytes or its first NUL, whichever comes first, into a field
// of `width` bytes at `off`; at least one NUL always follows (the text is cut to width - 1).
inline void put_text_field(std::span<std::uint8_t> out, std::size_t off, std::size_t width, ByteView text,
                           std::size_t len) noexcept {
    const std::size_t n = std::min({bounded_len(text, len), width - 1});
    std::copy_n(text.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(off));
}

// A management descriptor: class 0, time-out 120, masked session.
[[nodiscard]] inline RequestDescriptor management_descriptor(std::uint16_t opcode, std::uint32_t session_handle) {
    RequestDescriptor d;
    d.opcode = opcode;
    d.cls = kClassManagement;
    d.timeout = kTimeoutManagement;
    d.session = session_handle & kSessionHandleMask;
    return d;
}

using detail::input_sum;
[[nodiscard]] inline std::uint32_t output_sum(const RequestDescriptor& d) noexcept {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < d.out_count; ++i) sum += d.out_lens[i];
    return sum;
}

// in_total and out_total from the buffers (16 bits, as the fields are).
inline void set_totals(RequestDescriptor& d) noexcept {
    d.in_total = static_cast<std::uint16_t>(input_sum(d));
    d.out_total = static_cast<std::uint16_t>(output_sum(d));
}
// The usual management form: param_a and param_b mirror the two totals.
inline void set_totals_and_params(RequestDescriptor& d) noexcept {
    set_totals(d);
    d.param_a = d.in_total;
    d.param_b = d.out_total;
}

}  // namespace velmora::marshaling::mgmt_fields
