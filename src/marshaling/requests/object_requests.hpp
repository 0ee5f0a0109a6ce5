#pragma once
// Request builders of the commands that act on one HSM object named by its handle: get
// attribute, get all attributes, set attribute, key object information, export public
// key, single key hash, delete object, share or unshare a key. Each opens with a 32- or
// 40-byte object record; each returns a return code, 0 on success.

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
[[nodiscard]] ReturnCode build_get_attribute_request(std::uint32_t session_handle, std::uint64_t handle,
                                                     std::uint32_t attribute_type, std::uint32_t flag,
                                                     bool with_value_area, const std::uint32_t* value_length,
                                                     std::uint32_t mode, AssembledRequest& result);

// Get all attributes: 0x22 with an output area of `*output_length` bytes, 0x21 without.
[[nodiscard]] ReturnCode build_get_all_attributes_request(std::uint32_t session_handle, std::uint64_t handle,
                                                          std::uint32_t flag, bool with_output_area,
                                                          const std::uint32_t* output_length, std::uint32_t mode,
                                                          AssembledRequest& result);

// Set attribute (0x15): record, 8-byte attribute head, the value (when not empty).
// More than 8192 input bytes give 0x40000232.
[[nodiscard]] ReturnCode build_set_attribute_request(std::uint32_t session_handle, std::uint64_t handle,
                                                     std::uint32_t attribute_type,
                                                     std::optional<std::span<const std::uint8_t>> value,
                                                     AssembledRequest& result);

// Key object information (0x10, req_type 1): command field B at 8, 72-byte answer.
[[nodiscard]] ReturnCode build_get_key_info_request(std::uint32_t session_handle, std::uint64_t handle,
                                                    std::uint32_t field_b, AssembledRequest& result);

// Export public key (0x1F): with a key area, `*key_length` bytes and one more are asked for.
[[nodiscard]] ReturnCode build_export_public_key_request(std::uint32_t session_handle, std::uint64_t handle,
                                                         bool with_key_area, const std::uint32_t* key_length,
                                                         AssembledRequest& result);

// Digest length of a hash kind of the single key hash (0 for unknown kinds).
[[nodiscard]] std::uint32_t key_hash_digest_length(std::uint8_t hash_kind) noexcept;

// Single key hash (0x34): refuses a session whose low 30 bits are 0 (0x4000010E) and a
// missing digest area.
[[nodiscard]] ReturnCode build_get_single_key_hash_request(std::uint32_t session_handle, std::uint64_t handle,
                                                           std::uint8_t hash_kind, bool with_digest_area,
                                                           AssembledRequest& result);

// Delete object (0x11, req_type 1).
[[nodiscard]] ReturnCode build_delete_object_request(std::uint32_t session_handle, std::uint64_t handle,
                                                     AssembledRequest& result);

using UserName = std::array<std::uint8_t, kUserNameFieldSize>;

// Share (`share` 1) or unshare (0) a key (0x12, req_type 1). At most 8 sessions and 8
// users; users by id or by name, not both. Listed session handles are masked in place.
[[nodiscard]] ReturnCode build_share_key_request(std::uint32_t session_handle, std::uint64_t handle, std::uint8_t share,
                                                 std::optional<std::span<std::uint32_t>> sessions,
                                                 std::optional<std::span<const std::uint16_t>> user_ids,
                                                 std::optional<std::span<const UserName>> user_names,
                                                 AssembledRequest& result);

}  // namespace velmora::marshaling
