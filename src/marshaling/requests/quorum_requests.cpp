#include "marshaling/requests/quorum_requests.hpp"

#include <array>

#include "marshaling/byte_order.hpp"
#include "marshaling/requests/mgmt_fields.hpp"

namespace velmora::marshaling {

using namespace mgmt_fields;

namespace {

constexpr std::size_t kApproveRecordSize = 112;
constexpr std::size_t kDeleteRecordSize = 20;
constexpr std::size_t kGetTokenRecordSize = 104;
constexpr std::size_t kTimeoutRecordSize = 28;
constexpr std::size_t kMValueRecordSize = 20;
constexpr std::size_t kListTokensRecordSize = 24;
constexpr std::size_t kApproveHeadSize = 24;
constexpr std::size_t kTimeoutAnswerSize = 24;
constexpr std::size_t kListTokensHeadSize = 20;
constexpr std::size_t kTokenNameField = 32;
constexpr std::uint32_t kApproveMode = 2;
constexpr std::uint32_t kBit31 = 0x80000000;

// Adds an input whose travelling length is `len`, whatever the span holds; a span too
// short for it is refused by the assembler.
void add_counted_input(RequestDescriptor& d, std::span<const std::uint8_t> bytes, std::uint32_t len) {
    d.add_input(bytes);
    d.in_lens[d.in_count - 1] = len;
}

BuildResult assemble_management(RequestDescriptor& d, AssembledRequest& result) {
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

}  // namespace

BuildResult build_approve_token_request(const ApproveTokenArgs& args, AssembledRequest& result) {
    const auto& [session_handle, single_token, token_count, tokens, approval_count, approvals, status_area] = args;
    if (!tokens || !approvals || !status_area) return std::unexpected(rc::kInvalidInputData);

    RequestDescriptor d = management_descriptor(kOpApproveToken, session_handle);
    std::array<std::uint8_t, kApproveRecordSize> rec{};
    put_be<std::uint32_t>(rec, 8, kApproveMode + (single_token ? 0 : 1));
    put_be<std::uint32_t>(rec, 12, d.session);
    if (single_token) std::copy(single_token->begin(), single_token->end(), rec.begin() + 24);
    put_be<std::uint16_t>(rec, 104, token_count);
    put_be<std::uint16_t>(rec, 106, approval_count);

    d.add_input(rec);
    add_counted_input(d, *tokens, static_cast<std::uint32_t>(token_count * kQuorumTokenSize));
    add_counted_input(d, *approvals, static_cast<std::uint32_t>(approval_count * kApprovalRecordSize));
    d.add_output(kApproveHeadSize);
    d.out_bufs[d.out_count] = *status_area;
    d.add_output(approval_count * 4u);
    return assemble_management(d, result);
}

BuildResult build_delete_tokens_request(const DeleteTokensArgs& args, AssembledRequest& result) {
    const auto& [session_handle, token_data, delete_mode] = args;
    if (delete_mode != 0 && delete_mode != 2 && delete_mode != 4 && delete_mode != 8)
        return std::unexpected(rc::kInvalidInputData);

    RequestDescriptor d = management_descriptor(kOpDeleteTokens, session_handle);
    const std::uint32_t len = token_data ? static_cast<std::uint32_t>(token_data->size()) : 0;
    std::array<std::uint8_t, kDeleteRecordSize> rec{};
    put_be<std::uint32_t>(rec, 8, delete_mode);
    put_le<std::uint32_t>(rec, 16, len);
    const std::array<std::uint8_t, 4> gap{};
    d.add_input(rec);
    d.add_input(gap);
    if (token_data) {
        d.add_input(*token_data);
        if (delete_mode == 8 && token_data->size() >= 16) d.param_e = get_be<std::uint64_t>(*token_data, 8);
    }
    d.add_output(16);
    return assemble_management(d, result);
}

BuildResult build_get_token_request(const GetTokenArgs& args, AssembledRequest& result) {
    const auto& [session_handle, service, object_value, name, token_area, token_area_len, mode_value] = args;
    if (!token_area || !token_area_len || !name) return std::unexpected(rc::kInvalidArguments);
    const std::size_t name_len = bounded_len(*name, name->size());
    if (name_len >= kTokenNameField) return std::unexpected(rc::kInvalidValue);

    RequestDescriptor d = management_descriptor(kOpGetToken, session_handle);
    std::array<std::uint8_t, kGetTokenRecordSize> rec{};
    put_be<std::uint32_t>(rec, 8, mode_value);
    put_be<std::uint16_t>(rec, 26, service);
    put_be<std::uint64_t>(rec, 32, object_value);
    put_text_field(rec, 56, kTokenNameField, *name, name_len);
    d.param_e = object_value;
    d.add_input(rec);
    d.add_output(16);
    d.out_bufs[d.out_count] = *token_area;
    d.add_output(*token_area_len);
    return assemble_management(d, result);
}

BuildResult build_get_token_timeout_request(const GetTokenTimeoutArgs& args, AssembledRequest& result) {
    if (args.approval_out == nullptr || args.operation_out == nullptr) return std::unexpected(rc::kInvalidInputData);
    RequestDescriptor d = management_descriptor(kOpTokenTimeout, args.session_handle);
    std::array<std::uint8_t, kTimeoutRecordSize> rec{};
    put_be<std::uint32_t>(rec, 8, kTokenTimeoutGet);
    d.add_input(rec);
    d.add_output(kTimeoutAnswerSize);
    return assemble_management(d, result);
}

BuildResult build_set_token_timeout_request(const SetTokenTimeoutArgs& args, AssembledRequest& result) {
    const auto& [session_handle, first_timeout, second_timeout, selection] = args;
    if (((selection & kTimeoutSelectApproval) != 0 && (first_timeout & kBit31) != 0) ||
        ((selection & kTimeoutSelectOperation) != 0 && (second_timeout & kBit31) != 0)) {
        return std::unexpected(rc::kInvalidInputData);
    }
    RequestDescriptor d = management_descriptor(kOpTokenTimeout, session_handle);
    std::array<std::uint8_t, kTimeoutRecordSize> rec{};
    put_be<std::uint32_t>(rec, 8, kTokenTimeoutSet);
    put_be<std::uint32_t>(rec, 16, selection);
    put_be<std::uint32_t>(rec, 20, first_timeout);
    put_be<std::uint32_t>(rec, 24, second_timeout);
    d.add_input(rec);
    d.add_output(kTimeoutAnswerSize);
    return assemble_management(d, result);
}

BuildResult build_get_m_value_request(const GetMValueArgs& args, AssembledRequest& result) {
    RequestDescriptor d = management_descriptor(kOpGetMValue, args.session_handle);
    std::array<std::uint8_t, kMValueRecordSize> rec{};
    put_be<std::uint32_t>(rec, 16, args.service);
    d.add_input(rec);
    d.add_output(16);
    return assemble_management(d, result);
}

BuildResult build_set_m_value_request(const SetMValueArgs& args, AssembledRequest& result) {
    RequestDescriptor d = management_descriptor(kOpSetMValue, args.session_handle);
    std::array<std::uint8_t, kMValueRecordSize> rec{};
    put_be<std::uint32_t>(rec, 0, args.m_value);
    put_be<std::uint32_t>(rec, 16, args.service);
    d.add_input(rec);
    d.add_output(16);
    return assemble_management(d, result);
}

BuildResult build_list_tokens_request(const ListTokensArgs& args, AssembledRequest& result) {
    const auto& [session_handle, begin_index, list_area, buffer_size, count_out] = args;
    if (!buffer_size || count_out == nullptr) return std::unexpected(rc::kInvalidInputData);
    RequestDescriptor d = management_descriptor(kOpListTokens, session_handle);
    std::array<std::uint8_t, kListTokensRecordSize> rec{};
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint32_t>(rec, 20, begin_index);
    d.add_input(rec);
    d.add_output(kListTokensHeadSize);
    // The assembled form always has a result record, so the list area's size always travels.
    if (list_area) d.out_bufs[d.out_count] = *list_area;
    d.add_output(*buffer_size);
    return assemble_management(d, result);
}

}  // namespace velmora::marshaling
