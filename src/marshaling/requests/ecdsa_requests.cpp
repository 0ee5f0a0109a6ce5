/*
 * Validates ECDSA arguments and lays them out as inputs padded to 8 bytes. Signing borrows the
 * caller's buffers where they reach the padded length and copies otherwise, while verifying copies
 * each value into a zero-filled area. Those areas live on the builder's stack, so the request must
 * be assembled before it returns. The verify front only forwards to the core, which also serves
 * key checks without signature or digest.
 */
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
    // A missing source is no error here: the area simply stays zero.
    if (!src) return true;
    if (len > area.size() || src->size() < len) return false;
    std::copy_n(src->begin(), len, area.begin());
    return true;
}

// The bytes a data input of `len` meaningful bytes padded to `padded` travels from: the
// caller's own when they cover the padded length (the assembler zeroes what follows
// `len`), else a copy in the zero-filled `area`; empty when missing. Nothing when `src`
// holds fewer than `len` bytes.
std::optional<ByteView> padded_input(Area& area, const OptBytes& src, std::size_t len, std::size_t padded) {
    if (!src) return ByteView{};
    // A 20-byte digest pads to 24: a 24-byte buffer is used in place, one of exactly 20 bytes is
    // copied so that nothing is read past its end.
    if (len <= area.size() && src->size() >= padded) return src->first(padded);
    if (!copy_into(area, src, len)) return std::nullopt;
    return ByteView(area);
}

}  // namespace

BuildResult build_ecdsa_sign_request(const EcdsaSignArgs& a, AssembledRequest& result) {
    // Zero is accepted as long as the length is given; the optional is what tells zero from
    // missing.
    if (!a.half_length || *a.half_length > kEcdsaMaxHalfLength) return build_result(kRcInvalidParameter);
    if (!digest_length_is_valid(a.digest_length)) return build_result(kRcInvalidHashLength);
    if (companion_missing(a.call_mode, a.has_companion)) return build_result(kRcInvalidParameter);

    const std::uint16_t l = *a.half_length;
    Area first_area{};
    Area digest_area{};
    const auto first = padded_input(first_area, a.first_data, l, pad8(l));
    const auto digest = padded_input(digest_area, a.digest, a.digest_length, pad8(a.digest_length));
    if (!first || !digest) return build_result(rc::kInvalidMessage);

    RequestDescriptor d = crypto_descriptor(kOpEcdsaSign, a.session_handle, a.key_handle);
    d.param_a = swapped16(l);
    d.flag = 1;
    d.call_mode = a.call_mode;
    // The 16 covers the head and the key handle. With L = 66 and D = 64 the input is 16 + 72 + 64
    // = 152 bytes and the output 2 + 2 * 72 = 146.
    d.in_total = static_cast<std::uint16_t>(16 + pad8(l) + pad8(a.digest_length));
    d.out_total = static_cast<std::uint16_t>(2 + 2 * pad8(l));

    std::array<std::uint8_t, 8> head{};
    put_be<std::uint16_t>(head, 4, l);
    put_be<std::uint16_t>(head, 6, a.digest_length);
    const auto key = be64(a.key_handle);
    add_input(d, head, 8, 8);
    add_input(d, *first, pad8(l), l);
    add_input(d, key, 8, 8);
    add_input(d, *digest, pad8(a.digest_length), a.digest_length);

    // The length output has no receive area of its own. out_total above counts both halves even
    // when a buffer is not given and its slot is left out.
    add_output(d, std::nullopt, 2, 2);
    if (a.first_output) add_output(d, a.first_output, pad8(l), l);
    if (a.second_output) add_output(d, a.second_output, pad8(l), l);
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_ecdsa_verify_request(const EcdsaVerifyArgs& args, AssembledRequest& result) {
    return ecdsa_verify_core(args, false, result);
}

BuildResult ecdsa_verify_core(const EcdsaVerifyArgs& a, bool with_length_output, AssembledRequest& result) {
    if (!digest_length_is_valid(a.digest_length)) return build_result(kRcInvalidHashLength);
    // A key check skips these tests, yet the digest length above must still be one of the valid
    // ones.
    if (!a.key_check) {
        if (a.half_length == 0) return build_result(kRcInvalidParameter);
        if (!a.digest || !a.r || !a.s) return build_result(kRcInvalidParameter);
        if (companion_missing(a.call_mode, a.has_companion)) return build_result(kRcInvalidParameter);
    }
    const std::uint16_t l = a.half_length;
    // A given half has to fit its 80-byte area; the answer differs from the one signing gives for
    // the same limit.
    if ((a.r || a.s) && l > kEcdsaMaxHalfLength) return build_result(kRcSignatureTooLong);

    Area r_area{};
    Area s_area{};
    Area dig{};
    if (!copy_into(r_area, a.r, l) || !copy_into(s_area, a.s, l) || !copy_into(dig, a.digest, a.digest_length))
        return build_result(rc::kInvalidMessage);

    RequestDescriptor d = crypto_descriptor(kOpEcdsaVerify, a.session_handle, a.key_handle);
    d.param_a = swapped16(l);
    d.call_mode = a.call_mode;
    d.in_total = static_cast<std::uint16_t>(16 + 2 * pad8(l) + pad8(a.digest_length));

    std::array<std::uint8_t, 8> head{};
    // Unlike in the sign head, bytes 4 and 5 stay zero here; L travels in param_a only.
    put_be<std::uint16_t>(head, 6, a.digest_length);
    const auto key = be64(a.key_handle);
    // The copies travel even for a missing argument, as zero bytes of its padded length.
    add_input(d, head, 8, 8);
    // The order on the wire is s before r, the reverse of the usual signature order.
    add_input(d, s_area, pad8(l), l);
    add_input(d, r_area, pad8(l), l);
    add_input(d, key, 8, 8);
    add_input(d, dig, pad8(a.digest_length), a.digest_length);

    // L can be 0 only in a key check, since the tests above refuse it otherwise. In the other
    // cases no output is added.
    if (with_length_output && l == 0) {
        add_output(d, std::nullopt, 2, 2);
        d.out_total = 2;
        d.flag = 1;
    }
    return build_result(assemble_request(d, 0, 0, result));
}

}  // namespace velmora::marshaling
