/*
 * Builds the requests that carry keys and masked objects in and out of an HSM. Each builder checks
 * its arguments, fills a fixed-size record by byte offset, adds the variable parts as separate
 * inputs and lets set_totals_and_params finish the descriptor before assemble_request writes the
 * result. The secret wrap is a preset of the AES key wrap, and the encrypted-key import checks its
 * template and IV before passing them to unwrap_key_core. Record bytes that are not written stay
 * zero.
 */
#include "marshaling/requests/key_import_requests.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "marshaling/byte_order.hpp"
#include "marshaling/request_builder.hpp"
#include "marshaling/requests/key_generation_requests.hpp"
#include "marshaling/requests/mgmt_fields.hpp"
#include "marshaling/requests/object_search_requests.hpp"
#include "marshaling/template_validation.hpp"

namespace velmora::marshaling {

namespace {

using mgmt_fields::management_descriptor;
using mgmt_fields::kRecordAccess;
using mgmt_fields::set_totals_and_params;

constexpr std::uint32_t kExtractDefaultOutput = 8192 - kExtractResponseRecordSize;
constexpr std::uint32_t kUnwrapMechanismOne = 1;
constexpr std::uint32_t kUnwrapMechanismOneSent = 9;
constexpr std::uint32_t kUnwrapFlagMechanismOne = 0x2000;
constexpr std::uint32_t kZeroIvMechanism = 0x1091;

// Gives a length word as its own four-byte big-endian input, for layouts where the length stands
// directly before the data and outside the record.
std::array<std::uint8_t, 4> be_u32(std::uint32_t v) {
    std::array<std::uint8_t, 4> b{};
    put_be<std::uint32_t>(b, 0, v);
    return b;
}

}  // namespace

BuildResult build_import_public_key_request(const ImportPublicKeyArgs& args, AssembledRequest& result) {
    // These names bind by position, not by name, so reordering the members of the argument struct
    // silently changes what each one means. The other structured bindings in the builders below
    // depend on member order in the same way.
    const auto& [session_handle, key_data, tmpl, optional_output] = args;
    const auto count = validate_template(tmpl, kTemplateModeImport);
    if (!count || tmpl.empty()) return std::unexpected(rc::kInvalidArguments);
    // The length is sent as a 32-bit word, so a larger size would be cut by the cast below.
    if (key_data.size() > 0xFFFF'FFFF) return std::unexpected(rc::kInvalidArguments);
    RequestDescriptor d = management_descriptor(kOpImportPublicKey, session_handle);
    std::array<std::uint8_t, kImportPublicKeyRecordSize> rec{};
    put_be<std::uint32_t>(rec, 0, optional_output ? 1u : 0u);
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint32_t>(rec, 16, kRecordAccess);
    const auto prefix = template_prefix(*count, static_cast<std::uint32_t>(tmpl.size()));
    const auto key_len = be_u32(static_cast<std::uint32_t>(key_data.size()));
    d.add_input(rec);
    d.add_input(prefix);
    d.add_input(tmpl);
    d.add_input(key_len);
    // Empty key data still sends its length word, with value 0, but adds no data input.
    if (!key_data.empty()) d.add_input(key_data);
    d.add_output(static_cast<std::uint32_t>(kKeyHandleResponseSize));
    if (optional_output) d.add_output(*optional_output);
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_aes_key_wrap_request(const AesKeyWrapArgs& args, AssembledRequest& result) {
    // Here wrapping_key and iv have the same type, so swapping those two members would still
    // compile and exchange the key handle with the IV.
    const auto& [session_handle, wrapping_key, data, iv, output_length, direction, mechanism] = args;
    if (!data || data->empty() || data->size() > kMaxKeyData) return std::unexpected(rc::kInvalidArguments);
    // Unwrapping takes whole 8-byte blocks, so 24 bytes pass and 20 fail. Wrapping accepts any
    // length from 1 to kMaxKeyData, with no check of the length against the mechanism.
    if (direction > 1 || (direction == 0 && data->size() % 8 != 0)) return std::unexpected(rc::kInvalidArguments);
    if (mechanism == kZeroIvMechanism && iv != 0) return std::unexpected(rc::kInvalidArguments);
    RequestDescriptor d = management_descriptor(kOpAesKeyWrap, session_handle);
    d.param_e = wrapping_key;
    std::array<std::uint8_t, kAesKeyWrapRecordSize> rec{};
    // The mechanism stands at offset 8 in this record, not at 20 as in the unwrap record.
    put_be<std::uint32_t>(rec, 8, mechanism);
    put_be<std::uint32_t>(rec, 12, d.session);
    // The key handle is sent twice, in the descriptor's param_e and in the record, and both must
    // name the same key.
    put_be<std::uint64_t>(rec, 24, wrapping_key);
    put_be<std::uint32_t>(rec, 32, direction);
    put_be<std::uint32_t>(rec, 36, static_cast<std::uint32_t>(data->size()));
    put_be<std::uint64_t>(rec, 40, iv);
    d.add_input(rec);
    d.add_input(*data);
    d.add_output(16);
    if (output_length) d.add_output(*output_length);
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

std::size_t aes_key_wrap_payload_size(std::size_t data_length) noexcept {
    // The four descriptors are the record, the data, the 16-byte header output and the output
    // area. Adding an input or output to build_aes_key_wrap_request changes this sum; 32 bytes of
    // data add 48 + 32 to the fixed part and the descriptors.
    return kFixedPartSize + 4 * kBufferDescriptorSize + kAesKeyWrapRecordSize + data_length;
}

BuildResult build_secret_wrap_request(const SecretWrapArgs& args, AssembledRequest& result) {
    // The output length is always passed on, even when it is 0, so the request keeps the four
    // buffers that aes_key_wrap_payload_size counts. Empty data is still refused by the wrap
    // builder.
    return build_aes_key_wrap_request({.session_handle = args.session_handle,
                                       .wrapping_key = kInternalWrappingKey,
                                       .data = args.data,
                                       .iv = kDefaultKeyWrapIv,
                                       .output_length = args.output_length,
                                       .direction = 1,
                                       .mechanism = kAesKeyWrapPadMechanism},
                                      result);
}

BuildResult build_insert_masked_object_request(const InsertMaskedObjectArgs& args, AssembledRequest& result) {
    const auto& [session_handle, opcode, object_id, masked_data, user_flag] = args;
    // Accepted sizes are 8, 24, 40 and so on: whole 16-byte blocks plus 8.
    if (masked_data.empty() || masked_data.size() % 16 != 8) return std::unexpected(rc::kInvalidArguments);
    if (masked_data.size() > kMaxKeyData) return std::unexpected(rc::kInputTooLong);
    // The id limit is waived only for the user opcode with a non-zero user flag; the user opcode
    // alone is not enough.
    const bool user_with_flag = opcode == kOpInsertMaskedUser && user_flag != 0;
    // Only the low 17 bits count: 0x21000 masks to 0x1000 and passes, while 0x3A000 masks to
    // 0x1A000 and is refused.
    if (object_id != 0 && (object_id & 0x1FFFF) >= kMaskedObjectIdLimit && !user_with_flag)
        return std::unexpected(rc::kInvalidArguments);
    RequestDescriptor d = management_descriptor(opcode, session_handle);
    std::array<std::uint8_t, kMaskedObjectRecordSize> rec{};
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint32_t>(rec, 16, user_flag);
    put_be<std::uint64_t>(rec, 24, object_id);
    const auto len = be_u32(static_cast<std::uint32_t>(masked_data.size()));
    d.add_input(rec);
    d.add_input(len);
    d.add_input(masked_data);
    // This tighter limit is 8192 - 32 - 4 = 8156. Together with the size rule above, the largest
    // object accepted is 8152 bytes; the next size, 8168, passes the kMaxKeyData check and is
    // refused here. The result has not been touched at this point.
    if (masked_data.size() > kMaxInsertableMaskedObject) return std::unexpected(rc::kInputTooLong);
    d.add_output(24);
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_extract_masked_object_request(const ExtractMaskedObjectArgs& args, AssembledRequest& result) {
    const auto& [session_handle, opcode, object_id, flag_byte, output_length, selector] = args;
    RequestDescriptor d = management_descriptor(opcode, session_handle);
    d.param_e = object_id;
    std::array<std::uint8_t, kExtractRecordSize> rec{};
    put_be<std::uint32_t>(rec, 12, d.session);
    // The flag and selector words are little-endian, unlike the session and object id around them.
    // A flag byte of 5 is laid down as 05 00 00 00.
    put_le<std::uint32_t>(rec, 16, flag_byte);
    put_le<std::uint32_t>(rec, 20, selector == 2 ? 1u : 0u);
    put_be<std::uint64_t>(rec, 24, object_id);
    d.add_input(rec);
    d.add_output(static_cast<std::uint32_t>(kExtractResponseRecordSize));
    // A requested length of 0 is treated like no length and gets the default, so an empty answer
    // area cannot be asked for.
    d.add_output(output_length && *output_length != 0 ? *output_length : kExtractDefaultOutput);
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

std::size_t wrap_mechanism_iv_length(std::uint32_t mechanism) noexcept {
    switch (mechanism) {
        case 0x135: case 0x1090: case 0x1091: case 0x1092: return 8;
        case 0x136: return 4;
        case 0x1082: case 0x1085: case 0x1087: return 16;
        // Mechanisms not listed count as having no IV. The encrypted-key import then sends an
        // empty one and ignores the IV bytes it was given.
        default: return 0;
    }
}

BuildResult unwrap_key_core(const UnwrapCoreArgs& a, AssembledRequest& result) {
    if (a.wrapped_key.empty() || a.wrapped_key.size() > kMaxKeyData) return build_result(rc::kInvalidArguments);
    if (a.mechanism == kZeroIvMechanism && !a.extra.empty()) {
        // The view is capped at the bytes present, because taking the first 8 of a shorter span is
        // undefined. Bytes after the eighth are not examined, and an empty IV skips the check.
        const auto head = a.extra.first(std::min<std::size_t>(8, a.extra.size()));
        if (std::any_of(head.begin(), head.end(), [](std::uint8_t b) { return b != 0; })) return build_result(rc::kInvalidArguments);
    }
    std::uint32_t mechanism = a.mechanism;
    // The flag byte is merged into the low eight bits of the access word.
    std::uint32_t flags = kRecordAccess | a.flag_byte;
    if (mechanism == kUnwrapMechanismOne) {
        // Only the local copy changes, and the flag tells this case apart from a caller who passes
        // 9 directly.
        mechanism = kUnwrapMechanismOneSent;
        flags |= kUnwrapFlagMechanismOne;
    }
    RequestDescriptor d = management_descriptor(kOpUnwrapKey, a.session_handle);
    d.param_e = a.unwrapping_key;
    std::array<std::uint8_t, kUnwrapParameterRecordSize> rec{};
    put_be<std::uint32_t>(rec, 0, a.second_output ? 1u : 0u);
    // The shift drops the lowest bit, so 6 and 7 are both sent as 3.
    put_be<std::uint32_t>(rec, 8, a.mode_value >> 1);
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint32_t>(rec, 16, flags);
    put_be<std::uint32_t>(rec, 20, mechanism);
    put_be<std::uint64_t>(rec, 24, a.unwrapping_key);
    const auto wrapped_len = be_u32(static_cast<std::uint32_t>(a.wrapped_key.size()));
    // The core does not validate the template, so the caller has to supply the count that belongs
    // to it.
    const auto prefix = template_prefix(a.attribute_count, static_cast<std::uint32_t>(a.tmpl.size()));
    d.add_input(rec);
    d.add_input(wrapped_len);
    d.add_input(a.wrapped_key);
    d.add_input(prefix);
    d.add_input(a.tmpl);
    // The IV goes last, after the template, and has no length word of its own.
    d.add_input(a.extra);
    d.add_output(static_cast<std::uint32_t>(kKeyHandleResponseSize));
    if (a.second_output) d.add_output(*a.second_output);
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_import_encrypted_key_request(const ImportEncryptedKeyArgs& args, AssembledRequest& result) {
    const auto count = validate_template(args.key_template, kTemplateModeUnwrap);
    if (!count) return std::unexpected(rc::kInvalidArguments);
    // The length is looked up with the caller's mechanism, before unwrap_key_core replaces 1 by 9.
    const std::size_t iv_len = wrap_mechanism_iv_length(args.mechanism);
    // The IV is read for the mechanism's length; a shorter one would be read past its end.
    if (args.iv.size() < iv_len) return std::unexpected(rc::kInvalidArguments);
    UnwrapCoreArgs a;
    a.session_handle = args.session_handle;
    a.mode_value = args.mode_value;
    a.mechanism = args.mechanism;
    a.flag_byte = 0xFF;
    a.wrapped_key = args.wrapped_key;
    // A longer IV is cut to the mechanism's length: 16 bytes given for 0x1090 send the first 8.
    a.extra = args.iv.first(iv_len);
    a.tmpl = args.key_template;
    a.attribute_count = *count;
    a.unwrapping_key = args.unwrapping_key;
    a.second_output = args.second_output;
    return unwrap_key_core(a, result);
}

}  // namespace velmora::marshaling
