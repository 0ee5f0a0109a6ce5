#include "marshaling/requests/wrap_requests.hpp"

#include <algorithm>
#include <vector>

#include "marshaling/requests/key_import_requests.hpp"
#include "marshaling/template_validation.hpp"

namespace velmora::marshaling {

using namespace crypto_fields;

namespace {

constexpr std::uint32_t kMechanismRsaPkcs = 1;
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
    d.session = session_handle & kSessionHandleMask;
    d.param_e = param_e;
    return d;
}

// param_a and param_b mirror the two totals.
ReturnCode finish(RequestDescriptor& d, AssembledRequest& result) {
    d.in_total = static_cast<std::uint16_t>(input_total(d));
    d.out_total = static_cast<std::uint16_t>(output_total(d));
    d.param_a = d.in_total;
    d.param_b = d.out_total;
    return assemble_request(d, 0, 0, result);
}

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
        default: return false;
    }
}

}  // namespace

ReturnCode wrap_mechanism_is_supported(std::uint32_t mechanism) noexcept {
    switch (mechanism) {
        case 1: case 9: case 0x132: case 0x133: case 0x135: case 0x136: case 0x1054: case 0x1055:
        case 0x1081: case 0x1082: case 0x1085: case 0x1087: case 0x1090: case 0x1091: case 0x1092:
            return rc::kSuccess;
        default: return rc::kInvalidArguments;
    }
}

ReturnCode build_wrap_key_request(std::uint32_t session_handle, std::uint64_t wrapping_key, std::uint64_t key_to_wrap,
                                  std::optional<std::span<const std::uint8_t>> iv, std::uint32_t mechanism,
                                  std::uint32_t hash_number, std::uint32_t /*mode_value*/,
                                  std::optional<std::span<std::uint8_t>> output, const std::uint32_t* output_capacity,
                                  std::uint8_t prefix_byte, AssembledRequest& result) {
    if (wrap_mechanism_is_supported(mechanism) != rc::kSuccess) return rc::kInvalidArguments;
    const auto iv_length = static_cast<std::uint32_t>(wrap_mechanism_iv_length(mechanism));
    if (output_capacity == nullptr) return rc::kInvalidArguments;
    if (prefix_byte == 0) return rc::kAttributeFetchUnavailable;

    std::vector<std::uint8_t> iv_used;
    if (iv) {
        // Read for the mechanism's IV length only.
        if (iv->size() < iv_length) return rc::kInvalidMessage;
        iv_used.assign(iv->begin(), iv->begin() + iv_length);
    } else if (may_go_without_iv(mechanism)) {
        iv_used.assign(iv_length, 0);
    } else {
        return rc::kInvalidArguments;
    }
    if (mechanism == kMechanismZeroIv &&
        std::any_of(iv_used.begin(), iv_used.begin() + std::min<std::size_t>(8, iv_used.size()),
                    [](std::uint8_t b) { return b != 0; }))
        return rc::kInvalidArguments;

    std::uint32_t flags = hash_number & 0xFFU;
    if (mechanism == kMechanismRsaPkcs) {
        mechanism = kMechanismRsaPkcsSent;
        flags |= kFlagMechanismOne;
    }
    RequestDescriptor d = key_command_descriptor(kOpWrapKey, session_handle, key_to_wrap);
    const auto rec = wrap_record(d.session, flags, mechanism, wrapping_key, key_to_wrap);
    d.add_input(rec);
    if (iv_length != 0) d.add_input(iv_used);
    d.add_output(static_cast<std::uint32_t>(kWrapResponseRecordSize));
    if (output) {
        d.out_bufs[1] = *output;
        d.add_output(*output_capacity);
    }
    return finish(d, result);
}

ReturnCode build_aes_gcm_wrap_request(std::uint32_t session_handle, std::uint8_t prefix_byte,
                                      std::uint32_t /*mode_value*/, std::uint32_t mechanism,
                                      std::uint64_t wrapping_key, std::uint64_t key_to_wrap,
                                      std::optional<std::span<std::uint8_t>> output,
                                      const std::uint32_t* output_capacity, const WrapMechanismParams* params,
                                      AssembledRequest& result) {
    if (output_capacity == nullptr || params == nullptr) return rc::kInvalidArguments;
    if (prefix_byte == 0) return rc::kAttributeFetchUnavailable;
    if (!params->iv) return rc::kInvalidArguments;
    if (!reserved_pairs_ok(*params)) return rc::kInvalidArguments;

    RequestDescriptor d = key_command_descriptor(kOpWrapKey, session_handle, key_to_wrap);
    const auto rec = wrap_record(d.session, 0, mechanism, wrapping_key, key_to_wrap);
    d.add_input(rec);
    add_sized_input(d, params->iv, params->iv_len, 0);
    add_sized_input(d, params->aad, params->aad_len, 0);
    d.add_output(static_cast<std::uint32_t>(kWrapResponseRecordSize));
    d.add_output(params->iv_len);
    d.add_output(params->tag_len);
    if (output) {
        d.out_bufs[3] = *output;
        d.add_output(*output_capacity);
    }
    return finish(d, result);
}

