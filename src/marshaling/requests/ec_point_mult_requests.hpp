#pragma once
// Request builder of the EC point multiplication: the HSM multiplies the point (X, Y) by
// the private key it holds and answers the resulting coordinates. Curve types 128 to
// 255 are x-only curves: their points have no second coordinate.

#include <cstdint>
#include <optional>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/requests/asym_fields.hpp"

namespace velmora::marshaling {

inline constexpr std::uint16_t kOpEcPointMult = 0x201E;

// Coordinate size in bytes of a curve type; nothing for an unknown type or 0xFFFFFFFF.
[[nodiscard]] std::optional<std::uint32_t> ec_coordinate_size(std::uint32_t curve_type) noexcept;
[[nodiscard]] constexpr bool is_x_only_curve(std::uint32_t curve_type) noexcept {
    return curve_type >= 128 && curve_type <= 255;
}

struct EcPointMultArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    std::uint32_t curve_type = 0;
    asym::OptBytes value_a{};
    std::uint64_t key_handle = 0;
    asym::OptBytes x{};
    asym::OptBytes y{};  // none for x-only curves
    asym::OptOutput first_receive{};
    asym::OptOutput second_receive{};  // required unless x-only
};

// Inputs, each a slot of the coordinate size rounded up to 8 (word the coordinate size):
// X; Y, or for x-only curves the byte 01 then zeros (word 1); the key handle; A. One
// output slot per receive area. Refused with 0x40000206: call mode 1, an unknown curve,
// A, X or the first receive area missing or shorter than a coordinate; for other than
// x-only curves, Y or the second receive area missing.
[[nodiscard]] BuildResult ec_point_mult_request(const EcPointMultArgs& args, AssembledRequest& result);

}  // namespace velmora::marshaling
