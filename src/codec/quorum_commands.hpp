#pragma once
// Quorum (M of N) commands: get, approve, list and delete quorum tokens, read and set the
// token time limits, read and set the quorum value M of a service.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/management_errors.hpp"
#include "codec/request_creation_error.hpp"
#include "core/attribute.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"
#include "marshaling/username.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "utils/conversion.hpp"

namespace velmora::codec {

inline constexpr std::string_view kQuorumLogTarget = "velmora_codec::quorum";

inline constexpr std::size_t kQuorumTokenRecordSize = 80;
inline constexpr std::size_t kApprovalRecordSize = 289;
inline constexpr std::uint16_t kMaxTokenCount = 65535;
inline constexpr std::uint32_t kListTokensBufferSize = 10200;
inline constexpr std::uint16_t kApproveTokenOpcode = 0xDB;
inline constexpr std::uint16_t kListTokensOpcode = 0xDC;
inline constexpr std::uint32_t kNumberOfQuorumServices = 13;

using QuorumTokenRecord = std::array<std::uint8_t, kQuorumTokenRecordSize>;
using ApprovalRecord = std::array<std::uint8_t, kApprovalRecordSize>;
using Seconds = std::chrono::duration<std::uint64_t>;

struct QuorumToken {
    std::uint16_t token_id = 0;
    core::QuorumService service = core::QuorumService::SERVICE_AUDIT_MGMT;
    std::uint32_t node_id = 0;
    std::uint64_t handle = 0;
    std::array<std::uint8_t, 16> token_bytes{};
    marshaling::FixedUsername username;
    Seconds timeout{0};  // the time limit that is not zero, or zero
    friend bool operator==(const QuorumToken&, const QuorumToken&) = default;
};

struct ListedToken {
    QuorumToken token;
    std::vector<marshaling::FixedUsername> approvers;
    std::uint16_t second_count = 0;
    friend bool operator==(const ListedToken&, const ListedToken&) = default;
};

struct ApproveTokensResult {
    std::vector<std::expected<void, core::FirmwareError>> approval_results;  // one per approval sent
    std::uint32_t required_approvals = 0;
    std::uint32_t accepted_approvals = 0;
};

struct TokenTimeouts {
    std::uint32_t approval_timeout = 0;
    std::uint32_t operation_timeout = 0;
    friend bool operator==(const TokenTimeouts&, const TokenTimeouts&) = default;
};

// What delete tokens removes: 0, 1 and 2 are sent as the flag words 4, 2 and 0.
using DeleteTokensMode = std::uint8_t;
[[nodiscard]] std::uint32_t delete_tokens_flag_word(DeleteTokensMode mode) noexcept;

VELMORA_CATALOG_ERROR(ApproveTokenRequestError, InternalError /* inner */,
                      BadTokenDataSize /* size, record size, maximum count */, TooManyApprovals, NoApprovals);
VELMORA_CATALOG_ERROR(SetTokenTimeoutRequestError, InternalError /* inner */, TimeoutTooLarge /* seconds */,
                      InvalidTimeout /* seconds, minimum */);
using ListTokensRequestError = RequestCreationError<"Failed to create list tokens request. Error: {}">;
using ListTokensRequestErrorKind = RequestCreationErrorKind;

// One 80-byte token record. Both time limits set is refused (MultipleNonZeroTimeouts
// inside UnexpectedValue), as is a service of 13 or more.
[[nodiscard]] std::expected<QuorumToken, utils::ConversionError> parse_quorum_token(utils::ByteCursor& cursor);

[[nodiscard]] std::expected<marshaling::HsmRequest, codec::CreateGetQuorumTokenRequestError> create_get_token_request(
    std::uint32_t session_handle, std::uint16_t service, const marshaling::FixedUsername& username,
    std::uint64_t handle);
// Token data: a whole number (1 to 65535) of 80-byte records; 1 to 65535 approvals, the
// 289-byte records one after another (a trailing part of a record is not sent). Token data
// and signatures authorise an operation: both requests are laid out in secret memory.
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, ApproveTokenRequestError> create_approve_token_request(
    std::uint32_t session_handle, std::span<const std::uint8_t> token_data, std::span<const std::uint8_t> approvals);
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, codec::CreateDeleteTokensRequestError>
create_delete_tokens_request(std::uint32_t session_handle, DeleteTokensMode mode,
                             std::optional<std::span<const std::uint8_t>> token_data);
[[nodiscard]] std::expected<marshaling::HsmRequest, ListTokensRequestError> create_list_tokens_request(
    std::uint32_t session_handle, std::uint32_t begin_index);
[[nodiscard]] std::expected<marshaling::HsmRequest, codec::CreateGetTokenTimeoutRequestError>
create_get_token_timeout_request(std::uint32_t session_handle);
// 1 to 2147483647 seconds, for the approval or the operation time limit.
[[nodiscard]] std::expected<marshaling::HsmRequest, SetTokenTimeoutRequestError> create_set_token_timeout_request(
    std::uint32_t session_handle, std::uint64_t timeout_seconds, bool is_approval);
[[nodiscard]] std::expected<marshaling::HsmRequest, codec::CreateGetMValueRequestError> create_get_m_value_request(
    std::uint32_t session_handle, std::uint32_t service);
// M travels as one byte, so the value is one byte here: a wider value cannot be cut short.
[[nodiscard]] std::expected<marshaling::HsmRequest, codec::CreateSetQuorumValueRequestError> create_set_m_value_request(
    std::uint32_t session_handle, std::uint32_t service, std::uint8_t m_value);

// The 80 token bytes (the payload must be the 16-byte header and exactly one token), kept in
// secret memory from the answer on.
[[nodiscard]] std::expected<secret_alloc::SecretVec, core::FirmwareError> process_get_token_response(
    marshaling::SecretHsmResponse response);
// `approvals_sent` return codes follow the two counts; QuorumFailed is read like success.
[[nodiscard]] std::expected<ApproveTokensResult, core::FirmwareError> process_approve_token_response(
    marshaling::HsmResponse response, std::size_t approvals_sent);
[[nodiscard]] std::expected<void, core::FirmwareError> process_delete_tokens_response(marshaling::HsmResponse response);
// A result-size status (183) with the same inner code yields the entries that fitted.
[[nodiscard]] std::expected<std::vector<ListedToken>, core::FirmwareError> process_list_tokens_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<TokenTimeouts, core::FirmwareError> process_get_token_timeout_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<void, core::FirmwareError> process_set_token_timeout_response(
    marshaling::HsmResponse response);
// M is the header's total-size field, at most 255.
[[nodiscard]] std::expected<std::uint8_t, core::FirmwareError> process_get_m_value_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<void, core::FirmwareError> process_set_m_value_response(marshaling::HsmResponse response);

}  // namespace velmora::codec
