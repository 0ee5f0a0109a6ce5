/*
 * Checks the arguments of a point multiplication, copies the coordinates into zero-filled slots
 * and assembles the request from them. The curve type drives the layout: it selects the coordinate
 * size, decides whether a Y is needed, and is spread over the opcode and both parameter fields.
 * The slots are locals, so assembly has to happen before the function returns.
 */
#include "marshaling/requests/ec_point_mult_requests.hpp"

#include <algorithm>
#include <array>

namespace velmora::marshaling {

using namespace asym;

namespace {

constexpr std::size_t kLargestSlot = 72;  // 66-byte coordinates rounded up
using Slot = std::array<std::uint8_t, kLargestSlot>;

// A longer buffer passes too, but only its first `size` bytes are used.
bool present_and_long_enough(const OptBytes& v, std::uint32_t size) { return v && v->size() >= size; }

}  // namespace

std::optional<std::uint32_t> ec_coordinate_size(std::uint32_t curve_type) noexcept {
    switch (curve_type) {
        case 0:
        case 16:
        case 32: return 24;
        case 1:
        case 17:
        case 33: return 28;
        case 2:
        case 18:
        case 34:
        case 50:
        case 130:
        // 258 lies above the x-only range, so unlike 130 it needs a Y.
        case 258: return 32;
        case 3:
        case 19: return 48;
        case 4: return 66;
        case 5:
        case 133: return 56;
        case 7:
        case 23: return 40;
        case 8:
        case 24: return 64;
        case 22: return 20;
        default: return std::nullopt;
    }
}

BuildResult ec_point_mult_request(const EcPointMultArgs& a, AssembledRequest& result) {
    if (a.call_mode == kCallModeWithCompanion) return build_result(kRcInvalidParameter);
    const auto size = ec_coordinate_size(a.curve_type);
    if (!size) return build_result(kRcInvalidParameter);
    const bool x_only = is_x_only_curve(a.curve_type);
    if (!present_and_long_enough(a.value_a, *size) || !present_and_long_enough(a.x, *size) || !a.first_receive)
        return build_result(kRcInvalidParameter);
    if (!x_only && (!present_and_long_enough(a.y, *size) || !a.second_receive))
        return build_result(kRcInvalidParameter);

    const auto slot = static_cast<std::uint32_t>(pad8(*size));
    Slot a_slot{};
    Slot x_slot{};
    Slot y_slot{};
    std::copy_n(a.value_a->begin(), *size, a_slot.begin());
    std::copy_n(a.x->begin(), *size, x_slot.begin());
    if (x_only) {
        y_slot[0] = 0x01;
    } else {
        std::copy_n(a.y->begin(), *size, y_slot.begin());
    }

    // The mask drops type bits 2 to 6, and bits 0 and 1 land on bits already set in 0x201E. So
    // type 2 keeps 0x201E, while 130 gives 0x241E.
    RequestDescriptor d = crypto_descriptor(static_cast<std::uint16_t>(kOpEcPointMult | ((a.curve_type & 0xFF83) << 3)),
                                            a.session_handle, a.key_handle);
    d.call_mode = a.call_mode;
    d.param_a = static_cast<std::uint16_t>((a.curve_type & 0xF) + (x_only ? 0x40 : 0));
    // The cast keeps three bits of the shifted type: 50 (0x32) gives 0x6000, while 130 gives 0.
    d.param_b = static_cast<std::uint16_t>((a.curve_type >> 4) << 13);
    // Three slots and the 8-byte key handle: 66-byte coordinates give 3 * 72 + 8 = 224.
    d.in_total = static_cast<std::uint16_t>(3 * slot + 8);
    d.out_total = static_cast<std::uint16_t>(2 * slot);

    const auto key = be64(a.key_handle);
    add_input(d, x_slot, slot, *size);
    add_input(d, y_slot, slot, x_only ? 1 : *size);
    add_input(d, key, 8, 8);
    add_input(d, a_slot, slot, *size);
    add_output(d, a.first_receive, slot, *size);
    if (a.second_receive) add_output(d, a.second_receive, slot, *size);
    return build_result(assemble_request(d, 0, 0, result));
}

}  // namespace velmora::marshaling
