/*
 * Builds EdDSA sign and verify requests whose inputs vary with variant, context and signature
 * split. Shared helpers check the data length, write the leading 8 bytes and add the dom2 prefix,
 * so both commands frame a message alike. The input total is taken from the descriptor once its
 * inputs are in place, because the prefix and data have no fixed size. The verify front checks
 * only the part lengths and leaves the remaining rules to the core.
 */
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
    // A prehash is a SHA-512 digest, hence exactly 64 bytes; without data this rule does not
    // apply.
    if (variant == kEddsaPrehash && data && data_length != 64) return kRcInvalidParameter;
    if (variant == kEddsaPure && data_length > kEddsaMaxData) return kRcDataLengthRange;
    // Context and data share the limit: a 10-byte context leaves 15990 bytes for data. The context
    // length counts for the pure variant too, although no prefix travels there.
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

// Writes text, flag byte, length byte, context and zero padding, in that order. The descriptor
// refers to the two single bytes, so the caller owns `dom2` and keeps it until the request is
// assembled.
void add_dom2(RequestDescriptor& d, Dom2& dom2, std::uint32_t variant, const OptBytes& context,
              std::uint8_t context_length) {
    dom2.prehash[0] = variant == kEddsaPrehash ? 1 : 0;
    dom2.context_length[0] = context_length;
    add_input(d, dom2_text(), kEd25519Dom2Text.size(), kEd25519Dom2Text.size());
    add_input(d, dom2.prehash, 1, 1);
    add_input(d, dom2.context_length, 1, 1);
    if (context && context_length != 0) add_input(d, *context, context_length, context_length);
    // The 32-byte text is already a multiple of 8, so only the two bytes and the context matter.
    // No context gives 6 bytes of padding (40 in all), a 5-byte context gives 1, and a 6-byte
    // context none.
    const std::size_t pad = (8 - (context_length + 2u) % 8) % 8;
    if (pad != 0) add_input(d, kZeroPad, pad, pad);
}

std::array<std::uint8_t, 8> leading_input(bool prefix, std::uint8_t context_length, std::uint16_t data_length) {
    std::array<std::uint8_t, 8> head{};
    // The prefix length leaves out the zero padding: a 5-byte context gives 39, although 40 bytes
    // travel.
    put_be<std::uint16_t>(head, 4, prefix ? static_cast<std::uint16_t>(kDom2Length + context_length) : 0);
    put_be<std::uint16_t>(head, 6, data_length);
    return head;
}

}  // namespace

BuildResult build_eddsa_sign_request(const EddsaSignArgs& a, AssembledRequest& result) {
    // A missing context travels with length 0.
    const std::uint8_t ctx_len = a.context ? a.context_length : 0;
    if (const auto code = check_data(a.variant, a.data, a.data_length, ctx_len); code != rc::kSuccess)
        return build_result(code);
    if (!a.half_length) return build_result(kRcInvalidParameter);
    const std::uint16_t l = *a.half_length;
    // L may be 0 only when there is neither data to sign nor a first output to fill.
    if (l == 0 && (a.data || a.first_output)) return build_result(kRcInvalidParameter);
    if (companion_missing(a.call_mode, a.has_companion)) return build_result(kRcInvalidParameter);

    // With L = 0 the prefix is dropped for every variant, and its length in the head is then 0.
    const bool prefix = l != 0 && a.variant != kEddsaPure;
    RequestDescriptor d = crypto_descriptor(kOpEddsaSign, a.session_handle, a.key_handle);
    d.param_a = swapped16(l);
    d.flag = 1;
    d.call_mode = a.call_mode;

    const auto head = leading_input(prefix, ctx_len, a.data_length);
    const auto key = be64(a.key_handle);
    Dom2 dom2;
    add_input(d, head, 8, 8);
    add_input(d, key, 8, 8);
    add_input(d, kZeroBlock, kEddsaZeroBlock, kEddsaZeroBlock);
    if (prefix) add_dom2(d, dom2, a.variant, a.context, ctx_len);
    if (a.data) add_input(d, *a.data, a.data_length, a.data_length);
    // Has to follow the last input. Ed25519ph without a context gives 8 + 8 + 120 + 40 + 64 = 240.
    d.in_total = static_cast<std::uint16_t>(input_sum(d));
    d.out_total = static_cast<std::uint16_t>(2 + 2 * pad8(l));

    add_output(d, std::nullopt, 2, 2);
    if (a.first_output) {
        // A lone first buffer takes the whole signature, 64 bytes for L = 32; with a second buffer
        // each takes 32. The total of 66 is the same either way.
        const std::uint64_t len = a.second_output ? pad8(l) : 2 * pad8(l);
        add_output(d, a.first_output, len, len);
    }
    if (a.second_output) add_output(d, a.second_output, pad8(l), pad8(l));
    return build_result(assemble_request(d, 0, 0, result));
}

