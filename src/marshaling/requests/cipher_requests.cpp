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

ReturnCode cbc_request(std::uint16_t opcode, std::uint32_t iv_length, std::uint32_t session_handle,
                       std::uint32_t call_mode, const CipherData& data, OptOutBytes output,
                       const std::uint32_t* output_length, OptInBytes iv, std::uint64_t key_handle,
                       AssembledRequest& result) {
    const std::uint32_t len = output_length != nullptr ? *output_length : 0;
    return lay_cipher(opcode, session_handle, call_mode, 0, iv, iv_length, key_handle, data, {output, len, len},
                      result);
}

// The generic builders' checks; AES additionally needs data and an output buffer.
ReturnCode generic_checks(bool aes, std::uint32_t call_mode, const CipherData& data, const OptOutBytes& output,
                          std::uint32_t cipher_mode, CallModeCompanion companion) {
    if (aes && !data.bytes) return rc::kBadArgument;
    if (aes && !output) return rc::kBadArgument;
    if (!call_mode_ok(call_mode, companion)) return rc::kBadArgument;
    if (data.length > kMaxCipherData) return rc::kDataTooLong;
    if (cipher_mode != kCipherModeCbc && cipher_mode != kCipherModeEcb) return rc::kBadArgument;
    return rc::kSuccess;
}

ReturnCode aes_core(std::uint16_t opcode, std::uint32_t session_handle, std::uint32_t call_mode,
                    const CipherData& data, OptOutBytes output, std::uint32_t cipher_mode, OptInBytes iv,
                    std::uint64_t key_handle, CallModeCompanion companion, AssembledRequest& result) {
    if (const auto code = generic_checks(true, call_mode, data, output, cipher_mode, companion); code != rc::kSuccess)
        return code;
    const bool cbc = cipher_mode == kCipherModeCbc;
    const std::uint32_t out_len = cbc ? (data.length + kAesBlock - 1) / kAesBlock * kAesBlock : data.length;
    return lay_cipher(opcode, session_handle, call_mode, static_cast<std::uint16_t>(cipher_mode << 3), iv,
                      cbc ? kAesBlock : 0, key_handle, data, {output, out_len, data.length}, result);
}

ReturnCode des3_core(std::uint16_t opcode, std::uint32_t session_handle, std::uint32_t call_mode,
                     const CipherData& data, OptOutBytes output, std::uint32_t cipher_mode, OptInBytes iv,
                     std::uint64_t key_handle, CallModeCompanion companion, AssembledRequest& result) {
    if (const auto code = generic_checks(false, call_mode, data, output, cipher_mode, companion); code != rc::kSuccess)
        return code;
    const bool cbc = cipher_mode == kCipherModeCbc;
    return lay_cipher(opcode, session_handle, call_mode, static_cast<std::uint16_t>(cipher_mode << 3), iv,
                      cbc ? kDes3Block : 0, key_handle, data,
                      {output, std::uint32_t{data.length} + kDes3Block - 1, data.length}, result);
}

ReturnCode ctr_request(std::uint16_t opcode, std::uint32_t session_handle, std::uint32_t call_mode,
                       const CipherData& data, OptOutBytes output, OptInBytes counter_block, std::uint64_t key_handle,
                       CallModeCompanion companion, AssembledRequest& result) {
    if (!call_mode_ok(call_mode, companion)) return rc::kBadArgument;
    if (!data.bytes) return rc::kBadArgument;
    if (!counter_block) return rc::kBadArgument;
    if (data.length > kMaxCipherData) return rc::kDataTooLong;
    return lay_cipher(opcode, session_handle, call_mode, data.length, counter_block, kAesBlock, key_handle, data,
                      {output, data.length, data.length}, result);
}

}  // namespace

ReturnCode build_aes_cbc_encrypt_request(std::uint32_t session_handle, std::uint32_t call_mode, CipherData data,
                                         OptOutBytes output, const std::uint32_t* output_length, OptInBytes iv,
                                         std::uint64_t key_handle, CallModeCompanion companion,
                                         AssembledRequest& result) {
    if (!call_mode_ok(call_mode, companion)) return rc::kBadArgument;
    if (output_length == nullptr) return rc::kBadArgument;
    if (data.length > kMaxCipherData) return rc::kDataTooLong;
    return cbc_request(kOpAesEncrypt, kAesBlock, session_handle, call_mode, data, output, output_length, iv,
                       key_handle, result);
}

ReturnCode build_aes_cbc_decrypt_request(std::uint32_t session_handle, std::uint32_t call_mode, CipherData data,
                                         OptOutBytes output, const std::uint32_t* output_length, OptInBytes iv,
                                         std::uint64_t key_handle, CallModeCompanion companion,
                                         AssembledRequest& result) {
    if (!call_mode_ok(call_mode, companion)) return rc::kBadArgument;
    if (data.length % kAesBlock != 0) return rc::kDataLengthInvalid;
    if (data.length > kMaxCipherData) return rc::kDataTooLong;
    if (output_length == nullptr) return rc::kBadArgument;
    return cbc_request(kOpAesDecrypt, kAesBlock, session_handle, call_mode, data, output, output_length, iv,
                       key_handle, result);
}

