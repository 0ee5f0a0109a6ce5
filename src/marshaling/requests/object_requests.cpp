#include "marshaling/requests/object_requests.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "marshaling/byte_order.hpp"
#include "marshaling/request_checks.hpp"
#include "marshaling/requests/mgmt_fields.hpp"

namespace velmora::marshaling {

namespace {

using mgmt_fields::management_descriptor;
using mgmt_fields::set_totals_and_params;

constexpr std::size_t kShortRecord = 32;
constexpr std::size_t kLongRecord = 40;

// A descriptor for one object: management class, masked session, the handle as param_e.
RequestDescriptor object_descriptor(std::uint16_t opcode, std::uint32_t session_handle, std::uint64_t handle) {
    RequestDescriptor d = management_descriptor(opcode, session_handle);
    d.param_e = handle;
    return d;
}

void append_tag(std::vector<std::uint8_t>& out, std::string_view tag) {
    std::array<std::uint8_t, 8> t{};
    std::copy(tag.begin(), tag.end(), t.begin());
    out.insert(out.end(), t.begin(), t.end());
}

}  // namespace

std::uint32_t attribute_access_field(std::uint32_t flag, std::uint32_t mode) noexcept {
    return 0x400 | ((flag & 1) != 0 ? 0x1000u : 0u) | (mode == 1 ? 0x8000u : 0u);
}

BuildResult build_get_attribute_request(const GetAttributeArgs& args, AssembledRequest& result) {
    const auto& [session_handle, handle, attribute_type, flag, with_value_area, value_length, mode] = args;
    if (!value_length || mode > 1) return std::unexpected(rc::kInvalidArguments);
    RequestDescriptor d =
        object_descriptor(with_value_area ? kOpGetAttribute : kOpGetAttributeSize, session_handle, handle);
    std::array<std::uint8_t, kLongRecord> rec{};
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint32_t>(rec, 16, attribute_access_field(flag, mode));
    put_be<std::uint64_t>(rec, 24, handle);
    put_be<std::uint32_t>(rec, 32, attribute_type);
    d.add_input(rec);
    d.add_output(static_cast<std::uint32_t>(kGetAttributeResponseSize));
    if (with_value_area) d.add_output(*value_length);
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_get_all_attributes_request(const GetAllAttributesArgs& args, AssembledRequest& result) {
    const auto& [session_handle, handle, flag, with_output_area, output_length, mode] = args;
    if (!output_length || mode > 1) return std::unexpected(rc::kInvalidArguments);
    RequestDescriptor d =
        object_descriptor(with_output_area ? kOpGetAllAttributes : kOpGetAllAttributesSize, session_handle, handle);
    std::array<std::uint8_t, kShortRecord> rec{};
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint32_t>(rec, 16, attribute_access_field(flag, mode));
    put_be<std::uint64_t>(rec, 24, handle);
    d.add_input(rec);
    d.add_output(static_cast<std::uint32_t>(kGetAttributeResponseSize));
    if (with_output_area) d.add_output(*output_length);
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_set_attribute_request(const SetAttributeArgs& args, AssembledRequest& result) {
    const auto& [session_handle, handle, attribute_type, value] = args;
    const std::size_t value_len = value ? value->size() : 0;
    if (value_len > kMaxObjectInputTotal - kShortRecord - 8) return std::unexpected(rc::kInputTooLong);
    RequestDescriptor d = object_descriptor(kOpSetAttribute, session_handle, handle);
    std::array<std::uint8_t, kShortRecord> rec{};
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint64_t>(rec, 24, handle);
    std::array<std::uint8_t, 8> head{};
    put_be<std::uint32_t>(head, 0, attribute_type);
    put_be<std::uint32_t>(head, 4, static_cast<std::uint32_t>(value_len));
    d.add_input(rec);
    d.add_input(head);
    if (value_len > 0) d.add_input(*value);
    d.add_output(static_cast<std::uint32_t>(kResponseHeaderRecordSize));
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_get_key_info_request(const GetKeyInfoArgs& args, AssembledRequest& result) {
    const auto& [session_handle, handle, field_b] = args;
    const auto cut = handle_for_27_bit_record(handle);
    if (!cut) return std::unexpected(cut.error());
    RequestDescriptor d = object_descriptor(kOpGetKeyInfo, session_handle, handle);
    std::array<std::uint8_t, kShortRecord> rec{};
    put_be<std::uint32_t>(rec, 8, field_b);
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint64_t>(rec, 24, *cut & kHandle27Mask);
    d.add_input(rec);
    d.add_output(static_cast<std::uint32_t>(kKeyInfoResponseSize));
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 1, result));
}

BuildResult build_export_public_key_request(const ExportPublicKeyArgs& args, AssembledRequest& result) {
    const auto& [session_handle, handle, with_key_area, key_length] = args;
    if (!key_length) return std::unexpected(rc::kInvalidArguments);
    if (with_key_area && *key_length == 0xFFFF'FFFF) return std::unexpected(rc::kInvalidArguments);
    RequestDescriptor d = object_descriptor(kOpExportPublicKey, session_handle, handle);
    std::array<std::uint8_t, kShortRecord> rec{};
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint64_t>(rec, 24, handle);
    d.add_input(rec);
    d.add_output(static_cast<std::uint32_t>(kResponseHeaderRecordSize));
    if (with_key_area) d.add_output(*key_length + 1);
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

std::uint32_t key_hash_digest_length(std::uint8_t hash_kind) noexcept {
    switch (hash_kind) {
        case 1: case 7: return 16;
        case 2: return 20;
        case 3: case 8: return 32;
        case 4: case 9: return 48;
        case 5: case 10: return 64;
        case 6: case 11: return 28;
        default: return 0;
    }
}

BuildResult build_get_single_key_hash_request(const GetSingleKeyHashArgs& args, AssembledRequest& result) {
    const auto& [session_handle, handle, hash_kind, with_digest_area] = args;
    if ((session_handle & kSessionHandleMask) == 0) return std::unexpected(kNoSession);
    if (!with_digest_area) return std::unexpected(rc::kInvalidArguments);
    RequestDescriptor d = object_descriptor(kOpGetSingleKeyHash, session_handle, handle);
    std::array<std::uint8_t, kLongRecord> rec{};
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint64_t>(rec, 24, handle);
    rec[32] = hash_kind;
    d.add_input(rec);
    d.add_output(static_cast<std::uint32_t>(kResponseHeaderRecordSize));
    d.add_output(key_hash_digest_length(hash_kind));
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_delete_object_request(const DeleteObjectArgs& args, AssembledRequest& result) {
    const auto& [session_handle, handle] = args;
    const auto cut = handle_for_27_bit_record(handle);
    if (!cut) return std::unexpected(cut.error());
    RequestDescriptor d = object_descriptor(kOpDeleteObject, session_handle, handle);
    std::array<std::uint8_t, kShortRecord> rec{};
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint64_t>(rec, 24, *cut & kHandle27Mask);
    d.add_input(rec);
    d.add_output(static_cast<std::uint32_t>(kResponseHeaderRecordSize));
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 1, result));
}

BuildResult build_share_key_request(const ShareKeyArgs& args, AssembledRequest& result) {
    const auto& [session_handle, handle, share, sessions, user_ids, user_names] = args;
    const std::size_t session_count = sessions ? sessions->size() : 0;
    const std::size_t user_count = user_ids ? user_ids->size() : user_names ? user_names->size() : 0;
    if (session_count > kShareMaxEntries || user_count > kShareMaxEntries) return std::unexpected(rc::kInvalidArguments);
    if (session_count == 0 && user_count == 0) return std::unexpected(rc::kInvalidArguments);
    if (user_ids && user_names) return std::unexpected(rc::kInvalidArguments);
    const auto cut = handle_for_27_bit_record(handle);
    if (!cut) return std::unexpected(cut.error());

    std::vector<std::uint8_t> list;
    if (session_count > 0) {
        mask_handles(*sessions);
        append_tag(list, "sessns:");
        list.push_back(static_cast<std::uint8_t>(session_count));
        for (std::uint32_t s : *sessions) append_be<std::uint32_t>(list, s);
    }
    if (user_count > 0) {
        if (user_names) {
            append_tag(list, "userns:");
            list.push_back(static_cast<std::uint8_t>(user_count));
            for (const auto& n : *user_names) list.insert(list.end(), n.begin(), n.end());
        } else {
            append_tag(list, "users:");
            list.push_back(static_cast<std::uint8_t>(user_count));
            for (std::uint16_t u : *user_ids) append_be<std::uint16_t>(list, u);
        }
    }

    RequestDescriptor d = object_descriptor(kOpShareKey, session_handle, handle);
    std::array<std::uint8_t, kShortRecord> rec{};
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint32_t>(rec, 16, share != 0 ? 1u : 0u);
    put_be<std::uint64_t>(rec, 24, *cut & kHandle27Mask);
    d.add_input(rec);
    d.add_input(list);
    d.add_output(static_cast<std::uint32_t>(kResponseHeaderRecordSize));
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 1, result));
}

}  // namespace velmora::marshaling
