#pragma once
// Request builders of the partition policy commands (list, set) and of the mTLS trust
// anchor commands (get, delete, store). Trust anchor commands are class 9 and take an
// anchor type and a slot. Each takes its command's argument record and returns its
// BuildResult.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/return_codes.hpp"

namespace velmora::marshaling {

inline constexpr std::uint16_t kOpSetPolicy = 0x71;
inline constexpr std::uint16_t kOpListPolicy = 0x72;
inline constexpr std::uint16_t kOpStoreTrustAnchor = 0x02;
inline constexpr std::uint16_t kOpGetTrustAnchor = 0x04;
inline constexpr std::uint16_t kOpDeleteTrustAnchor = 0x09;
inline constexpr std::uint16_t kClassTrustAnchor = 0x0009;

// The client-authentication trust anchor, the only type that takes a slot (1 or 2).
inline constexpr std::uint32_t kAnchorTypeClientAuth = 128;
inline constexpr std::uint32_t kMaxTrustAnchorSlot = 2;
inline constexpr std::uint32_t kMaxCertificateArea = 6980;
inline constexpr std::size_t kListPolicyHeadSize = 8;
inline constexpr std::size_t kSetPolicyRecordSize = 72;

// What the list-policy builder reads: the session, a u16 it does not read, the receive
// size and the receive area (none: only the 8-byte head is asked for).
struct ListPolicyArgs {
    std::uint32_t session_handle = 0;
    std::uint16_t unread = 0;
    std::uint16_t buffer_size = 0;
    std::optional<std::span<std::uint8_t>> area;
};

// A policy block: policy word, then `data` (its length is the data length sent).
struct PolicyBlock {
    std::uint32_t policy = 0;
    std::span<const std::uint8_t> data;
};
struct SetPolicyArgs {
    std::uint32_t session_handle = 0;
    std::optional<PolicyBlock> block;
};

// List policy (0x72): no input; outputs 8 bytes and, with an area, the buffer size.
[[nodiscard]] BuildResult build_list_policy_request(const ListPolicyArgs& args, AssembledRequest& result);

// Set policy (0x71): a 72-byte record (policy word and data length at 64 and 68), then
// the policy data. No output. A missing block is refused (0x4000021C).
[[nodiscard]] BuildResult build_set_policy_request(const SetPolicyArgs& args, AssembledRequest& result);

// Get an mTLS trust anchor (0x04, class 9). Type 128 needs slot 1 or 2 and `slot_out`;
// other accepted types need slot 0 and no `slot_out`. `flags` bit value 2 is refused
// except for types 2 and 1024. The certificate area is capped at 6980 bytes.
struct GetTrustAnchorArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t anchor_type = 0;
    std::optional<std::span<std::uint8_t>> certificate_area{};
    std::optional<std::uint32_t> area_len{};
    std::uint32_t slot = 0;
    std::uint32_t* slot_out = nullptr;  // where the answer's slot goes
    std::uint8_t flags = 0;
};
[[nodiscard]] BuildResult build_get_trust_anchor_request(const GetTrustAnchorArgs& args, AssembledRequest& result);

// Delete an mTLS trust anchor (0x09, class 9): type 128, slot 1 or 2.
struct DeleteTrustAnchorArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t anchor_type = 0;
    std::uint32_t slot = 0;
};
[[nodiscard]] BuildResult build_delete_trust_anchor_request(const DeleteTrustAnchorArgs& args,
                                                            AssembledRequest& result);

// Store an mTLS trust anchor (0x02, class 9). Accepted types 2, 4, 8, 32, 64 and 128;
// type 128 needs slot 1 or 2 and a non-zero version and sends {00 00 00 08}, {slot,
// version} before the certificate; the other types need slot and version 0.
struct StoreTrustAnchorArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t anchor_type = 0;
    std::span<const std::uint8_t> certificate{};
    std::uint32_t slot = 0;
    std::uint32_t version = 0;
};
[[nodiscard]] BuildResult build_store_trust_anchor_request(const StoreTrustAnchorArgs& args,
                                                           AssembledRequest& result);

}  // namespace velmora::marshaling
