#include "marshaling/requests/eddsa_requests.hpp"

#include <array>

namespace velmora::marshaling {

using namespace asym;

namespace {

constexpr std::size_t kDom2Length = 34;  // the text, the prehash flag byte, the context length byte
const std::array<std::uint8_t, kEddsaZeroBlock> kZeroBlock{};
const std::array<std::uint8_t, 8> kZeroPad{};

// The data-length rules both commands share.
ReturnCode check_data(std::uint32_t variant, const OptBytes& data, std::uint16_t data_length,
                      std::uint8_t context_length) {
    if (variant == kEddsaPrehash && data && data_length != 64) return kRcInvalidParameter;
    if (variant == kEddsaPure && data_length > kEddsaMaxData) return kRcDataLengthRange;
    if (data_length > kEddsaMaxData - context_length) return kRcDataLengthRange;
    return rc::kSuccess;
}

// The pieces of the dom2 prefix; they must outlive the assembly.
struct Dom2 {
    std::array<std::uint8_t, 1> prehash{};
    std::array<std::uint8_t, 1> context_length{};
};

ByteView dom2_text() {
    return {reinterpret_cast<const std::uint8_t*>(kEd25519Dom2Text.data()), kEd25519Dom2Text.size()};
}

void add_dom2(RequestDescriptor& d, Dom2& dom2, std::uint32_t variant, const OptBytes& context,
              std::uint8_t context_length) {
    dom2.prehash[0] = variant == kEddsaPrehash ? 1 : 0;
    dom2.context_length[0] = context_length;
    add_input(d, dom2_text(), kEd25519Dom2Text.size(), kEd25519Dom2Text.size());
    add_input(d, dom2.prehash, 1, 1);
    add_input(d, dom2.context_length, 1, 1);
    if (context && context_length != 0) add_input(d, *context, context_length, context_length);
    const std::size_t pad = (8 - (context_length + 2u) % 8) % 8;
    if (pad != 0) add_input(d, kZeroPad, pad, pad);
}

std::array<std::uint8_t, 8> leading_input(bool prefix, std::uint8_t context_length, std::uint16_t data_length) {
    std::array<std::uint8_t, 8> head{};
    put_be<std::uint16_t>(head, 4, prefix ? static_cast<std::uint16_t>(kDom2Length + context_length) : 0);
    put_be<std::uint16_t>(head, 6, data_length);
    return head;
}

}  // namespace

ReturnCode build_eddsa_sign_request(std::uint32_t session_handle, std::uint32_t call_mode,
                                    std::optional<std::uint16_t> half_length, std::uint64_t key_handle,
                                    std::uint32_t variant, OptBytes context, std::uint8_t context_length, OptBytes data,
                                    std::uint16_t data_length, OptOutput first_output, OptOutput second_output,
                                    const void* companion, AssembledRequest& result) {
    // A missing context travels with length 0.
    const std::uint8_t ctx_len = context ? context_length : 0;
    if (const auto code = check_data(variant, data, data_length, ctx_len); code != rc::kSuccess) return code;
    if (!half_length) return kRcInvalidParameter;
    const std::uint16_t l = *half_length;
    if (l == 0 && (data || first_output)) return kRcInvalidParameter;
    if (call_mode == kCallModeWithCompanion && companion == nullptr) return kRcInvalidParameter;

    const bool prefix = l != 0 && variant != kEddsaPure;
    RequestDescriptor d = crypto_descriptor(kOpEddsaSign, session_handle, key_handle);
    d.param_a = swapped16(l);
    d.flag = 1;
    d.call_mode = call_mode;

    const auto head = leading_input(prefix, ctx_len, data_length);
    const auto key = be64(key_handle);
    Dom2 dom2;
    add_input(d, head, 8, 8);
    add_input(d, key, 8, 8);
    add_input(d, kZeroBlock, kEddsaZeroBlock, kEddsaZeroBlock);
    if (prefix) add_dom2(d, dom2, variant, context, ctx_len);
    if (data) add_input(d, *data, data_length, data_length);
    d.in_total = static_cast<std::uint16_t>(input_sum(d));
    d.out_total = static_cast<std::uint16_t>(2 + 2 * pad8(l));

    add_output(d, std::nullopt, 2, 2);
    if (first_output) {
        const std::uint64_t len = second_output ? pad8(l) : 2 * pad8(l);
        add_output(d, first_output, len, len);
    }
    if (second_output) add_output(d, second_output, pad8(l), pad8(l));
    return assemble_request(d, 0, 0, result);
}

ReturnCode build_eddsa_verify_request(std::uint32_t session_handle, std::uint32_t call_mode, std::uint32_t half_length,
                                      std::uint64_t key_handle, std::uint32_t variant, OptBytes context,
                                      std::uint8_t context_length, OptBytes data, std::uint16_t data_length,
                                      OptBytes first_part, std::uint32_t first_length, OptBytes second_part,
                                      std::uint32_t second_length, const void* companion, AssembledRequest& result) {
    if (!second_part && second_length != 0) return kRcInvalidParameter;
    if (!first_part && first_length != 0) return kRcInvalidParameter;
    const std::uint64_t half = pad8(half_length);
    if (!second_part) {
        if (first_length != 2 * half) return kRcInvalidParameter;
    } else if (first_length != half || second_length != half) {
        return kRcInvalidParameter;
    }
    return eddsa_verify_core(session_handle, call_mode, half_length, key_handle, variant, context, context_length, data,
                             data_length, first_part, first_length, second_part, second_length, 0, companion, result);
}

ReturnCode eddsa_verify_core(std::uint32_t session_handle, std::uint32_t call_mode, std::uint32_t half_length,
                             std::uint64_t key_handle, std::uint32_t variant, OptBytes context,
                             std::uint8_t context_length, OptBytes data, std::uint16_t data_length,
                             OptBytes first_part, std::uint32_t /*first_length*/, OptBytes second_part,
                             std::uint32_t /*second_length*/, std::uint8_t key_check, const void* companion,
                             AssembledRequest& result) {
    const std::uint8_t ctx_len = context ? context_length : 0;
    if (const auto code = check_data(variant, data, data_length, ctx_len); code != rc::kSuccess) return code;
    const std::uint32_t l = half_length;
    if (l == 0 && (data || first_part || data_length != 0)) return kRcInvalidParameter;
    if (l != 0 && !first_part) return kRcInvalidParameter;
    if (!data && data_length != 0) return kRcInvalidParameter;
    if (call_mode == kCallModeWithCompanion && companion == nullptr) return kRcInvalidParameter;

    const bool prefix = l != 0 && variant != kEddsaPure;
    RequestDescriptor d = crypto_descriptor(kOpEddsaVerify, session_handle, key_handle);
    // Wire bytes 02, L.
    d.param_a = static_cast<std::uint16_t>(0x02 | ((l & 0xFF) << 8));
    d.call_mode = call_mode;

    const auto head = leading_input(prefix, ctx_len, data_length);
    const auto key = be64(key_handle);
    Dom2 dom2;
    const std::uint64_t half = pad8(l);
    const std::uint64_t first_len = second_part ? half : 2 * half;
    add_input(d, head, 8, 8);
    add_input(d, first_part.value_or(ByteView{}), first_len, first_len);
    if (second_part) add_input(d, *second_part, half, half);
    add_input(d, key, 8, 8);
    if (prefix) add_dom2(d, dom2, variant, context, ctx_len);
    add_input(d, data.value_or(ByteView{}), data_length, data_length);
    d.in_total = static_cast<std::uint16_t>(input_sum(d));

    if (key_check != 0) {
        add_output(d, std::nullopt, 2, 2);
        d.out_total = 2;
        d.flag = 1;
    }
    return assemble_request(d, 0, 0, result);
}

}  // namespace velmora::marshaling