// A part that is not given must have length 0. For L = 32 the lengths must be 64 alone or 32 and
// 32; a missing first part therefore passes only with L = 0.
BuildResult build_eddsa_verify_request(const EddsaVerifyArgs& a, AssembledRequest& result) {
    if (!a.second_part && a.second_length != 0) return build_result(kRcInvalidParameter);
    if (!a.first_part && a.first_length != 0) return build_result(kRcInvalidParameter);
    const std::uint64_t half = pad8(a.half_length);
    if (!a.second_part) {
        if (a.first_length != 2 * half) return build_result(kRcInvalidParameter);
    } else if (a.first_length != half || a.second_length != half) {
        return build_result(kRcInvalidParameter);
    }
    return eddsa_verify_core(a, false, result);
}

BuildResult eddsa_verify_core(const EddsaVerifyArgs& a, bool key_check, AssembledRequest& result) {
    const std::uint8_t ctx_len = a.context ? a.context_length : 0;
    if (const auto code = check_data(a.variant, a.data, a.data_length, ctx_len); code != rc::kSuccess)
        return build_result(code);
    const std::uint32_t l = a.half_length;
    // L = 0 stands for a request without signature and data, so anything given along with it is
    // refused.
    if (l == 0 && (a.data || a.first_part || a.data_length != 0)) return build_result(kRcInvalidParameter);
    if (l != 0 && !a.first_part) return build_result(kRcInvalidParameter);
    if (!a.data && a.data_length != 0) return build_result(kRcInvalidParameter);
    if (companion_missing(a.call_mode, a.has_companion)) return build_result(kRcInvalidParameter);

    const bool prefix = l != 0 && a.variant != kEddsaPure;
    RequestDescriptor d = crypto_descriptor(kOpEddsaVerify, a.session_handle, a.key_handle);
    // Wire bytes 02, L.
    d.param_a = static_cast<std::uint16_t>(0x02 | ((l & 0xFF) << 8));
    d.call_mode = a.call_mode;

    const auto head = leading_input(prefix, ctx_len, a.data_length);
    const auto key = be64(a.key_handle);
    Dom2 dom2;
    const std::uint64_t half = pad8(l);
    const std::uint64_t first_len = a.second_part ? half : 2 * half;
    add_input(d, head, 8, 8);
    // The empty fallback goes with length 0, because a missing first part is refused above unless
    // L is 0.
    add_input(d, a.first_part.value_or(ByteView{}), first_len, first_len);
    if (a.second_part) add_input(d, *a.second_part, half, half);
    add_input(d, key, 8, 8);
    if (prefix) add_dom2(d, dom2, a.variant, a.context, ctx_len);
    // Added even without data, unlike in signing; the length is then 0, as checked above.
    add_input(d, a.data.value_or(ByteView{}), a.data_length, a.data_length);
    d.in_total = static_cast<std::uint16_t>(input_sum(d));

    // Here the flag alone decides on the output, whatever L is, unlike in the ECDSA core, which
    // also wants L = 0.
    if (key_check) {
        add_output(d, std::nullopt, 2, 2);
        d.out_total = 2;
        d.flag = 1;
    }
    return build_result(assemble_request(d, 0, 0, result));
}

}  // namespace velmora::marshaling