ReturnCode build_des3_cbc_encrypt_request(std::uint32_t session_handle, std::uint32_t call_mode, CipherData data,
                                          OptOutBytes output, const std::uint32_t* output_length, OptInBytes iv,
                                          std::uint64_t key_handle, CallModeCompanion companion,
                                          AssembledRequest& result) {
    if (!call_mode_ok(call_mode, companion)) return rc::kBadArgument;
    if (output_length == nullptr) return rc::kBadArgument;
    if (data.length > kMaxCipherData) return rc::kDataTooLong;
    return cbc_request(kOpDes3Encrypt, kDes3Block, session_handle, call_mode, data, output, output_length, iv,
                       key_handle, result);
}

ReturnCode build_des3_cbc_decrypt_request(std::uint32_t session_handle, std::uint32_t call_mode, CipherData data,
                                          OptOutBytes output, const std::uint32_t* output_length, OptInBytes iv,
                                          std::uint64_t key_handle, CallModeCompanion companion,
                                          AssembledRequest& result) {
    if (!call_mode_ok(call_mode, companion)) return rc::kBadArgument;
    if (data.length > kMaxCipherData) return rc::kDataTooLong;
    if (output_length == nullptr) return rc::kBadArgument;
    return cbc_request(kOpDes3Decrypt, kDes3Block, session_handle, call_mode, data, output, output_length, iv,
                       key_handle, result);
}

ReturnCode aes_encrypt_core(std::uint32_t session_handle, std::uint32_t call_mode, CipherData data,
                            OptOutBytes output, std::uint32_t cipher_mode, OptInBytes iv, std::uint64_t key_handle,
                            CallModeCompanion companion, AssembledRequest& result) {
    return aes_core(kOpAesEncrypt, session_handle, call_mode, data, output, cipher_mode, iv, key_handle, companion,
                    result);
}

ReturnCode aes_decrypt_core(std::uint32_t session_handle, std::uint32_t call_mode, CipherData data,
                            OptOutBytes output, std::uint32_t cipher_mode, OptInBytes iv, std::uint64_t key_handle,
                            CallModeCompanion companion, AssembledRequest& result) {
    return aes_core(kOpAesDecrypt, session_handle, call_mode, data, output, cipher_mode, iv, key_handle, companion,
                    result);
}

ReturnCode des3_encrypt_core(std::uint32_t session_handle, std::uint32_t call_mode, CipherData data,
                             OptOutBytes output, std::uint32_t cipher_mode, OptInBytes iv, std::uint64_t key_handle,
                             CallModeCompanion companion, AssembledRequest& result) {
    return des3_core(kOpDes3Encrypt, session_handle, call_mode, data, output, cipher_mode, iv, key_handle, companion,
                     result);
}

ReturnCode des3_decrypt_core(std::uint32_t session_handle, std::uint32_t call_mode, CipherData data,
                             OptOutBytes output, std::uint32_t cipher_mode, OptInBytes iv, std::uint64_t key_handle,
                             CallModeCompanion companion, AssembledRequest& result) {
    return des3_core(kOpDes3Decrypt, session_handle, call_mode, data, output, cipher_mode, iv, key_handle, companion,
                     result);
}

ReturnCode build_aes_ecb_encrypt_request(std::uint32_t session_handle, std::uint32_t call_mode, CipherData data,
                                         OptOutBytes output, std::uint64_t key_handle, CallModeCompanion companion,
                                         AssembledRequest& result) {
    return aes_encrypt_core(session_handle, call_mode, data, output, kCipherModeEcb, std::nullopt, key_handle,
                            companion, result);
}

ReturnCode build_aes_ecb_decrypt_request(std::uint32_t session_handle, std::uint32_t call_mode, CipherData data,
                                         OptOutBytes output, std::uint64_t key_handle, CallModeCompanion companion,
                                         AssembledRequest& result) {
    return aes_decrypt_core(session_handle, call_mode, data, output, kCipherModeEcb, std::nullopt, key_handle,
                            companion, result);
}

ReturnCode build_des3_ecb_encrypt_request(std::uint32_t session_handle, std::uint32_t call_mode, CipherData data,
                                          OptOutBytes output, std::uint64_t key_handle, CallModeCompanion companion,
                                          AssembledRequest& result) {
    return des3_encrypt_core(session_handle, call_mode, data, output, kCipherModeEcb, std::nullopt, key_handle,
                             companion, result);
}

ReturnCode build_des3_ecb_decrypt_request(std::uint32_t session_handle, std::uint32_t call_mode, CipherData data,
                                          OptOutBytes output, std::uint64_t key_handle, CallModeCompanion companion,
                                          AssembledRequest& result) {
    return des3_decrypt_core(session_handle, call_mode, data, output, kCipherModeEcb, std::nullopt, key_handle,
                             companion, result);
}

ReturnCode build_aes_ctr_encrypt_request(std::uint32_t session_handle, std::uint32_t call_mode, CipherData data,
                                         OptOutBytes output, OptInBytes counter_block, std::uint64_t key_handle,
                                         CallModeCompanion companion, AssembledRequest& result) {
    return ctr_request(kOpAesCtrEncrypt, session_handle, call_mode, data, output, counter_block, key_handle, companion,
                       result);
}

ReturnCode build_aes_ctr_decrypt_request(std::uint32_t session_handle, std::uint32_t call_mode, CipherData data,
                                         OptOutBytes output, OptInBytes counter_block, std::uint64_t key_handle,
                                         CallModeCompanion companion, AssembledRequest& result) {
    return ctr_request(kOpAesCtrDecrypt, session_handle, call_mode, data, output, counter_block, key_handle, companion,
                       result);
}

}  // namespace velmora::marshaling
