#pragma once
// Commands on whole objects: delete, tombstone, key object information, share and
// unshare, search by template, list all keys, export public key, single key hash, the
// persistent-key mitigation exchange, and the insertion and extraction of masked objects
// and users. Random bytes are random_commands'.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "codec/attribute_encoding.hpp"
#include "codec/command_errors.hpp"
#include "codec/management_errors.hpp"
#include "codec/request_creation_error.hpp"
#include "codec/request_errors.hpp"
#include "codec/response_checks.hpp"
#include "core/device_errors.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"

namespace velmora::codec {

using GetKeyInfoRequestError = codec::KeyInfoRequestError;
// The extract answer's error: the same variants serve objects and users.
using ExtractMaskedObjectError = codec::ExtractMaskedUserResponseError;
using ExtractMaskedObjectErrorKind = codec::ExtractMaskedUserResponseErrorKind;
using PersistentKeyMitigationError = core::PersistentKeyMitigationResponseError;

using TombstoneObjectRequestError = RequestCreationError<"Failed to create TombstoneObject request. Error: {}">;
using TombstoneObjectRequestErrorKind = RequestCreationErrorKind;
VELMORA_CATALOG_ERROR(ShareKeyRequestError, InternalError /* inner */, InvalidUserCount, TypeConversionTou8 /* count */);
VELMORA_CATALOG_ERROR(FindAllKeysRequestError, FfiUnhandledRc /* code */, InternalError /* inner */,
                      TypeConversionTou32 /* length */);
VELMORA_CATALOG_ERROR(InsertMaskedObjectRequestError, FfiUnhandledRc /* code */,
                      InvalidObjectDataSize /* length, minimum, maximum */, InternalError /* inner */);

// Handles are capped at this many per search unless the caller asks otherwise.
inline constexpr std::uint64_t kDefaultFindObjectsMax = 1100;
inline constexpr std::size_t kFindAllKeysEntries = 980;
inline constexpr std::size_t kExportPublicKeyArea = 2592;
inline constexpr std::size_t kKeyHashLength = 32;
inline constexpr std::size_t kMitigationRecordSize = 24;
inline constexpr std::uint8_t kMitigationMessageType = 20;

// What the key object information answer says of a key.
struct KeyObjectInfo {
    std::vector<std::uint32_t> entries;
    std::vector<std::uint16_t> shared_users;
    std::uint16_t owner = 0;
    std::uint8_t info_nibble = 0;
    std::uint8_t info_byte = 0;
    friend bool operator==(const KeyObjectInfo&, const KeyObjectInfo&) = default;
};

// ---- delete and tombstone ----
[[nodiscard]] std::expected<marshaling::HsmRequest, CreateDeleteObjectRequestError> create_delete_object_request(
    std::uint32_t session_handle, std::uint64_t object_handle);
[[nodiscard]] std::expected<void, core::FirmwareError> process_delete_object_response(marshaling::HsmResponse response);
[[nodiscard]] std::expected<marshaling::HsmRequest, TombstoneObjectRequestError> create_tombstone_object_request(
    std::uint32_t session_handle, std::uint64_t object_handle);
[[nodiscard]] std::expected<void, core::FirmwareError> process_tombstone_object_response(
    marshaling::HsmResponse response);

// ---- key information and sharing ----
[[nodiscard]] std::expected<marshaling::HsmRequest, GetKeyInfoRequestError> create_get_key_info_request(
    std::uint32_t session_handle, std::uint64_t key_handle);
[[nodiscard]] std::expected<KeyObjectInfo, core::FirmwareError> process_get_key_info_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<marshaling::HsmRequest, ShareKeyRequestError> create_share_key_request(
    std::uint32_t session_handle, std::uint64_t key_handle, std::vector<std::uint16_t> user_ids, bool unshare);
[[nodiscard]] std::expected<void, core::FirmwareError> process_share_key_response(marshaling::HsmResponse response);

// ---- search ----
// Finds objects matching the attributes, from `start_index`; at most `max_handles`
// (1100 unless given) come back. Built in secret memory: the attributes may carry key
// material.
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, CreateFindObjectsRequestError> create_find_objects_request(
    std::uint32_t session_handle, std::uint32_t start_index, std::vector<core::Attribute> attributes,
    SubTemplateMap sub_templates, std::optional<std::uint64_t> max_handles);
// The handles of the answer (at most `max_handles`). The answer's own response code is
// checked as find all keys does: a failure there is returned, never an empty success.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, core::FirmwareError> process_find_objects_response(
    marshaling::HsmResponse response, std::uint64_t max_handles);
[[nodiscard]] std::expected<marshaling::HsmRequest, FindAllKeysRequestError> create_find_all_keys_request(
    std::uint32_t session_handle, std::uint32_t start_index);
// The non-zero handles of the answer's 980 entries.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, core::FirmwareError> process_find_all_keys_response(
    marshaling::HsmResponse response);

// ---- public key, key hash ----
[[nodiscard]] std::expected<marshaling::HsmRequest, ExportPublicKeyRequestError> create_export_public_key_request(
    std::uint64_t key_handle, std::uint32_t session_handle);
[[nodiscard]] std::expected<Bytes, ExportPublicKeyResponseError> process_export_public_key_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<marshaling::HsmRequest, CreateGetSingleKeyHashRequestError>
create_get_single_key_hash_request(std::uint32_t session_handle, std::uint64_t key_handle);
[[nodiscard]] std::expected<std::array<std::uint8_t, kKeyHashLength>, core::FirmwareError>
process_get_single_key_hash_response(marshaling::HsmResponse response);

// ---- masked objects ----
[[nodiscard]] std::expected<marshaling::HsmRequest, InsertMaskedObjectRequestError>
create_insert_masked_object_request(std::uint32_t session_handle, std::uint64_t object_handle,
                                    std::span<const std::uint8_t> masked_blob, bool user);
[[nodiscard]] std::expected<marshaling::HsmRequest, InsertMaskedObjectRequestError>
create_insert_masked_object_basic_request(std::uint32_t session_handle, std::uint64_t object_handle,
                                          std::span<const std::uint8_t> masked_blob);
[[nodiscard]] std::expected<void, core::FirmwareError> process_insert_masked_object_response(
    const marshaling::HsmResponse& response);
[[nodiscard]] std::expected<marshaling::HsmRequest, ExtractMaskedObjectRequestError>
create_extract_masked_object_request(std::uint32_t session_handle, std::uint64_t object_handle, bool user);
[[nodiscard]] std::expected<Bytes, ExtractMaskedObjectError> process_extract_masked_object_response(
    marshaling::HsmResponse response);

// ---- persistent-key mitigation ----
// The 24-byte record with `value` least significant byte first, the same value at header
// bytes 0x18-0x1F, message type 20.
[[nodiscard]] marshaling::HsmRequest create_persistent_key_mitigation_request(std::uint64_t value);
// The value of an out-of-band answer's payload (its status checked beforehand).
[[nodiscard]] std::expected<std::uint64_t, PersistentKeyMitigationError> process_persistent_key_mitigation_response(
    std::span<const std::uint8_t> payload);

}  // namespace velmora::codec