ReturnCode build_unwrap_key_request(std::uint32_t session_handle,
                                    std::optional<std::span<const std::uint8_t>> wrapped_key,
                                    std::uint64_t unwrapping_key, std::span<const std::uint8_t> extra,
                                    std::uint32_t mechanism, std::uint8_t flag_byte,
                                    std::span<const std::uint8_t> tmpl, std::uint64_t* new_handle,
                                    AssembledRequest& result) {
    if (wrap_mechanism_is_supported(mechanism) != rc::kSuccess) return rc::kInvalidArguments;
    const auto count = validate_template(tmpl, kTemplateModeUnwrap);
    if (!count) return rc::kInvalidArguments;
    if (!wrapped_key || new_handle == nullptr) return rc::kInvalidArguments;
    UnwrapCoreArgs a;
    a.mode_value = 1;
    a.mechanism = mechanism;
    a.flag_byte = flag_byte;
    a.wrapped_key = *wrapped_key;
    a.extra = extra;
    a.tmpl = tmpl;
    a.attribute_count = *count;
    a.unwrapping_key = unwrapping_key;
    const ReturnCode code = unwrap_key_core(session_handle, a, result);
    if (code == rc::kSuccess) *new_handle = 0;
    return code;
}

ReturnCode build_aes_gcm_unwrap_request(std::uint32_t session_handle, std::uint32_t mode_value,
                                        std::uint32_t mechanism,
                                        std::optional<std::span<const std::uint8_t>> wrapped_key,
                                        std::span<const std::uint8_t> tmpl, std::uint32_t attribute_count,
                                        std::uint64_t unwrapping_key, std::uint64_t* new_handle,
                                        std::optional<std::uint32_t> second_output,
                                        const WrapMechanismParams* params, AssembledRequest& result) {
    if (!wrapped_key || new_handle == nullptr || params == nullptr) return rc::kInvalidArguments;
    if (wrapped_key->empty() || wrapped_key->size() > kMaxWrappedKey) return rc::kInvalidArguments;
    if (!reserved_pairs_ok(*params)) return rc::kInvalidArguments;

    RequestDescriptor d = key_command_descriptor(kOpUnwrapKey, session_handle, unwrapping_key);
    std::array<std::uint8_t, kUnwrapParameterRecordSize> rec{};
    put_be<std::uint32_t>(rec, 0, second_output ? 1U : 0U);
    put_be<std::uint32_t>(rec, 8, mode_value >> 1);
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint32_t>(rec, 16, kUnwrapFlags);
    put_be<std::uint32_t>(rec, 20, mechanism);
    put_be<std::uint64_t>(rec, 24, unwrapping_key);
    std::array<std::uint8_t, 4> ct_len{};
    put_be<std::uint32_t>(ct_len, 0, static_cast<std::uint32_t>(wrapped_key->size()));
    const std::array<std::uint8_t, 1> tag_len{params->tag_len};
    std::array<std::uint8_t, kTemplateRecordSize> tmpl_rec{};
    put_be<std::uint32_t>(tmpl_rec, 4, attribute_count);
    put_be<std::uint32_t>(tmpl_rec, 8, static_cast<std::uint32_t>(tmpl.size() + kTemplateRecordSize));

    d.add_input(rec);
    d.add_input(ct_len);
    d.add_input(*wrapped_key);
    d.add_input(tag_len);
    add_sized_input(d, params->tag, params->tag_len, 0);
    d.add_input(tmpl_rec);
    d.add_input(tmpl);
    add_sized_input(d, params->iv, params->iv_len, 0);
    add_sized_input(d, params->aad, params->aad_len, 0);
    d.add_output(static_cast<std::uint32_t>(kUnwrapResponseRecordSize));
    if (second_output) d.add_output(*second_output);
    const ReturnCode code = finish(d, result);
    if (code == rc::kSuccess) *new_handle = 0;
    return code;
}

}  // namespace velmora::marshaling
