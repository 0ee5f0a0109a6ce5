#include "marshaling/requests/session_requests.hpp"

#include <vector>

#include "marshaling/byte_order.hpp"
#include "marshaling/requests/mgmt_fields.hpp"
#include "marshaling/username.hpp"

namespace velmora::marshaling {

using namespace mgmt_fields;

namespace {

constexpr std::uint32_t kLoginFlags = 0x10000010;
constexpr std::uint32_t kLoginFlagExtraBlock = 0x40000000;
constexpr std::uint16_t kMaxLoginLimit = 128;

constexpr std::size_t kLogoutRecordSize = 20;
constexpr std::size_t kAuthorizeRecordSize = 24;
constexpr std::size_t kAppInitializeRecordSize = 32;
constexpr std::size_t kPartitionInfoRecordSize = 36;
constexpr std::uint32_t kMaxAppInitializeFirst = 3;
constexpr std::uint32_t kMaxAppInitializeThird = 1;
constexpr std::uint32_t kMaxPartitionNameLen = 15;

}  // namespace

std::array<std::uint8_t, kLoginRecordSize> login_record(std::uint32_t flags, std::uint32_t session_handle,
                                                        std::uint32_t user_type, std::span<const std::uint8_t> user_name,
                                                        std::uint32_t user_name_len,
                                                        std::uint32_t password_block_len) noexcept {
    std::array<std::uint8_t, kLoginRecordSize> rec{};
    put_be<std::uint32_t>(rec, 8, flags);
    put_be<std::uint32_t>(rec, 12, session_handle & kSessionHandleMask);
    put_be<std::uint32_t>(rec, 20, user_type);
    put_be<std::uint32_t>(rec, 24, user_name_len);
    put_text_field(rec, 28, kUsernameFieldSize, user_name, user_name_len);
    put_be<std::uint32_t>(rec, 60, password_block_len);
    return rec;
}

std::size_t login_request_payload_size(std::size_t password_block_len, bool with_extra_block) noexcept {
    const std::size_t inputs = 3 + (password_block_len != 0 ? 1 : 0) + (with_extra_block ? 1 : 0);
    return kFixedPartSize + kBufferDescriptorSize * (inputs + 1) + kLoginInputTotal;
}

BuildResult build_login_request(const LoginArgs& args, AssembledRequest& result) {
    const auto& [session_handle, user_type, user_name, user_name_len, password_block, extra_block, tail_byte, limit] =
        args;
    if (!password_block || !user_name) return std::unexpected(rc::kInvalidArguments);
    if (bounded_len(*user_name, kUsernameFieldSize) != user_name_len) return std::unexpected(rc::kInvalidArguments);
    if (limit && *limit > kMaxLoginLimit) return std::unexpected(rc::kInvalidArguments);
    if (user_name_len >= kUsernameFieldSize) return std::unexpected(rc::kInvalidValue);

    const auto padding = login_padding_length(password_block->size(), extra_block.has_value());
    if (!padding) return std::unexpected(padding.error());

    std::uint32_t flags = kLoginFlags;
    if (extra_block || user_type == kUserType2faCryptoUser) flags |= kLoginFlagExtraBlock;
    const std::uint32_t sent_type = user_type == kUserType2faCryptoUser ? kUserTypeCryptoUser : user_type;
    const auto record = login_record(flags, session_handle, sent_type, *user_name, user_name_len,
                                     static_cast<std::uint32_t>(password_block->size()));
    const std::vector<std::uint8_t> zeros(*padding, 0);
    const std::uint8_t tail[1] = {tail_byte};

    RequestDescriptor d = management_descriptor(kOpLogin, session_handle);
    d.add_input(record);
    if (!password_block->empty()) d.add_input(*password_block);
    if (extra_block) d.add_input(*extra_block);
    d.add_input(zeros);
    d.add_input(tail);
    d.add_output(16);
    if (input_sum(d) > kMaxInputTotal) return std::unexpected(rc::kInputTooLong);
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_logout_request(const LogoutArgs& args, AssembledRequest& result) {
    RequestDescriptor d = management_descriptor(kOpLogout, args.session_handle);
    std::array<std::uint8_t, kLogoutRecordSize> rec{};
    put_be<std::uint32_t>(rec, 12, d.session);
    d.add_input(rec);
    d.add_output(16);
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_authorize_session_request(const AuthorizeSessionArgs& args, AssembledRequest& result) {
    RequestDescriptor d = management_descriptor(kOpAuthorizeSession, args.session_handle);
    std::array<std::uint8_t, kAuthorizeRecordSize> rec{};
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint32_t>(rec, 20, args.authorization);
    d.add_input(rec);
    d.add_output(16);
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_app_initialize_request(const AppInitializeArgs& args, AssembledRequest& result) {
    // The second value is not sent.
    const auto& partition_name = args.partition_name;
    if (!partition_name) return std::unexpected(rc::kInvalidArguments);
    if (args.first_value > kMaxAppInitializeFirst) return std::unexpected(ReturnCode{0x40000235});
    if (args.third_value > kMaxAppInitializeThird) return std::unexpected(rc::kInvalidArguments);

    const std::span<const std::uint8_t> name(reinterpret_cast<const std::uint8_t*>(partition_name->data()),
                                             partition_name->size());
    std::array<std::uint8_t, kAppInitializeRecordSize> rec{};
    put_text_field(rec, 16, kPartitionNameFieldSize, name, name.size());

    // The command carries no session: the descriptor's session stays 0.
    RequestDescriptor d = management_descriptor(kOpAppInitialize, 0);
    d.add_input(rec);
    d.add_output(kAppInitializeOutputSize);
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_get_partition_info_request(const GetPartitionInfoArgs& args, AssembledRequest& result) {
    const auto& [session_handle, partition_name, name_len] = args;
    if (!partition_name || name_len < 1 || name_len > kMaxPartitionNameLen)
        return std::unexpected(rc::kInvalidArguments);

    RequestDescriptor d = management_descriptor(kOpGetPartitionInfo, session_handle);
    std::array<std::uint8_t, kPartitionInfoRecordSize> rec{};
    put_be<std::uint32_t>(rec, 12, d.session);
    put_text_field(rec, 20, kPartitionNameFieldSize, *partition_name, name_len);
    d.add_input(rec);
    d.add_output(kPartitionInfoOutputSize);
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_get_hsm_info_request(const GetHsmInfoArgs& args, AssembledRequest& result) {
    RequestDescriptor d = management_descriptor(args.opcode, args.session_handle);
    d.cls = args.cls;
    d.add_output(kHsmInfoOutputSize);
    set_totals(d);
    d.param_a = static_cast<std::uint16_t>(args.request_parameter & 3);
    d.param_b = d.out_total;
    return build_result(assemble_request(d, 0, 0, result));
}

}  // namespace velmora::marshaling
