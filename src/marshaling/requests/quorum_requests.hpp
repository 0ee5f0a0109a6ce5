#pragma once
// Request builders of the quorum (M-of-N approval) commands: approve, delete, get and
// list quorum tokens, get and set the token time limits, get and set the M value of a
// quorum service. Tokens (80 bytes) and approvals (289 bytes) are only counted and
// carried. Each takes its command's argument record and returns its BuildResult.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/return_codes.hpp"

namespace velmora::marshaling {

inline constexpr std::uint16_t kOpGetToken = 0xDA;
inline constexpr std::uint16_t kOpApproveToken = 0xDB;
inline constexpr std::uint16_t kOpListTokens = 0xDC;
inline constexpr std::uint16_t kOpDeleteTokens = 0xDE;
inline constexpr std::uint16_t kOpTokenTimeout = 0xE0;
inline constexpr std::uint16_t kOpGetMValue = 0xA3;
inline constexpr std::uint16_t kOpSetMValue = 0xA4;

inline constexpr std::size_t kQuorumTokenSize = 80;
inline constexpr std::size_t kApprovalRecordSize = 289;
inline constexpr std::uint32_t kTokenTimeoutGet = 1;
inline constexpr std::uint32_t kTokenTimeoutSet = 3;
inline constexpr std::uint32_t kTimeoutSelectApproval = 4;
inline constexpr std::uint32_t kTimeoutSelectOperation = 8;

using OptionalRead = std::optional<std::span<const std::uint8_t>>;
using OptionalArea = std::optional<std::span<std::uint8_t>>;

// Approve quorum tokens (0xDB) with approval mode 3 (no single token record) or 2.
// `token_count` x 80 token bytes and `approval_count` x 289 approval bytes travel;
// tokens, approvals and the status area (4 bytes per approval) are required (else 0x81).
struct ApproveTokenArgs {
    std::uint32_t session_handle = 0;
    std::optional<std::span<const std::uint8_t, kQuorumTokenSize>> single_token{};
    std::uint16_t token_count = 0;
    OptionalRead tokens{};
    std::uint16_t approval_count = 0;
    OptionalRead approvals{};
    OptionalArea status_area{};
};
[[nodiscard]] BuildResult build_approve_token_request(const ApproveTokenArgs& args, AssembledRequest& result);

// Delete quorum tokens (0xDE): delete mode 0, 2, 4 or 8 (else 0x81); the token data length
// travels little-endian at offset 16 of the record; mode 8 with tokens puts bytes 8-15 of
// the first token into param_e.
struct DeleteTokensArgs {
    std::uint32_t session_handle = 0;
    OptionalRead token_data{};
    std::uint32_t delete_mode = 0;
};
[[nodiscard]] BuildResult build_delete_tokens_request(const DeleteTokensArgs& args, AssembledRequest& result);

// Get a quorum token (0xDA). `name` is a NUL-terminated text (at most 31 characters,
// else 0x44400084); name, token area and its length are required (else 0x4000021C).
struct GetTokenArgs {
    std::uint32_t session_handle = 0;
    std::uint16_t service = 0;
    std::uint64_t object_value = 0;
    OptionalRead name{};
    OptionalArea token_area{};
    std::optional<std::uint32_t> token_area_len{};
    std::uint32_t mode_value = 0;
};
[[nodiscard]] BuildResult build_get_token_request(const GetTokenArgs& args, AssembledRequest& result);

// Get the token time limits (0xE0, sub-operation 1); both answer places are required.
struct GetTokenTimeoutArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t* approval_out = nullptr;
    std::uint32_t* operation_out = nullptr;
};
[[nodiscard]] BuildResult build_get_token_timeout_request(const GetTokenTimeoutArgs& args, AssembledRequest& result);

// Set the token time limits (0xE0, sub-operation 3). A selected time limit with bit 31
// set is refused (0x81).
struct SetTokenTimeoutArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t first_timeout = 0;   // approval time limit, selected by bit value 4
    std::uint32_t second_timeout = 0;  // operation time limit, selected by bit value 8
    std::uint32_t selection = 0;
};
[[nodiscard]] BuildResult build_set_token_timeout_request(const SetTokenTimeoutArgs& args, AssembledRequest& result);

// Get (0xA3) and set (0xA4) the M value of a quorum service.
struct GetMValueArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t service = 0;
};
[[nodiscard]] BuildResult build_get_m_value_request(const GetMValueArgs& args, AssembledRequest& result);
struct SetMValueArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t service = 0;
    std::uint8_t m_value = 0;
};
[[nodiscard]] BuildResult build_set_m_value_request(const SetMValueArgs& args, AssembledRequest& result);

// List quorum tokens (0xDC) from `begin_index`; buffer size and count place are required
// (else 0x81). Outputs the 20-byte head and the buffer size.
struct ListTokensArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t begin_index = 0;
    OptionalArea list_area{};
    std::optional<std::uint32_t> buffer_size{};
    std::uint32_t* count_out = nullptr;
};
[[nodiscard]] BuildResult build_list_tokens_request(const ListTokensArgs& args, AssembledRequest& result);

}  // namespace velmora::marshaling
