#include "marshaling/requests/cipher_requests.hpp"

namespace velmora::marshaling {

using namespace crypto_fields;

namespace {

struct Output {
    OptOutBytes buffer;
    std::uint32_t length = 0;
    std::uint32_t word = 0;
};

// IV (when `iv_length` is not 0), key handle, data; one output when `out` has a buffer.
ReturnCode lay_cipher(std::uint16_t opcode, std::uint32_t session_handle, std::uint32_t call_mode,
                      std::uint16_t param_a, OptInBytes iv, std::uint32_t iv_length, std::uint64_t key_handle,
                      const CipherData& data, const Output& out, AssembledRequest& result) {
    RequestDescriptor d = crypto_descriptor(opcode, session_handle, key_handle, call_mode);
    d.param_a = param_a;
    const auto key = key_handle_bytes(key_handle);
    if (iv_length != 0) add_sized_input(d, iv, iv_length, iv_length);
    d.add_input(key, 8);
    add_sized_input(d, data.bytes, data.length, data.length);
    if (out.buffer) {
        d.out_bufs[0] = *out.buffer;
        d.add_output(out.length, out.word);
    }
    d.in_total = static_cast<std::uint16_t>(input_total(d));
    d.out_total = static_cast<std::uint16_t>(output_total(d));
    return assemble_request(d, 0, 0, result);
}

BuildResult cbc_request(std::uint16_t opcode, std::uint32_t iv_length, const CbcArgs& a, AssembledRequest& result) {
    const std::uint32_t len = a.output_length.value_or(0);
    return build_result(lay_cipher(opcode, a.session_handle, a.call_mode, 0, a.iv, iv_length, a.key_handle, a.data,
                                   {a.output, len, len}, result));
}

// The generic builders' checks; AES additionally needs data and an output buffer.
ReturnCode generic_checks(bool aes, const CipherCoreArgs& a) {
    if (aes && !a.data.bytes) return rc::kBadArgument;
    if (aes && !a.output) return rc::kBadArgument;
    if (!call_mode_ok(a.call_mode, a.has_companion)) return rc::kBadArgument;
    if (a.data.length > kMaxCipherData) return rc::kDataTooLong;
    if (a.cipher_mode != kCipherModeCbc && a.cipher_mode != kCipherModeEcb) return rc::kBadArgument;
    return rc::kSuccess;
}

BuildResult aes_core(std::uint16_t opcode, const CipherCoreArgs& a, AssembledRequest& result) {
    if (const auto code = generic_checks(true, a); code != rc::kSuccess) return build_result(code);
    const bool cbc = a.cipher_mode == kCipherModeCbc;
    const std::uint32_t out_len = cbc ? (a.data.length + kAesBlock - 1) / kAesBlock * kAesBlock : a.data.length;
    return build_result(lay_cipher(opcode, a.session_handle, a.call_mode,
                                   static_cast<std::uint16_t>(a.cipher_mode << 3), a.iv, cbc ? kAesBlock : 0,
                                   a.key_handle, a.data, {a.output, out_len, a.data.length}, result));
}

BuildResult des3_core(std::uint16_t opcode, const CipherCoreArgs& a, AssembledRequest& result) {
    if (const auto code = generic_checks(false, a); code != rc::kSuccess) return build_result(code);
    const bool cbc = a.cipher_mode == kCipherModeCbc;
    return build_result(lay_cipher(opcode, a.session_handle, a.call_mode,
                                   static_cast<std::uint16_t>(a.cipher_mode << 3), a.iv, cbc ? kDes3Block : 0,
                                   a.key_handle, a.data,
                                   {a.output, std::uint32_t{a.data.length} + kDes3Block - 1, a.data.length}, result));
}

BuildResult ctr_request(std::uint16_t opcode, const CtrArgs& a, AssembledRequest& result) {
    if (!call_mode_ok(a.call_mode, a.has_companion)) return build_result(rc::kBadArgument);
    if (!a.data.bytes) return build_result(rc::kBadArgument);
    if (!a.counter_block) return build_result(rc::kBadArgument);
    if (a.data.length > kMaxCipherData) return build_result(rc::kDataTooLong);
    return build_result(lay_cipher(opcode, a.session_handle, a.call_mode, a.data.length, a.counter_block, kAesBlock,
                                   a.key_handle, a.data, {a.output, a.data.length, a.data.length}, result));
}

// The generic core an ECB front runs.
CipherCoreArgs ecb_core_args(const EcbArgs& a) {
    return {.session_handle = a.session_handle,
            .call_mode = a.call_mode,
            .data = a.data,
            .output = a.output,
            .cipher_mode = kCipherModeEcb,
            .key_handle = a.key_handle,
            .has_companion = a.has_companion};
}

}  // namespace

BuildResult build_aes_cbc_encrypt_request(const AesCbcEncryptArgs& a, AssembledRequest& result) {
    if (!call_mode_ok(a.call_mode, a.has_companion)) return build_result(rc::kBadArgument);
    if (!a.output_length) return build_result(rc::kBadArgument);
    if (a.data.length > kMaxCipherData) return build_result(rc::kDataTooLong);
    return cbc_request(kOpAesEncrypt, kAesBlock, a, result);
}

BuildResult build_aes_cbc_decrypt_request(const AesCbcDecryptArgs& a, AssembledRequest& result) {
    if (!call_mode_ok(a.call_mode, a.has_companion)) return build_result(rc::kBadArgument);
    if (a.data.length % kAesBlock != 0) return build_result(rc::kDataLengthInvalid);
    if (a.data.length > kMaxCipherData) return build_result(rc::kDataTooLong);
    if (!a.output_length) return build_result(rc::kBadArgument);
    return cbc_request(kOpAesDecrypt, kAesBlock, a, result);
}

BuildResult build_des3_cbc_encrypt_request(const Des3CbcEncryptArgs& a, AssembledRequest& result) {
    if (!call_mode_ok(a.call_mode, a.has_companion)) return build_result(rc::kBadArgument);
    if (!a.output_length) return build_result(rc::kBadArgument);
    if (a.data.length > kMaxCipherData) return build_result(rc::kDataTooLong);
    return cbc_request(kOpDes3Encrypt, kDes3Block, a, result);
}

BuildResult build_des3_cbc_decrypt_request(const Des3CbcDecryptArgs& a, AssembledRequest& result) {
    if (!call_mode_ok(a.call_mode, a.has_companion)) return build_result(rc::kBadArgument);
    if (a.data.length > kMaxCipherData) return build_result(rc::kDataTooLong);
    if (!a.output_length) return build_result(rc::kBadArgument);
    return cbc_request(kOpDes3Decrypt, kDes3Block, a, result);
}

BuildResult aes_encrypt_core(const CipherCoreArgs& args, AssembledRequest& result) {
    return aes_core(kOpAesEncrypt, args, result);
}

BuildResult aes_decrypt_core(const CipherCoreArgs& args, AssembledRequest& result) {
    return aes_core(kOpAesDecrypt, args, result);
}

BuildResult des3_encrypt_core(const CipherCoreArgs& args, AssembledRequest& result) {
    return des3_core(kOpDes3Encrypt, args, result);
}

BuildResult des3_decrypt_core(const CipherCoreArgs& args, AssembledRequest& result) {
    return des3_core(kOpDes3Decrypt, args, result);
}

BuildResult build_aes_ecb_encrypt_request(const AesEcbEncryptArgs& args, AssembledRequest& result) {
    return aes_encrypt_core(ecb_core_args(args), result);
}

BuildResult build_aes_ecb_decrypt_request(const AesEcbDecryptArgs& args, AssembledRequest& result) {
    return aes_decrypt_core(ecb_core_args(args), result);
}

BuildResult build_des3_ecb_encrypt_request(const Des3EcbEncryptArgs& args, AssembledRequest& result) {
    return des3_encrypt_core(ecb_core_args(args), result);
}

BuildResult build_des3_ecb_decrypt_request(const Des3EcbDecryptArgs& args, AssembledRequest& result) {
    return des3_decrypt_core(ecb_core_args(args), result);
}

BuildResult build_aes_ctr_encrypt_request(const AesCtrEncryptArgs& args, AssembledRequest& result) {
    return ctr_request(kOpAesCtrEncrypt, args, result);
}

BuildResult build_aes_ctr_decrypt_request(const AesCtrDecryptArgs& args, AssembledRequest& result) {
    return ctr_request(kOpAesCtrDecrypt, args, result);
}

}  // namespace velmora::marshaling
