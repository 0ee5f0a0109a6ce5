#pragma once
// Request builders of the quorum (M-of-N approval) commands: approve, delete, get and
// list quorum tokens, get and set the token time limits, get and set the M value of a
// quorum service. Tokens (80 bytes) and approvals (289 bytes) are only counted and
// carried. Each returns a return code, 0 on success.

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
[[nodiscard]] ReturnCode build_approve_token_request(std::uint32_t session_handle,
                                                     std::optional<std::span<const std::uint8_t, kQuorumTokenSize>> single_token,
                                                     std::uint16_t token_count, OptionalRead tokens,
                                                     std::uint16_t approval_count, OptionalRead approvals,
                                                     OptionalArea status_area, AssembledRequest& result);

// Delete quorum tokens (0xDE): delete mode 0, 2, 4 or 8 (else 0x81); the token data length
// travels little-endian at offset 16 of the record; mode 8 with tokens puts bytes 8-15 of
// the first token into param_e.
[[nodiscard]] ReturnCode build_delete_tokens_request(std::uint32_t session_handle, OptionalRead token_data,
                                                     std::uint32_t delete_mode, AssembledRequest& result);

// Get a quorum token (0xDA). `name` is a NUL-terminated text (at most 31 characters,
// else 0x44400084); name, token area and its length are required (else 0x4000021C).
[[nodiscard]] ReturnCode build_get_token_request(std::uint32_t session_handle, std::uint16_t service,
                                                 std::uint64_t object_value, OptionalRead name, OptionalArea token_area,
                                                 std::optional<std::uint32_t> token_area_len, std::uint32_t mode_value,
                                                 AssembledRequest& result);

// Get the token time limits (0xE0, sub-operation 1); both answer places are required.
[[nodiscard]] ReturnCode build_get_token_timeout_request(std::uint32_t session_handle, std::uint32_t* approval_out,
                                                         std::uint32_t* operation_out, AssembledRequest& result);

// Set the token time limits (0xE0, sub-operation 3). A selected time limit with bit 31
// set is refused (0x81).
[[nodiscard]] ReturnCode build_set_token_timeout_request(std::uint32_t session_handle, std::uint32_t first_timeout,
                                                         std::uint32_t second_timeout, std::uint32_t selection,
                                                         AssembledRequest& result);

// Get (0xA3) and set (0xA4) the M value of a quorum service.
[[nodiscard]] ReturnCode build_get_m_value_request(std::uint32_t session_handle, std::uint32_t service,
                                                   AssembledRequest& result);
[[nodiscard]] ReturnCode build_set_m_value_request(std::uint32_t session_handle, std::uint32_t service,
                                                   std::uint8_t m_value, AssembledRequest& result);

// List quorum tokens (0xDC) from `begin_index`; buffer size and count place are required
// (else 0x81). Outputs the 20-byte head and the buffer size.
[[nodiscard]] ReturnCode build_list_tokens_request(std::uint32_t session_handle, std::uint32_t begin_index,
                                                   OptionalArea list_area, std::optional<std::uint32_t> buffer_size,
                                                   std::uint32_t* count_out, AssembledRequest& result);

}  // namespace velmora::marshaling
