#pragma once
// Request builders of the commands that act on one HSM object named by its handle: get
// attribute, get all attributes, set attribute, key object information, export public
// key, single key hash, delete object, share or unshare a key. Each opens with a 32- or
// 40-byte object record; each takes its command's argument record and returns its
// BuildResult.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/return_codes.hpp"

namespace velmora::marshaling {

inline constexpr std::uint16_t kOpGetAttribute = 0x13;
inline constexpr std::uint16_t kOpGetAttributeSize = 0x14;
inline constexpr std::uint16_t kOpGetAllAttributes = 0x22;
inline constexpr std::uint16_t kOpGetAllAttributesSize = 0x21;
inline constexpr std::uint16_t kOpSetAttribute = 0x15;
inline constexpr std::uint16_t kOpGetKeyInfo = 0x10;
inline constexpr std::uint16_t kOpExportPublicKey = 0x1F;
inline constexpr std::uint16_t kOpGetSingleKeyHash = 0x34;
inline constexpr std::uint16_t kOpDeleteObject = 0x11;
inline constexpr std::uint16_t kOpShareKey = 0x12;

inline constexpr std::size_t kGetAttributeResponseSize = 20;
inline constexpr std::size_t kKeyInfoResponseSize = 72;
inline constexpr std::size_t kResponseHeaderRecordSize = 16;
inline constexpr std::uint32_t kMaxObjectInputTotal = 8192;
inline constexpr ReturnCode kNoSession = 0x4000010E;
inline constexpr std::size_t kShareMaxEntries = 8;
inline constexpr std::size_t kUserNameFieldSize = 32;

// Access field of the attribute reads: 0x400, 0x1000 for flag bit 0, 0x8000 for mode 1.
[[nodiscard]] std::uint32_t attribute_access_field(std::uint32_t flag, std::uint32_t mode) noexcept;

// Get attribute: 0x13 with a value area of `*value_length` bytes, 0x14 without one.
// `value_length` is required; mode 0 or 1.
struct GetAttributeArgs {
    std::uint32_t session_handle = 0;
    std::uint64_t handle = 0;
    std::uint32_t attribute_type = 0;
    std::uint32_t flag = 0;
    bool with_value_area = false;
    std::optional<std::uint32_t> value_length{};
    std::uint32_t mode = 0;
};
[[nodiscard]] BuildResult build_get_attribute_request(const GetAttributeArgs& args, AssembledRequest& result);

// Get all attributes: 0x22 with an output area of `*output_length` bytes, 0x21 without.
// `output_length` is required; mode 0 or 1.
struct GetAllAttributesArgs {
    std::uint32_t session_handle = 0;
    std::uint64_t handle = 0;
    std::uint32_t flag = 0;
    bool with_output_area = false;
    std::optional<std::uint32_t> output_length{};
    std::uint32_t mode = 0;
};
[[nodiscard]] BuildResult build_get_all_attributes_request(const GetAllAttributesArgs& args,
                                                           AssembledRequest& result);

// Set attribute (0x15): record, 8-byte attribute head, the value (when not empty).
// More than 8192 input bytes give 0x40000232.
struct SetAttributeArgs {
    std::uint32_t session_handle = 0;
    std::uint64_t handle = 0;
    std::uint32_t attribute_type = 0;
    std::optional<std::span<const std::uint8_t>> value{};
};
[[nodiscard]] BuildResult build_set_attribute_request(const SetAttributeArgs& args, AssembledRequest& result);

// Key object information (0x10, req_type 1): command field B at 8, 72-byte answer.
struct GetKeyInfoArgs {
    std::uint32_t session_handle = 0;
    std::uint64_t handle = 0;
    std::uint32_t field_b = 0;
};
[[nodiscard]] BuildResult build_get_key_info_request(const GetKeyInfoArgs& args, AssembledRequest& result);

// Export public key (0x1F): with a key area, `*key_length` bytes and one more are asked
// for. `key_length` is required.
struct ExportPublicKeyArgs {
    std::uint32_t session_handle = 0;
    std::uint64_t handle = 0;
    bool with_key_area = false;
    std::optional<std::uint32_t> key_length{};
};
[[nodiscard]] BuildResult build_export_public_key_request(const ExportPublicKeyArgs& args, AssembledRequest& result);

// Digest length of a hash kind of the single key hash (0 for unknown kinds).
[[nodiscard]] std::uint32_t key_hash_digest_length(std::uint8_t hash_kind) noexcept;

// Single key hash (0x34): refuses a session whose low 30 bits are 0 (0x4000010E) and a
// missing digest area.
struct GetSingleKeyHashArgs {
    std::uint32_t session_handle = 0;
    std::uint64_t handle = 0;
    std::uint8_t hash_kind = 0;
    bool with_digest_area = false;
};
[[nodiscard]] BuildResult build_get_single_key_hash_request(const GetSingleKeyHashArgs& args,
                                                            AssembledRequest& result);

// Delete object (0x11, req_type 1).
struct DeleteObjectArgs {
    std::uint32_t session_handle = 0;
    std::uint64_t handle = 0;
};
[[nodiscard]] BuildResult build_delete_object_request(const DeleteObjectArgs& args, AssembledRequest& result);

using UserName = std::array<std::uint8_t, kUserNameFieldSize>;

// Share (`share` 1) or unshare (0) a key (0x12, req_type 1). At most 8 sessions and 8
// users; users by id or by name, not both. Listed session handles are masked in place.
struct ShareKeyArgs {
    std::uint32_t session_handle = 0;
    std::uint64_t handle = 0;
    std::uint8_t share = 0;
    std::optional<std::span<std::uint32_t>> sessions{};
    std::optional<std::span<const std::uint16_t>> user_ids{};
    std::optional<std::span<const UserName>> user_names{};
};
[[nodiscard]] BuildResult build_share_key_request(const ShareKeyArgs& args, AssembledRequest& result);

}  // namespace velmora::marshaling
