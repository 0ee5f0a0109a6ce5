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

ReturnCode assemble_management(RequestDescriptor& d, AssembledRequest& result) {
    set_totals_and_params(d);
    return assemble_request(d, 0, 0, result);
}

}  // namespace

ReturnCode build_approve_token_request(std::uint32_t session_handle,
                                       std::optional<std::span<const std::uint8_t, kQuorumTokenSize>> single_token,
                                       std::uint16_t token_count, OptionalRead tokens, std::uint16_t approval_count,
                                       OptionalRead approvals, OptionalArea status_area, AssembledRequest& result) {
    if (!tokens || !approvals || !status_area) return rc::kInvalidInputData;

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

ReturnCode build_delete_tokens_request(std::uint32_t session_handle, OptionalRead token_data,
                                       std::uint32_t delete_mode, AssembledRequest& result) {
    if (delete_mode != 0 && delete_mode != 2 && delete_mode != 4 && delete_mode != 8) return rc::kInvalidInputData;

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

ReturnCode build_get_token_request(std::uint32_t session_handle, std::uint16_t service, std::uint64_t object_value,
                                   OptionalRead name, OptionalArea token_area,
                                   std::optional<std::uint32_t> token_area_len, std::uint32_t mode_value,
                                   AssembledRequest& result) {
    if (!token_area || !token_area_len || !name) return rc::kInvalidArguments;
    const std::size_t name_len = bounded_len(*name, name->size());
    if (name_len >= kTokenNameField) return rc::kInvalidValue;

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

ReturnCode build_get_token_timeout_request(std::uint32_t session_handle, std::uint32_t* approval_out,
                                           std::uint32_t* operation_out, AssembledRequest& result) {
    if (approval_out == nullptr || operation_out == nullptr) return rc::kInvalidInputData;
    RequestDescriptor d = management_descriptor(kOpTokenTimeout, session_handle);
    std::array<std::uint8_t, kTimeoutRecordSize> rec{};
    put_be<std::uint32_t>(rec, 8, kTokenTimeoutGet);
    d.add_input(rec);
    d.add_output(kTimeoutAnswerSize);
    return assemble_management(d, result);
}

ReturnCode build_set_token_timeout_request(std::uint32_t session_handle, std::uint32_t first_timeout,
                                           std::uint32_t second_timeout, std::uint32_t selection,
                                           AssembledRequest& result) {
    if (((selection & kTimeoutSelectApproval) != 0 && (first_timeout & kBit31) != 0) ||
        ((selection & kTimeoutSelectOperation) != 0 && (second_timeout & kBit31) != 0)) {
        return rc::kInvalidInputData;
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

ReturnCode build_get_m_value_request(std::uint32_t session_handle, std::uint32_t service, AssembledRequest& result) {
    RequestDescriptor d = management_descriptor(kOpGetMValue, session_handle);
    std::array<std::uint8_t, kMValueRecordSize> rec{};
    put_be<std::uint32_t>(rec, 16, service);
    d.add_input(rec);
    d.add_output(16);
    return assemble_management(d, result);
}

ReturnCode build_set_m_value_request(std::uint32_t session_handle, std::uint32_t service, std::uint8_t m_value,
                                     AssembledRequest& result) {
    RequestDescriptor d = management_descriptor(kOpSetMValue, session_handle);
    std::array<std::uint8_t, kMValueRecordSize> rec{};
    put_be<std::uint32_t>(rec, 0, m_value);
    put_be<std::uint32_t>(rec, 16, service);
    d.add_input(rec);
    d.add_output(16);
    return assemble_management(d, result);
}

ReturnCode build_list_tokens_request(std::uint32_t session_handle, std::uint32_t begin_index, OptionalArea list_area,
                                     std::optional<std::uint32_t> buffer_size, std::uint32_t* count_out,
                                     AssembledRequest& result) {
    if (!buffer_size || count_out == nullptr) return rc::kInvalidInputData;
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
