#include "marshaling/requests/rsa_requests.hpp"

#include <array>

namespace velmora::marshaling {

using namespace asym;

namespace {

bool companion_missing(std::uint32_t call_mode, const void* companion) {
    return call_mode == kCallModeWithCompanion && companion == nullptr;
}

bool pkcs_input_length_ok(std::uint16_t len) { return len >= kRsaPkcsMinInput && len <= kRsaPkcsMaxInput; }

// The outputs of a padded command and its totals, then the assembly. With class
// selector 1 the command carries no outputs: class 7, param_d from the caller's
// output area, out_total the cell.
ReturnCode finish_padded(RequestDescriptor& d, const OptOutput& output, std::uint16_t cell,
                         std::uint32_t class_selector, AssembledRequest& result) {
    d.flag = 1;
    d.in_total = static_cast<std::uint16_t>(input_sum(d));
    if (class_selector == 1) {
        d.cls = kClassRsaSelector1;
        if (output && output->size() >= 8) d.param_d = get_le<std::uint64_t>(*output, 0);
        d.out_total = cell;
        return assemble_request(d, 0, 0, result);
    }
    add_output(d, std::nullopt, 2, 2);
    if (output) add_output(d, output, cell, cell);
    d.out_total = static_cast<std::uint16_t>(2 + (output ? cell : 0));
    return assemble_request(d, 0, 0, result);
}

// The common shape of PKCS#1 verify and decrypt.
ReturnCode pkcs_private_input(std::uint16_t short_opcode, std::uint16_t long_opcode, std::uint32_t session_handle,
                              std::uint32_t call_mode, std::uint64_t key_handle, std::uint32_t block_mode,
                              std::uint16_t input_length, const OptBytes& input, const OptOutput& output,
                              std::uint32_t class_selector, std::optional<std::uint16_t> length_cell,
                              bool input_required, AssembledRequest& result) {
    if (block_mode > 1) return kRcBlockModeInvalid;
    if (!length_cell) return kRcInvalidParameter;
    if (input_required && !input) return kRcInvalidParameter;
    if (class_selector > 1) return kRcInvalidParameter;
    if (!pkcs_input_length_ok(input_length)) return kRcDataLengthRange;

    const std::uint16_t opcode = input_length <= kRsaPkcsShortInput ? short_opcode : long_opcode;
    RequestDescriptor d = crypto_descriptor(opcode, session_handle, key_handle);
    d.call_mode = call_mode;
    d.param_a = input_length;
    d.param_b = static_cast<std::uint16_t>(block_mode);
    const auto key = be64(key_handle);
    add_input(d, key, 8, 8);
    add_input(d, input.value_or(ByteView{}), input_length, input_length);
    return finish_padded(d, output, *length_cell, class_selector, result);
}

ReturnCode pkcs_public_input(std::uint16_t opcode, std::uint32_t session_handle, std::uint32_t call_mode,
                             std::uint64_t key_handle, std::uint32_t block_mode, std::uint16_t data_length,
                             const OptBytes& data, const OptOutput& output, std::optional<std::uint16_t> length_cell,
                             const void* companion, AssembledRequest& result) {
    if (companion_missing(call_mode, companion)) return kRcInvalidParameter;
    if (block_mode > 1) return kRcBlockModeInvalid;
    if (!length_cell) return kRcInvalidParameter;

    RequestDescriptor d = crypto_descriptor(opcode, session_handle, key_handle);
    d.call_mode = call_mode;
    d.param_b = static_cast<std::uint16_t>(block_mode);
    const auto key = be64(key_handle);
    add_input(d, key, 8, 8);
    add_input(d, data.value_or(ByteView{}), data_length, data_length);
    return finish_padded(d, output, *length_cell, 0, result);
}

}  // namespace

ReturnCode rsa_raw_request(std::uint32_t session_handle, std::uint32_t call_mode, std::uint64_t key_handle,
                           std::uint8_t private_operation, std::uint16_t data_length, OptBytes data,
                           std::uint16_t output_length, OptOutput output, const void* /*unused*/,
                           AssembledRequest& result) {
    RequestDescriptor d =
        crypto_descriptor(private_operation != 0 ? kOpRsaPrivate : kOpRsaPublic, session_handle, key_handle);
    d.call_mode = call_mode;
    d.param_a = output_length;
    const auto key = be64(key_handle);
    add_input(d, key, 8, 8);
    add_input(d, data.value_or(ByteView{}), data_length, data_length);
    add_output(d, output, output_length, output_length);
    d.in_total = static_cast<std::uint16_t>(input_sum(d));
    d.out_total = output_length;
    return assemble_request(d, 0, 0, result);
}

ReturnCode rsa_pkcs_verify_request(std::uint32_t session_handle, std::uint32_t call_mode, std::uint64_t key_handle,
                                   std::uint32_t block_mode, std::uint16_t signature_length, OptBytes signature,
                                   OptOutput output, std::uint32_t class_selector,
                                   std::optional<std::uint16_t> length_cell, const void* companion,
                                   AssembledRequest& result) {
    if (companion_missing(call_mode, companion)) return kRcInvalidParameter;
    return pkcs_private_input(kOpRsaPkcsVerifyShort, kOpRsaPkcsVerify, session_handle, call_mode, key_handle,
                              block_mode, signature_length, signature, output, class_selector, length_cell, false,
                              result);
}

ReturnCode rsa_pkcs_decrypt_request(std::uint32_t session_handle, std::uint32_t call_mode, std::uint64_t key_handle,
                                    std::uint32_t block_mode, std::uint16_t ciphertext_length, OptBytes ciphertext,
                                    OptOutput output, std::uint32_t class_selector,
                                    std::optional<std::uint16_t> length_cell, const void* companion,
                                    AssembledRequest& result) {
    if (companion_missing(call_mode, companion)) return kRcInvalidParameter;
    return pkcs_private_input(kOpRsaPkcsDecryptShort, kOpRsaPkcsDecrypt, session_handle, call_mode, key_handle,
                              block_mode, ciphertext_length, ciphertext, output, class_selector, length_cell, true,
                              result);
}

ReturnCode rsa_pkcs_sign_request(std::uint32_t session_handle, std::uint32_t call_mode, std::uint64_t key_handle,
                                 std::uint32_t block_mode, std::uint16_t data_length, OptBytes data, OptOutput output,
                                 std::optional<std::uint16_t> length_cell, const void* companion,
                                 AssembledRequest& result) {
    return pkcs_public_input(kOpRsaPkcsSign, session_handle, call_mode, key_handle, block_mode, data_length, data,
                             output, length_cell, companion, result);
}

ReturnCode rsa_pkcs_encrypt_request(std::uint32_t session_handle, std::uint32_t call_mode, std::uint64_t key_handle,
                                    std::uint32_t block_mode, std::uint16_t data_length, OptBytes data,
                                    OptOutput output, std::optional<std::uint16_t> length_cell, const void* companion,
                                    AssembledRequest& result) {
    return pkcs_public_input(kOpRsaPkcsEncrypt, session_handle, call_mode, key_handle, block_mode, data_length, data,
                             output, length_cell, companion, result);
}

ReturnCode rsa_oaep_decrypt_request(std::uint32_t session_handle, std::uint32_t call_mode, std::uint64_t key_handle,
                                    std::uint32_t padding, std::uint32_t hash_type, std::uint32_t /*unused*/,
                                    std::uint16_t ciphertext_length, OptBytes ciphertext, OptOutput output,
                                    std::optional<std::uint16_t> length_cell, std::uint32_t class_selector,
                                    const void* companion, AssembledRequest& result) {
    if (companion_missing(call_mode, companion)) return kRcInvalidParameter;
    if (!length_cell || class_selector > 1) return kRcInvalidParameter;
    if (padding != kRsaPaddingOaep || digest_length_of(hash_type) == 0) return kRcInvalidParameter;

    RequestDescriptor d = crypto_descriptor(kOpRsaPublic, session_handle, key_handle);
    d.call_mode = call_mode;
    d.param_a = ciphertext_length;
    d.param_b = rsa_padding_word(hash_type, kRsaPaddingOaep, false);
    const auto key = be64(key_handle);
    add_input(d, key, 8, 8);
    add_input(d, ciphertext.value_or(ByteView{}), ciphertext_length, ciphertext_length);
    return finish_padded(d, output, *length_cell, class_selector, result);
}

ReturnCode rsa_oaep_encrypt_request(std::uint32_t session_handle, std::uint32_t call_mode, std::uint64_t key_handle,
                                    std::uint32_t padding, std::uint32_t hash_type, std::uint8_t opcode_flag,
                                    std::uint16_t plaintext_length, OptBytes plaintext, OptOutput output,
                                    std::optional<std::uint16_t> length_cell, const void* companion,
                                    AssembledRequest& result) {
    if (companion_missing(call_mode, companion)) return kRcInvalidParameter;
    if (!length_cell) return kRcInvalidParameter;
    if (padding != kRsaPaddingOaep || digest_length_of(hash_type) == 0) return kRcInvalidParameter;

    RequestDescriptor d =
        crypto_descriptor(opcode_flag != 0 ? kOpRsaPrivate : kOpRsaPublic, session_handle, key_handle);
    d.call_mode = call_mode;
    d.param_b = rsa_padding_word(hash_type, kRsaPaddingOaep, true);
    const auto key = be64(key_handle);
    add_input(d, key, 8, 8);
    add_input(d, plaintext.value_or(ByteView{}), plaintext_length, plaintext_length);
    return finish_padded(d, output, *length_cell, 0, result);
}

ReturnCode rsa_pss_sign_request(std::uint32_t session_handle, std::uint32_t call_mode, std::uint64_t key_handle,
                                std::uint32_t padding, std::uint32_t hash_type, std::uint8_t opcode_flag,
                                std::uint16_t digest_length, OptBytes digest, std::uint8_t salt_flag,
                                std::uint32_t salt_length, OptOutput output, std::optional<std::uint16_t> length_cell,
                                const void* companion, AssembledRequest& result) {
    if (companion_missing(call_mode, companion)) return kRcInvalidParameter;
    if (!length_cell) return kRcInvalidParameter;
    if (padding != kRsaPaddingPss) return kRcInvalidParameter;
    // A hash type without a known digest size never matches.
    const std::uint32_t size = digest_length_of(hash_type);
    if (size == 0 || digest_length != size) return kRcInvalidParameter;

    RequestDescriptor d =
        crypto_descriptor(opcode_flag != 0 ? kOpRsaPrivate : kOpRsaPublic, session_handle, key_handle);
    d.call_mode = call_mode;
    d.param_a = salt_flag != 0 ? kRsaEncodeFlag : 0;
    d.param_b = rsa_padding_word(hash_type, kRsaPaddingPss, true);
    const auto salt = be64(salt_length);
    const auto key = be64(key_handle);
    if (salt_flag != 0) add_input(d, salt, 8, 8);
    add_input(d, key, 8, 8);
    add_input(d, digest.value_or(ByteView{}), digest_length, digest_length);
    return finish_padded(d, output, *length_cell, 0, result);
}

ReturnCode rsa_pss_verify_request(std::uint32_t session_handle, std::uint32_t call_mode, std::uint64_t key_handle,
                                  std::uint32_t padding, std::uint32_t hash_type, std::uint16_t digest_length,
                                  OptBytes digest, std::uint8_t salt_flag, std::uint32_t salt_length,
                                  OptBytes signature, std::uint16_t signature_length, const void* /*companion*/,
                                  AssembledRequest& result) {
    if (call_mode == kCallModeWithCompanion) return kRcInvalidParameter;
    if (padding != kRsaPaddingPss) return kRcInvalidParameter;
    const std::uint32_t size = digest_length_of(hash_type);
    if (size == 0 || digest_length != size) return kRcInvalidParameter;
    if (!signature || (!digest && digest_length != 0)) return kRcInvalidParameter;

    RequestDescriptor d = crypto_descriptor(kOpRsaPublic, session_handle, key_handle);
    d.call_mode = call_mode;
    d.param_a = static_cast<std::uint16_t>(signature_length + (salt_flag != 0 ? kRsaEncodeFlag : 0));
    d.param_b = rsa_padding_word(hash_type, kRsaPaddingPss, false);
    const auto salt = be64(salt_length);
    const auto key = be64(key_handle);
    if (salt_flag != 0) add_input(d, salt, 8, 8);
    add_input(d, key, 8, 8);
    add_input(d, *signature, signature_length, signature_length);
    add_input(d, digest.value_or(ByteView{}), digest_length, digest_length);
    // The builder's own answer area: the HSM may answer up to 512 bytes.
    std::array<std::uint8_t, kRsaPssVerifyOutput> own{};
    return finish_padded(d, OptOutput(own), kRsaPssVerifyOutput, 0, result);
}

}  // namespace velmora::marshaling
