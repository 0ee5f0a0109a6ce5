/*
 * Turns checked AES-GCM arguments into a request descriptor and hands it to assemble_request. The
 * two public builders fix the IV length at 12 and call the core functions, which also accept 16.
 * Each core validates first, then has make_head copy the IV, key handle and AAD into fixed blocks,
 * and add_head lays those blocks before the data. The parameter words, the input order and the
 * totals describe the same message, so a change to one of them has to be carried into the others.
 */
#include "marshaling/requests/gcm_requests.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace velmora::marshaling {

using namespace crypto_fields;

namespace {

constexpr std::uint32_t kLeadSize = 8;
constexpr std::uint16_t kEncryptParamB = 0x0021;
constexpr std::uint16_t kEncryptIv16 = 0x4000;
constexpr std::uint16_t kEncryptNoData = 0x8000;
constexpr std::uint16_t kHsmIvFlag = 0x8000;
constexpr std::uint16_t kDecryptBase = 4;
constexpr std::uint16_t kDecryptIv16 = 0x800;
constexpr std::uint16_t kDecryptNoData = 0x1000;

bool iv_length_ok(std::uint32_t iv_length) noexcept { return iv_length == 12 || iv_length == 16; }

// The pieces both commands lay before their data: AAD length block, IV block, key handle
// and the zero-padded AAD.
struct GcmHead {
    // Bytes 0 and 1 hold the AAD length in big-endian order and the other six stay zero.
    std::array<std::uint8_t, kLeadSize> lead{};
    std::array<std::uint8_t, kGcmIvBlockSize> iv{};
    std::array<std::uint8_t, 8> key{};
    std::vector<std::uint8_t> aad;
};

// Fails with 0x4000004B when an IV or AAD holds fewer bytes than its length says.
std::optional<GcmHead> make_head(const GcmInput& in, std::uint32_t iv_length) {
    // The caller must have passed iv_length through iv_length_ok: the copy below writes iv_length
    // bytes into a 16-byte block and does not check that bound itself. A 12-byte IV leaves the
    // last four bytes of the block zero.
    GcmHead h;
    put_be<std::uint16_t>(h.lead, 0, in.aad_length);
    if (!in.iv || in.iv->size() < iv_length) return std::nullopt;
    std::copy_n(in.iv->begin(), iv_length, h.iv.begin());
    h.key = key_handle_bytes(in.key_handle);
    if (in.aad_length != 0) {
        if (!in.aad || in.aad->size() < in.aad_length) return std::nullopt;
        // The buffer is zero-filled at its padded size before the copy, so the padding bytes are
        // defined: 20 bytes of AAD give 24 bytes, the last four zero.
        h.aad.assign(pad8(in.aad_length), 0);
        std::copy_n(in.aad->begin(), in.aad_length, h.aad.begin());
    }
    return h;
}

void add_head(RequestDescriptor& d, const GcmHead& h, std::uint16_t aad_length) {
    d.add_input(h.lead, kLeadSize);
    d.add_input(h.iv, kGcmIvBlockSize);
    d.add_input(h.key, 8);
    // The announced length is the unpadded one, while the buffer behind it has the padded size.
    // Without AAD the input is left out altogether.
    if (aad_length != 0) d.add_input(h.aad, aad_length);
}

}  // namespace

