/*
 * Builds the requests for wrapping and unwrapping keys, each in a general form and an AES-GCM
 * form. Arguments are checked first; then a parameter record and the variable inputs go into a
 * descriptor, which finish totals and assembles into the caller's result. The general unwrap
 * differs: it validates the template and hands its arguments to unwrap_key_core. Both unwrap
 * builders write 0 through new_handle, and only after success.
 */
#include "marshaling/requests/wrap_requests.hpp"

#include <algorithm>
#include <vector>

#include "marshaling/requests/key_import_requests.hpp"
#include "marshaling/template_validation.hpp"

namespace velmora::marshaling {

using namespace crypto_fields;

namespace {

constexpr std::uint32_t kMechanismRsaPkcs = 1;
// The same number as RSA OAEP: mechanism 1 goes out as 9, and flag 0x2000 tells the two apart.
constexpr std::uint32_t kMechanismRsaPkcsSent = 9;
constexpr std::uint32_t kMechanismRsaOaep = 9;
constexpr std::uint32_t kMechanismRsaAes = 0x1054;
constexpr std::uint32_t kMechanismShortIv = 0x136;
constexpr std::uint32_t kMechanismZeroIv = 0x1091;
constexpr std::uint32_t kFlagMechanismOne = 0x2000;
constexpr std::uint32_t kUnwrapFlags = 0x400;

RequestDescriptor key_command_descriptor(std::uint16_t opcode, std::uint32_t session_handle, std::uint64_t param_e) {
    RequestDescriptor d;
    d.opcode = opcode;
    d.cls = kClassManagement;
    d.timeout = kTimeoutManagement;
    // The records take d.session rather than the caller's handle, so descriptor and record carry
    // the same masked value.
    d.session = session_handle & kSessionHandleMask;
    d.param_e = param_e;
    return d;
}

// param_a and param_b mirror the two totals.
ReturnCode finish(RequestDescriptor& d, AssembledRequest& result) {
    // The totals are measured here, so every input and output must be in d before the call.
    d.in_total = static_cast<std::uint16_t>(input_total(d));
    d.out_total = static_cast<std::uint16_t>(output_total(d));
    d.param_a = d.in_total;
    d.param_b = d.out_total;
    return assemble_request(d, 0, 0, result);
}

// A length without an address fails; an address passes with any length, 0 included.
bool pair_consistent(const std::optional<std::span<const std::uint8_t>>& address, std::uint32_t length) noexcept {
    return address.has_value() || length == 0;
}

bool reserved_pairs_ok(const WrapMechanismParams& p) noexcept {
    return pair_consistent(p.reserved_a, p.reserved_a_len) && pair_consistent(p.reserved_b, p.reserved_b_len);
}

std::array<std::uint8_t, kWrapParameterRecordSize> wrap_record(std::uint32_t session, std::uint32_t flags,
                                                               std::uint32_t mechanism, std::uint64_t wrapping_key,
                                                               std::uint64_t key_to_wrap) {
    std::array<std::uint8_t, kWrapParameterRecordSize> rec{};
    put_be<std::uint32_t>(rec, 12, session);
    put_be<std::uint32_t>(rec, 16, flags);
    put_be<std::uint32_t>(rec, 20, mechanism);
    put_be<std::uint64_t>(rec, 24, wrapping_key);
    put_be<std::uint64_t>(rec, 32, key_to_wrap);
    return rec;
}

// Without a caller's IV: zero bytes for the AES key wrap forms, nothing for the RSA forms.
bool may_go_without_iv(std::uint32_t mechanism) noexcept {
    switch (mechanism) {
        case 0x1090: case 0x1091: case 0x1092: case kMechanismShortIv:
        case kMechanismRsaOaep: case kMechanismRsaAes: case kMechanismRsaPkcs: return true;
        // Of the supported mechanisms, 0x132, 0x133, 0x135, 0x1055, 0x1081, 0x1082, 0x1085 and
        // 0x1087 end here and need a caller's IV.
        default: return false;
    }
}

}  // namespace

// The general wrap and unwrap call this before their other checks. The AES-GCM builders do not;
// they send their mechanism as given.
ReturnCode wrap_mechanism_is_supported(std::uint32_t mechanism) noexcept {
    switch (mechanism) {
        case 1: case 9: case 0x132: case 0x133: case 0x135: case 0x136: case 0x1054: case 0x1055:
        case 0x1081: case 0x1082: case 0x1085: case 0x1087: case 0x1090: case 0x1091: case 0x1092:
            return rc::kSuccess;
        default: return rc::kInvalidArguments;
    }
}

BuildResult build_wrap_key_request(const WrapKeyArgs& a, AssembledRequest& result) {
    std::uint32_t mechanism = a.mechanism;
    if (wrap_mechanism_is_supported(mechanism) != rc::kSuccess) return build_result(rc::kInvalidArguments);
    // Looked up with the caller's mechanism, before 1 is replaced by 9 further down.
    const auto iv_length = static_cast<std::uint32_t>(wrap_mechanism_iv_length(mechanism));
    if (!a.output_capacity) return build_result(rc::kInvalidArguments);
    if (a.prefix_byte == 0) return build_result(rc::kAttributeFetchUnavailable);

    std::vector<std::uint8_t> iv_used;
    if (a.iv) {
        // Read for the mechanism's IV length only.
        if (a.iv->size() < iv_length) return build_result(rc::kInvalidMessage);
        // A longer IV is cut to iv_length. A shorter one was refused above, so the end iterator
        // stays inside the span.
        iv_used.assign(a.iv->begin(), a.iv->begin() + iv_length);
    } else if (may_go_without_iv(mechanism)) {
        iv_used.assign(iv_length, 0);
    } else {
        return build_result(rc::kInvalidArguments);
    }
    // Mechanism 0x1091 takes only an IV whose first eight bytes are zero, which the zero fill
    // above meets. The min keeps the scan inside a shorter IV.
    if (mechanism == kMechanismZeroIv &&
        std::any_of(iv_used.begin(), iv_used.begin() + std::min<std::size_t>(8, iv_used.size()),
                    [](std::uint8_t b) { return b != 0; }))
        return build_result(rc::kInvalidArguments);

    // The mask keeps hash_number from reaching flag 0x2000. With mechanism 1 and hash_number 0x102
    // the record gets flags 0x2002 and mechanism 9.
    std::uint32_t flags = a.hash_number & 0xFFU;
    if (mechanism == kMechanismRsaPkcs) {
        mechanism = kMechanismRsaPkcsSent;
        flags |= kFlagMechanismOne;
    }
    RequestDescriptor d = key_command_descriptor(kOpWrapKey, a.session_handle, a.key_to_wrap);
    const auto rec = wrap_record(d.session, flags, mechanism, a.wrapping_key, a.key_to_wrap);
    d.add_input(rec);
    if (iv_length != 0) d.add_input(iv_used);
    d.add_output(static_cast<std::uint32_t>(kWrapResponseRecordSize));
    if (a.output) {
        // Slot 1 follows the response record in slot 0. Without an output buffer the capacity is
        // still required but goes unused.
        d.out_bufs[1] = *a.output;
        d.add_output(*a.output_capacity);
    }
    return build_result(finish(d, result));
}

BuildResult build_aes_gcm_wrap_request(const AesGcmWrapArgs& a, AssembledRequest& result) {
    if (!a.output_capacity || a.params == nullptr) return build_result(rc::kInvalidArguments);
    if (a.prefix_byte == 0) return build_result(rc::kAttributeFetchUnavailable);
    // Reads through params, so the null test above has to come first.
    if (!a.params->iv) return build_result(rc::kInvalidArguments);
    if (!reserved_pairs_ok(*a.params)) return build_result(rc::kInvalidArguments);

    RequestDescriptor d = key_command_descriptor(kOpWrapKey, a.session_handle, a.key_to_wrap);
    const auto rec = wrap_record(d.session, 0, a.mechanism, a.wrapping_key, a.key_to_wrap);
    d.add_input(rec);
    add_sized_input(d, a.params->iv, a.params->iv_len, 0);
    add_sized_input(d, a.params->aad, a.params->aad_len, 0);
    d.add_output(static_cast<std::uint32_t>(kWrapResponseRecordSize));
    d.add_output(a.params->iv_len);
    d.add_output(a.params->tag_len);
    if (a.output) {
        // Slots 0 to 2 belong to the response record, the IV and the tag, in the order added
        // above. Adding or removing an output there means changing this index.
        d.out_bufs[3] = *a.output;
        d.add_output(*a.output_capacity);
    }
    return build_result(finish(d, result));
}

BuildResult build_unwrap_key_request(const UnwrapKeyArgs& args, AssembledRequest& result) {
    if (wrap_mechanism_is_supported(args.mechanism) != rc::kSuccess) return build_result(rc::kInvalidArguments);
    const auto count = validate_template(args.tmpl, kTemplateModeUnwrap);
    if (!count) return build_result(rc::kInvalidArguments);
    if (!args.wrapped_key || args.new_handle == nullptr) return build_result(rc::kInvalidArguments);
    UnwrapCoreArgs a;
    a.session_handle = args.session_handle;
    a.mode_value = 1;
    a.mechanism = args.mechanism;
    a.flag_byte = args.flag_byte;
    a.wrapped_key = *args.wrapped_key;
    a.extra = args.extra;
    a.tmpl = args.tmpl;
    // The count comes from the validator, since UnwrapKeyArgs carries none of its own.
    a.attribute_count = *count;
    a.unwrapping_key = args.unwrapping_key;
    auto built = unwrap_key_core(a, result);
    // On failure the caller's handle keeps its old value.
    if (built) *args.new_handle = 0;
    return built;
}

BuildResult build_aes_gcm_unwrap_request(const AesGcmUnwrapArgs& a, AssembledRequest& result) {
    if (!a.wrapped_key || a.new_handle == nullptr || a.params == nullptr) return build_result(rc::kInvalidArguments);
    // 8192 bytes pass and 8193 do not, so the size fits the four-byte length input built below.
    if (a.wrapped_key->empty() || a.wrapped_key->size() > kMaxWrappedKey) return build_result(rc::kInvalidArguments);
    if (!reserved_pairs_ok(*a.params)) return build_result(rc::kInvalidArguments);

    RequestDescriptor d = key_command_descriptor(kOpUnwrapKey, a.session_handle, a.unwrapping_key);
    std::array<std::uint8_t, kUnwrapParameterRecordSize> rec{};
    // Presence is tested, not the value, so a second_output of 0 still sends 1.
    put_be<std::uint32_t>(rec, 0, a.second_output ? 1U : 0U);
    // The lowest bit is dropped: 0 and 1 give 0, 2 and 3 give 1.
    put_be<std::uint32_t>(rec, 8, a.mode_value >> 1);
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint32_t>(rec, 16, kUnwrapFlags);
    put_be<std::uint32_t>(rec, 20, a.mechanism);
    put_be<std::uint64_t>(rec, 24, a.unwrapping_key);
    std::array<std::uint8_t, 4> ct_len{};
    put_be<std::uint32_t>(ct_len, 0, static_cast<std::uint32_t>(a.wrapped_key->size()));
    const std::array<std::uint8_t, 1> tag_len{a.params->tag_len};
    std::array<std::uint8_t, kTemplateRecordSize> tmpl_rec{};
    put_be<std::uint32_t>(tmpl_rec, 4, a.attribute_count);
    // The size counts this 12-byte record as well: a 60-byte template is sent as 72.
    put_be<std::uint32_t>(tmpl_rec, 8, static_cast<std::uint32_t>(a.tmpl.size() + kTemplateRecordSize));

    // Input order matters: each length goes in ahead of its data, so ct_len precedes the wrapped
    // key, tag_len the tag and tmpl_rec the template. The IV and AAD come last.
    d.add_input(rec);
    d.add_input(ct_len);
    d.add_input(*a.wrapped_key);
    d.add_input(tag_len);
    add_sized_input(d, a.params->tag, a.params->tag_len, 0);
    d.add_input(tmpl_rec);
    d.add_input(a.tmpl);
    add_sized_input(d, a.params->iv, a.params->iv_len, 0);
    add_sized_input(d, a.params->aad, a.params->aad_len, 0);
    d.add_output(static_cast<std::uint32_t>(kUnwrapResponseRecordSize));
    if (a.second_output) d.add_output(*a.second_output);
    const ReturnCode code = finish(d, result);
    if (code == rc::kSuccess) *a.new_handle = 0;
    return build_result(code);
}

}  // namespace velmora::marshaling
