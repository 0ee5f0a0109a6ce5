#include "marshaling/requests/mldsa_requests.hpp"

namespace velmora::marshaling {

using namespace asym;

namespace {

using Block = std::array<std::uint8_t, kMldsaBlockSize>;

// Hash types of the custom pre-hash interface: 3-6 and 8-13.
bool prehash_type_allowed(std::uint32_t hash_type) {
    return (hash_type >= 3 && hash_type <= 6) || (hash_type >= 8 && hash_type <= 13);
}

// The mode, hash type, data and context combinations the HSM accepts, and the variant.
bool mode_ok(std::uint32_t variant, std::uint8_t mode, std::uint32_t hash_type, std::uint32_t data_length,
             std::uint32_t context_length) {
    if (variant != kMldsaVariant1 && variant != kMldsaVariant2) return false;
    switch (mode) {
        case kMldsaPure: return hash_type == 0;
        case kMldsaCustomPrehash:
            if (!prehash_type_allowed(hash_type)) return false;
            // Types 12 and 13 carry no fixed digest size here.
            return hash_type > 11 || data_length == digest_length_of(hash_type);
        case kMldsaInternal: return hash_type == 0 && context_length == 0;
        case kMldsaExternalMu: return data_length == 64 && hash_type == 0 && context_length == 0;
        default: return false;
    }
}

std::uint32_t operation_code(std::uint32_t variant) { return variant == kMldsaVariant1 ? 1 : 3; }

RequestDescriptor mldsa_descriptor(std::uint16_t opcode, std::uint32_t session_handle, std::uint64_t key_handle) {
    RequestDescriptor d;
    d.opcode = opcode;
    d.cls = kClassMldsa;
    d.timeout = kTimeoutMldsa;
    d.session = session_handle;  // as given: these commands take the handle unmasked
    d.param_e = key_handle;
    return d;
}

}  // namespace

BuildResult mldsa_sign_request(const MldsaSignArgs& r, AssembledRequest& result) {
    if (!r.data || r.data_length == 0) return build_result(rc::kInvalidArguments);
    const std::uint32_t ctx_len = r.context ? r.context_length : 0;
    if (!mode_ok(r.variant, r.prehash_mode, r.hash_type, r.data_length, ctx_len))
        return build_result(rc::kInvalidArguments);

    Block block{};
    put_le<std::uint64_t>(block, kMldsaKeyOffset, r.key_handle);
    put_le<std::uint32_t>(block, kMldsaCodeOffset, operation_code(r.variant));
    put_le<std::uint32_t>(block, kMldsaDataLengthOffset, r.data_length);
    put_le<std::uint32_t>(block, kMldsaThirdOffset, ctx_len);
    put_le<std::uint32_t>(block, kMldsaFourthOffset, r.extra);
    put_le<std::uint32_t>(block, kMldsaHashOffset, r.hash_type);
    block[kMldsaModeOffset] = r.prehash_mode;

    RequestDescriptor d = mldsa_descriptor(kOpMldsaSign, r.session_handle, r.key_handle);
    add_input(d, block, kMldsaBlockSize, 0);
    if (r.context && ctx_len != 0) add_input(d, *r.context, ctx_len, 0);
    add_input(d, *r.data, r.data_length, 0);
    d.in_total = static_cast<std::uint16_t>(input_sum(d));
    d.param_a = d.in_total;

    add_output(d, std::nullopt, kMldsaAnswerRecordSize, 0);
    const std::uint32_t capacity = r.signature ? r.signature_capacity : 0;
    if (r.signature) add_output(d, r.signature, capacity, 0);
    d.out_total = static_cast<std::uint16_t>(kMldsaAnswerRecordSize + capacity);
    d.param_b = d.out_total;
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult mldsa_verify_request(const MldsaVerifyArgs& r, AssembledRequest& result) {
    if (!r.data || !r.signature) return build_result(rc::kInvalidArguments);
    const std::uint32_t ctx_len = r.context ? r.context_length : 0;
    if (!mode_ok(r.variant, r.prehash_mode, r.hash_type, r.data_length, ctx_len))
        return build_result(rc::kInvalidArguments);

    Block block{};
    put_le<std::uint64_t>(block, kMldsaKeyOffset, r.key_handle);
    put_le<std::uint32_t>(block, kMldsaCodeOffset, operation_code(r.variant) + (r.extra_flag != 0 ? 1 : 0));
    put_le<std::uint32_t>(block, kMldsaDataLengthOffset, r.data_length);
    put_le<std::uint32_t>(block, kMldsaThirdOffset, r.signature_length);
    put_le<std::uint32_t>(block, kMldsaFourthOffset, ctx_len);
    put_le<std::uint32_t>(block, kMldsaHashOffset, r.hash_type);
    block[kMldsaModeOffset] = r.prehash_mode;

    RequestDescriptor d = mldsa_descriptor(kOpMldsaVerify, r.session_handle, r.key_handle);
    add_input(d, block, kMldsaBlockSize, 0);
    if (r.context && ctx_len != 0) add_input(d, *r.context, ctx_len, 0);
    add_input(d, *r.signature, r.signature_length, 0);
    add_input(d, *r.data, r.data_length, 0);
    d.in_total = static_cast<std::uint16_t>(input_sum(d));
    d.param_a = d.in_total;
    return build_result(assemble_request(d, 0, 0, result));
}

}  // namespace velmora::marshaling