BuildResult aes_gcm_encrypt_core(const AesGcmEncryptArgs& a, std::uint32_t iv_length, bool hsm_generates_iv,
                                 AssembledRequest& result) {
    if (!call_mode_ok(a.call_mode, a.has_companion)) return build_result(rc::kBadArgument);
    if (!a.in.iv) return build_result(rc::kBadArgument);
    if (!a.output_length) return build_result(rc::kBadArgument);
    if (!a.tag_buffer) return build_result(rc::kBadArgument);
    if (a.in.data_length > kMaxCipherData) return build_result(rc::kDataTooLong);
    if (!iv_length_ok(iv_length)) return build_result(rc::kBadArgument);
    // An IV made by the HSM cannot be combined with call mode 1.
    if (hsm_generates_iv && a.call_mode == 1) return build_result(rc::kBadArgument);

    const auto head = make_head(a.in, iv_length);
    if (!head) return build_result(rc::kInvalidMessage);

    RequestDescriptor d = crypto_descriptor(kOpAesGcmEncrypt, a.session_handle, a.in.key_handle, a.call_mode);
    // The data length shares this word with the flag in bit 15, so 100 bytes with an HSM-generated
    // IV are sent as 0x8064.
    d.param_a = static_cast<std::uint16_t>(a.in.data_length | (hsm_generates_iv ? kHsmIvFlag : 0));
    // A 12-byte IV with data gives 0x0021; a 16-byte IV without data gives 0xC021.
    d.param_b = static_cast<std::uint16_t>(kEncryptParamB | (iv_length == 16 ? kEncryptIv16 : 0) |
                                           (a.in.data_length == 0 ? kEncryptNoData : 0));
    add_head(d, *head, a.in.aad_length);
    if (a.in.data_length != 0) add_sized_input(d, a.in.data, a.in.data_length, a.in.data_length);

    d.add_output(2, 2);
    d.add_output(kGcmIvBlockSize, kGcmIvBlockSize);
    if (a.ciphertext_buffer && a.in.data_length != 0) {
        // The ciphertext area is the smaller of the expected length and the data length, since GCM
        // ciphertext is as long as its plaintext. Expecting 64 bytes for 100 bytes of data
        // announces 64.
        const std::uint32_t ct = std::min<std::uint32_t>(*a.output_length, a.in.data_length);
        d.out_bufs[d.out_count] = *a.ciphertext_buffer;
        d.add_output(ct, ct);
    }
    // The tag comes last, so its output index is 3 with a ciphertext area and 2 without one. Using
    // out_count keeps the buffer beside its own output in both cases.
    d.out_bufs[d.out_count] = *a.tag_buffer;
    d.add_output(kGcmTagSize, kGcmTagSize);

    // The 32 is the length block, IV block and key handle (8 + 16 + 8). The AAD counts with its
    // padding here: 20 bytes of AAD and 100 of data give 32 + 24 + 100 = 156.
    d.in_total = static_cast<std::uint16_t>(32 + pad8(a.in.aad_length) + a.in.data_length);
    d.out_total = static_cast<std::uint16_t>(output_total(d));
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_aes_gcm_encrypt_request(const AesGcmEncryptArgs& args, AssembledRequest& result) {
    return aes_gcm_encrypt_core(args, kGcmFrontIvLength, false, result);
}

BuildResult aes_gcm_decrypt_core(const AesGcmDecryptArgs& a, std::uint32_t iv_length, AssembledRequest& result) {
    if (!call_mode_ok(a.call_mode, a.has_companion)) return build_result(rc::kBadArgument);
    if (!a.output_length) return build_result(rc::kBadArgument);
    if (a.in.data_length > kMaxCipherData) return build_result(rc::kDataTooLong);
    if (!iv_length_ok(iv_length)) return build_result(rc::kBadArgument);
    if (!a.in.iv) return build_result(rc::kBadArgument);
    // The command keeps tag length / 4 - 1 in two bits: a longer tag would change the
    // neighbouring flags instead.
    if (a.tag_length == 0 || a.tag_length % 4 != 0 || a.tag_length > kGcmTagSize)
        return build_result(rc::kInvalidArguments);

    const auto head = make_head(a.in, iv_length);
    if (!head) return build_result(rc::kInvalidMessage);

    RequestDescriptor d = crypto_descriptor(kOpAesGcmDecrypt, a.session_handle, a.in.key_handle, a.call_mode);
    d.param_a = a.in.data_length;
    const auto mode = static_cast<std::uint16_t>(kDecryptBase | (iv_length == 16 ? kDecryptIv16 : 0) |
                                                 (a.in.data_length == 0 ? kDecryptNoData : 0) | (a.tag_length / 4 - 1));
    // The shift moves the tag field to bits 3 and 4. A 16-byte tag with a 12-byte IV gives (4 | 3)
    // << 3 = 0x38; a 16-byte IV adds 0x4000 and empty data adds 0x8000, the same bits encryption
    // uses for them.
    d.param_b = static_cast<std::uint16_t>(mode << 3);
    add_head(d, *head, a.in.aad_length);
    if (a.in.data_length != 0) add_sized_input(d, a.in.data, a.in.data_length, a.in.data_length);
    // The tag follows the data as the last input, and in_total below counts it.
    add_sized_input(d, a.tag, a.tag_length, a.tag_length);

    if (a.plaintext_buffer) {
        d.out_bufs[d.out_count] = *a.plaintext_buffer;
        d.add_output(*a.output_length, *a.output_length);
    }
    d.in_total = static_cast<std::uint16_t>(32 + pad8(a.in.aad_length) + a.in.data_length + a.tag_length);
    d.out_total = static_cast<std::uint16_t>(output_total(d));
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_aes_gcm_decrypt_request(const AesGcmDecryptArgs& args, AssembledRequest& result) {
    return aes_gcm_decrypt_core(args, kGcmFrontIvLength, result);
}

}  // namespace velmora::marshaling
