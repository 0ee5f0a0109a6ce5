#include "marshaling/requests/rsa_requests.hpp"

#include <array>

namespace velmora::marshaling {

using namespace asym;

namespace {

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

// The common shape of PKCS#1 verify and decrypt: the signature or the ciphertext.
struct PkcsPrivateInput {
    std::uint16_t length = 0;
    OptBytes bytes;
    bool required = false;
};

template <class Args>
BuildResult pkcs_private_input(std::uint16_t short_opcode, std::uint16_t long_opcode, const Args& a,
                               const PkcsPrivateInput& input, AssembledRequest& result) {
    if (companion_missing(a.call_mode, a.has_companion)) return build_result(kRcInvalidParameter);
    if (a.block_mode > 1) return build_result(kRcBlockModeInvalid);
    if (!a.length_cell) return build_result(kRcInvalidParameter);
    if (input.required && !input.bytes) return build_result(kRcInvalidParameter);
    if (a.class_selector > 1) return build_result(kRcInvalidParameter);
    if (!pkcs_input_length_ok(input.length)) return build_result(kRcDataLengthRange);

    const std::uint16_t opcode = input.length <= kRsaPkcsShortInput ? short_opcode : long_opcode;
    RequestDescriptor d = crypto_descriptor(opcode, a.session_handle, a.key_handle);
    d.call_mode = a.call_mode;
    d.param_a = input.length;
    d.param_b = static_cast<std::uint16_t>(a.block_mode);
    const auto key = be64(a.key_handle);
    add_input(d, key, 8, 8);
    add_input(d, input.bytes.value_or(ByteView{}), input.length, input.length);
    return build_result(finish_padded(d, a.output, *a.length_cell, a.class_selector, result));
}

BuildResult pkcs_public_input(std::uint16_t opcode, const RsaPkcsSignArgs& a, AssembledRequest& result) {
    if (companion_missing(a.call_mode, a.has_companion)) return build_result(kRcInvalidParameter);
    if (a.block_mode > 1) return build_result(kRcBlockModeInvalid);
    if (!a.length_cell) return build_result(kRcInvalidParameter);

    RequestDescriptor d = crypto_descriptor(opcode, a.session_handle, a.key_handle);
    d.call_mode = a.call_mode;
    d.param_b = static_cast<std::uint16_t>(a.block_mode);
    const auto key = be64(a.key_handle);
    add_input(d, key, 8, 8);
    add_input(d, a.data.value_or(ByteView{}), a.data_length, a.data_length);
    return build_result(finish_padded(d, a.output, *a.length_cell, 0, result));
}

}  // namespace

BuildResult rsa_raw_request(const RsaRawArgs& a, AssembledRequest& result) {
    RequestDescriptor d =
        crypto_descriptor(a.private_operation ? kOpRsaPrivate : kOpRsaPublic, a.session_handle, a.key_handle);
    d.call_mode = a.call_mode;
    d.param_a = a.output_length;
    const auto key = be64(a.key_handle);
    add_input(d, key, 8, 8);
    add_input(d, a.data.value_or(ByteView{}), a.data_length, a.data_length);
    add_output(d, a.output, a.output_length, a.output_length);
    d.in_total = static_cast<std::uint16_t>(input_sum(d));
    d.out_total = a.output_length;
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult rsa_pkcs_verify_request(const RsaPkcsVerifyArgs& a, AssembledRequest& result) {
    return pkcs_private_input(kOpRsaPkcsVerifyShort, kOpRsaPkcsVerify, a, {a.signature_length, a.signature, false},
                              result);
}

BuildResult rsa_pkcs_decrypt_request(const RsaPkcsDecryptArgs& a, AssembledRequest& result) {
    return pkcs_private_input(kOpRsaPkcsDecryptShort, kOpRsaPkcsDecrypt, a, {a.ciphertext_length, a.ciphertext, true},
                              result);
}

BuildResult rsa_pkcs_sign_request(const RsaPkcsSignArgs& a, AssembledRequest& result) {
    return pkcs_public_input(kOpRsaPkcsSign, a, result);
}

BuildResult rsa_pkcs_encrypt_request(const RsaPkcsEncryptArgs& a, AssembledRequest& result) {
    return pkcs_public_input(kOpRsaPkcsEncrypt, a, result);
}

BuildResult rsa_oaep_decrypt_request(const RsaOaepDecryptArgs& a, AssembledRequest& result) {
    if (companion_missing(a.call_mode, a.has_companion)) return build_result(kRcInvalidParameter);
    if (!a.length_cell || a.class_selector > 1) return build_result(kRcInvalidParameter);
    if (a.padding != kRsaPaddingOaep || digest_length_of(a.hash_type) == 0) return build_result(kRcInvalidParameter);

    RequestDescriptor d = crypto_descriptor(kOpRsaPublic, a.session_handle, a.key_handle);
    d.call_mode = a.call_mode;
    d.param_a = a.ciphertext_length;
    d.param_b = rsa_padding_word(a.hash_type, kRsaPaddingOaep, false);
    const auto key = be64(a.key_handle);
    add_input(d, key, 8, 8);
    add_input(d, a.ciphertext.value_or(ByteView{}), a.ciphertext_length, a.ciphertext_length);
    return build_result(finish_padded(d, a.output, *a.length_cell, a.class_selector, result));
}

BuildResult rsa_oaep_encrypt_request(const RsaOaepEncryptArgs& a, AssembledRequest& result) {
    if (companion_missing(a.call_mode, a.has_companion)) return build_result(kRcInvalidParameter);
    if (!a.length_cell) return build_result(kRcInvalidParameter);
    if (a.padding != kRsaPaddingOaep || digest_length_of(a.hash_type) == 0) return build_result(kRcInvalidParameter);

    RequestDescriptor d =
        crypto_descriptor(a.opcode_flag ? kOpRsaPrivate : kOpRsaPublic, a.session_handle, a.key_handle);
    d.call_mode = a.call_mode;
    d.param_b = rsa_padding_word(a.hash_type, kRsaPaddingOaep, true);
    const auto key = be64(a.key_handle);
    add_input(d, key, 8, 8);
    add_input(d, a.plaintext.value_or(ByteView{}), a.plaintext_length, a.plaintext_length);
    return build_result(finish_padded(d, a.output, *a.length_cell, 0, result));
}

BuildResult rsa_pss_sign_request(const RsaPssSignArgs& a, AssembledRequest& result) {
    if (companion_missing(a.call_mode, a.has_companion)) return build_result(kRcInvalidParameter);
    if (!a.length_cell) return build_result(kRcInvalidParameter);
    if (a.padding != kRsaPaddingPss) return build_result(kRcInvalidParameter);
    // A hash type without a known digest size never matches.
    const std::uint32_t size = digest_length_of(a.hash_type);
    if (size == 0 || a.digest_length != size) return build_result(kRcInvalidParameter);

    RequestDescriptor d =
        crypto_descriptor(a.opcode_flag ? kOpRsaPrivate : kOpRsaPublic, a.session_handle, a.key_handle);
    d.call_mode = a.call_mode;
    d.param_a = a.salt_flag ? kRsaEncodeFlag : 0;
    d.param_b = rsa_padding_word(a.hash_type, kRsaPaddingPss, true);
    const auto salt = be64(a.salt_length);
    const auto key = be64(a.key_handle);
    if (a.salt_flag) add_input(d, salt, 8, 8);
    add_input(d, key, 8, 8);
    add_input(d, a.digest.value_or(ByteView{}), a.digest_length, a.digest_length);
    return build_result(finish_padded(d, a.output, *a.length_cell, 0, result));
}

BuildResult rsa_pss_verify_request(const RsaPssVerifyArgs& a, AssembledRequest& result) {
    if (a.call_mode == kCallModeWithCompanion) return build_result(kRcInvalidParameter);
    if (a.padding != kRsaPaddingPss) return build_result(kRcInvalidParameter);
    const std::uint32_t size = digest_length_of(a.hash_type);
    if (size == 0 || a.digest_length != size) return build_result(kRcInvalidParameter);
    if (!a.signature || (!a.digest && a.digest_length != 0)) return build_result(kRcInvalidParameter);

    RequestDescriptor d = crypto_descriptor(kOpRsaPublic, a.session_handle, a.key_handle);
    d.call_mode = a.call_mode;
    d.param_a = static_cast<std::uint16_t>(a.signature_length + (a.salt_flag ? kRsaEncodeFlag : 0));
    d.param_b = rsa_padding_word(a.hash_type, kRsaPaddingPss, false);
    const auto salt = be64(a.salt_length);
    const auto key = be64(a.key_handle);
    if (a.salt_flag) add_input(d, salt, 8, 8);
    add_input(d, key, 8, 8);
    add_input(d, *a.signature, a.signature_length, a.signature_length);
    add_input(d, a.digest.value_or(ByteView{}), a.digest_length, a.digest_length);
    // The builder's own answer area: the HSM may answer up to 512 bytes.
    std::array<std::uint8_t, kRsaPssVerifyOutput> own{};
    return build_result(finish_padded(d, OptOutput(own), kRsaPssVerifyOutput, 0, result));
}

}  // namespace velmora::marshaling
