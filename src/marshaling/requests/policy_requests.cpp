#include "marshaling/requests/policy_requests.hpp"

#include <algorithm>
#include <array>

#include "marshaling/byte_order.hpp"
#include "marshaling/requests/mgmt_fields.hpp"

namespace velmora::marshaling {

using namespace mgmt_fields;

namespace {

constexpr std::array<std::uint32_t, 10> kGetAnchorTypes = {1, 2, 4, 8, 16, 32, 64, 128, 512, 1024};
constexpr std::array<std::uint32_t, 6> kStoreAnchorTypes = {2, 4, 8, 32, 64, 128};
constexpr std::uint8_t kFlagRefused = 2;
constexpr std::size_t kAnchorSmallOutput = 4;

bool one_of(std::span<const std::uint32_t> set, std::uint32_t v) noexcept {
    return std::find(set.begin(), set.end(), v) != set.end();
}

// The two inputs that open a type-128 anchor command: block length 8, then {slot, second}.
struct AnchorParams {
    std::array<std::uint8_t, 4> length{0, 0, 0, 8};
    std::array<std::uint8_t, 8> block{};
    AnchorParams(std::uint32_t slot, std::uint32_t second) noexcept {
        put_be<std::uint32_t>(block, 0, slot);
        put_be<std::uint32_t>(block, 4, second);
    }
};

RequestDescriptor anchor_descriptor(std::uint16_t opcode, std::uint32_t session_handle, std::uint32_t anchor_type) {
    RequestDescriptor d = management_descriptor(opcode, session_handle);
    d.cls = kClassTrustAnchor;
    d.param_b = static_cast<std::uint16_t>(anchor_type);
    return d;
}

}  // namespace

ReturnCode build_list_policy_request(const ListPolicyRecord* record, AssembledRequest& result) {
    if (record == nullptr) return rc::kInvalidArguments;
    RequestDescriptor d = management_descriptor(kOpListPolicy, record->session_handle);
    d.add_output(kListPolicyHeadSize);
    if (record->area) {
        d.out_bufs[d.out_count] = *record->area;
        d.add_output(record->buffer_size);
    }
    set_totals(d);
    d.param_b = d.out_total;
    return assemble_request(d, 0, 0, result);
}

ReturnCode build_set_policy_request(const SetPolicyRecord* record, AssembledRequest& result) {
    if (record == nullptr || !record->block) return rc::kInvalidArguments;
    RequestDescriptor d = management_descriptor(kOpSetPolicy, record->session_handle);
    std::array<std::uint8_t, kSetPolicyRecordSize> rec{};
    put_be<std::uint32_t>(rec, 64, record->block->policy);
    put_be<std::uint32_t>(rec, 68, static_cast<std::uint32_t>(record->block->data.size()));
    d.add_input(rec);
    d.add_input(record->block->data);
    set_totals(d);
    return assemble_request(d, 0, 0, result);
}

ReturnCode build_get_trust_anchor_request(std::uint32_t session_handle, std::uint32_t anchor_type,
                                          std::optional<std::span<std::uint8_t>> certificate_area,
                                          std::optional<std::uint32_t> area_len, std::uint32_t slot,
                                          std::uint32_t* slot_out, std::uint8_t flags, AssembledRequest& result) {
    if (!one_of(kGetAnchorTypes, anchor_type) || slot > kMaxTrustAnchorSlot) return rc::kInvalidInputData;
    const bool flag_refused = (flags & kFlagRefused) != 0;
    if (anchor_type == kAnchorTypeClientAuth) {
        if (slot == 0 || slot_out == nullptr || flag_refused) return rc::kInvalidInputData;
    } else {
        if (slot != 0 || slot_out != nullptr) return rc::kInvalidInputData;
        if (anchor_type != 2 && anchor_type != 1024 && flag_refused) return rc::kInvalidInputData;
    }
    if (!certificate_area || !area_len) return 0x40000206;

    RequestDescriptor d = anchor_descriptor(kOpGetTrustAnchor, session_handle, anchor_type);
    d.param_a = flags;
    const AnchorParams params(slot, 0);
    if (anchor_type == kAnchorTypeClientAuth) {
        d.add_input(params.length);
        d.add_input(params.block);
        d.add_output(kAnchorSmallOutput);
    }
    d.add_output(kAnchorSmallOutput);
    d.out_bufs[d.out_count] = *certificate_area;
    d.add_output(std::min(*area_len, kMaxCertificateArea));
    set_totals(d);
    return assemble_request(d, 0, 0, result);
}

ReturnCode build_delete_trust_anchor_request(std::uint32_t session_handle, std::uint32_t anchor_type,
                                             std::uint32_t slot, AssembledRequest& result) {
    if (anchor_type != kAnchorTypeClientAuth || slot < 1 || slot > kMaxTrustAnchorSlot) return rc::kInvalidInputData;
    RequestDescriptor d = anchor_descriptor(kOpDeleteTrustAnchor, session_handle, anchor_type);
    const AnchorParams params(slot, 0);
    d.add_input(params.length);
    d.add_input(params.block);
    set_totals(d);
    return assemble_request(d, 0, 0, result);
}

ReturnCode build_store_trust_anchor_request(std::uint32_t session_handle, std::uint32_t anchor_type,
                                            std::span<const std::uint8_t> certificate, std::uint32_t slot,
                                            std::uint32_t version, AssembledRequest& result) {
    if (!one_of(kStoreAnchorTypes, anchor_type) || slot > kMaxTrustAnchorSlot) return rc::kInvalidInputData;
    const bool client_auth = anchor_type == kAnchorTypeClientAuth;
    if (client_auth && (slot == 0 || version == 0)) return rc::kInvalidInputData;
    if (!client_auth && (slot != 0 || version != 0)) return rc::kInvalidInputData;

    RequestDescriptor d = anchor_descriptor(kOpStoreTrustAnchor, session_handle, anchor_type);
    const AnchorParams params(slot, version);
    if (client_auth) {
        d.add_input(params.length);
        d.add_input(params.block);
    }
    d.add_input(certificate);
    set_totals(d);
    return assemble_request(d, 0, 0, result);
}

}  // namespace velmora::marshaling
