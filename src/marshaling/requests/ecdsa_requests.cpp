#include "marshaling/requests/ecdsa_requests.hpp"

#include <algorithm>
#include <array>

#include "marshaling/request_checks.hpp"

namespace velmora::marshaling {

using namespace asym;

namespace {

constexpr std::size_t kCopyArea = kEcdsaMaxHalfLength;
using Area = std::array<std::uint8_t, kCopyArea>;

// Copies `len` bytes of `src` into a zero-filled area; false when `src` holds fewer.
bool copy_into(Area& area, const OptBytes& src, std::size_t len) {
    if (!src) return true;
    if (len > area.size() || src->size() < len) return false;
    std::copy_n(src->begin(), len, area.begin());
    return true;
}

}  // namespace

ReturnCode build_ecdsa_sign_request(std::uint32_t session_handle, std::uint32_t call_mode, std::uint64_t key_handle,
                                    OptBytes first_data, std::optional<std::uint16_t> half_length, OptBytes digest,
                                    std::uint16_t digest_length, OptOutput first_output, OptOutput second_output,
                                    const void* companion, AssembledRequest& result) {
    if (!half_length || *half_length > kEcdsaMaxHalfLength) return kRcInvalidParameter;
    if (!digest_length_is_valid(digest_length)) return kRcInvalidHashLength;
    if (call_mode == kCallModeWithCompanion && companion == nullptr) return kRcInvalidParameter;

    const std::uint16_t l = *half_length;
    Area first{};
    Area dig{};
    if (!copy_into(first, first_data, l) || !copy_into(dig, digest, digest_length)) return rc::kInvalidMessage;

    RequestDescriptor d = crypto_descriptor(kOpEcdsaSign, session_handle, key_handle);
    d.param_a = swapped16(l);
    d.flag = 1;
    d.call_mode = call_mode;
    d.in_total = static_cast<std::uint16_t>(16 + pad8(l) + pad8(digest_length));
    d.out_total = static_cast<std::uint16_t>(2 + 2 * pad8(l));

    std::array<std::uint8_t, 8> head{};
    put_be<std::uint16_t>(head, 4, l);
    put_be<std::uint16_t>(head, 6, digest_length);
    const auto key = be64(key_handle);
    add_input(d, head, 8, 8);
    add_input(d, first_data ? ByteView(first) : ByteView{}, pad8(l), l);
    add_input(d, key, 8, 8);
    add_input(d, digest ? ByteView(dig) : ByteView{}, pad8(digest_length), digest_length);

    add_output(d, std::nullopt, 2, 2);
    if (first_output) add_output(d, first_output, pad8(l), l);
    if (second_output) add_output(d, second_output, pad8(l), l);
    return assemble_request(d, 0, 0, result);
}

ReturnCode build_ecdsa_verify_request(std::uint32_t session_handle, std::uint32_t call_mode, std::uint16_t half_length,
                                      std::uint64_t key_handle, OptBytes digest, std::uint16_t digest_length, OptBytes r,
                                      OptBytes s, std::uint8_t key_check, const void* companion,
                                      AssembledRequest& result) {
    return ecdsa_verify_core(session_handle, call_mode, half_length, key_handle, digest, digest_length, r, s, key_check,
                             0, companion, result);
}

ReturnCode ecdsa_verify_core(std::uint32_t session_handle, std::uint32_t call_mode, std::uint16_t half_length,
                             std::uint64_t key_handle, OptBytes digest, std::uint16_t digest_length, OptBytes r,
                             OptBytes s, std::uint8_t key_check, std::uint8_t with_length_output,
                             const void* companion, AssembledRequest& result) {
    if (!digest_length_is_valid(digest_length)) return kRcInvalidHashLength;
    if (key_check == 0) {
        if (half_length == 0) return kRcInvalidParameter;
        if (!digest || !r || !s) return kRcInvalidParameter;
        if (call_mode == kCallModeWithCompanion && companion == nullptr) return kRcInvalidParameter;
    }
    const std::uint16_t l = half_length;
    if ((r || s) && l > kEcdsaMaxHalfLength) return kRcSignatureTooLong;

    Area r_area{};
    Area s_area{};
    Area dig{};
    if (!copy_into(r_area, r, l) || !copy_into(s_area, s, l) || !copy_into(dig, digest, digest_length))
        return rc::kInvalidMessage;

    RequestDescriptor d = crypto_descriptor(kOpEcdsaVerify, session_handle, key_handle);
    d.param_a = swapped16(l);
    d.call_mode = call_mode;
    d.in_total = static_cast<std::uint16_t>(16 + 2 * pad8(l) + pad8(digest_length));

    std::array<std::uint8_t, 8> head{};
    put_be<std::uint16_t>(head, 6, digest_length);
    const auto key = be64(key_handle);
    // The copies travel even for a missing argument, as zero bytes of its padded length.
    add_input(d, head, 8, 8);
    add_input(d, s_area, pad8(l), l);
    add_input(d, r_area, pad8(l), l);
    add_input(d, key, 8, 8);
    add_input(d, dig, pad8(digest_length), digest_length);

    if (with_length_output != 0 && l == 0) {
        add_output(d, std::nullopt, 2, 2);
        d.out_total = 2;
        d.flag = 1;
    }
    return assemble_request(d, 0, 0, result);
}

}  // namespace velmora::marshaling
