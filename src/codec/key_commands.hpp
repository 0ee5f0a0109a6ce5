#pragma once
// Commands that create keys on the HSM or move key material in or out of it: key-pair
// and symmetric key generation, key data encryption and decryption under the HSM's
// internal wrapping key (the codec adds and removes the PKCS#5 padding), import of an
// encrypted key and of a public key, the answers that carry one new key handle, and the
// two server key cache requests.

#include <cstdint>
#include <expected>
#include <vector>

#include "codec/attribute_encoding.hpp"
#include "codec/command_errors.hpp"
#include "codec/provider_request_errors.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"
#include "secret_alloc/secret_vec.hpp"

namespace velmora::codec {

VELMORA_CATALOG_ERROR(GenerateKeyPairRequestError, ConversionToBufferFailed, DataBufferTooLarge, FfiUnhandledRc /* code */,
                      Internal /* inner */, InvalidAttribute /* attribute, inner */,
                      InvalidSubTemplate /* sub-template kind, inner */, TypeConversion, TypeConversionTou32 /* length */,
                      TypeConversionTousize /* number */, UnsupportedKeyType /* KeyType */);
using GenerateSymmetricKeyRequestError = codec::CreateGenerateSymmetricKeyRequestError;
VELMORA_CATALOG_ERROR(ImportKeyRequestError, DataBufferTooLarge, Internal /* inner */, FfiUnhandledRc /* code */,
                      InvalidAttribute /* attribute, inner */, TypeConversionTou32 /* length */, KeyTypeNotSpecified,
                      KeyTypeConversion, UnsupportedAttribute /* attribute */,
                      InvalidSubTemplate /* sub-template kind, inner */);
VELMORA_CATALOG_ERROR(ImportPublicKeyRequestError, DataBufferTooLarge, Internal /* inner */, FfiUnhandledRc /* code */,
                      InvalidAttribute /* attribute, inner */, UnsupportedAttribute /* attribute */,
                      InvalidSubTemplate /* sub-template kind, inner */, TypeConversionTou32 /* length */,
                      KeyTypeNotSpecified, InvalidKeyType, KeyTypeConversion);
using ImportKeyResponseError = codec::ImportEncryptedKeyResponseError;
using ImportKeyResponseErrorKind = codec::ImportEncryptedKeyResponseErrorKind;
VELMORA_CATALOG_ERROR(Pkcs5PaddingError, InvalidPadding /* position from the end */, InvalidPadSize,
                      InvalidLength /* length */);
VELMORA_CATALOG_ERROR(KeyDataEncryptionRequestError, Padding /* Pkcs5PaddingError */, DataBufferTooLarge /* length */,
                      CiphertextLengthConversion /* length */, Internal /* inner */, FfiUnhandledRc /* code */);
using KeyDataResponseError = codec::KeyDataEncryptionResponseError;
using KeyDataResponseErrorKind = codec::KeyDataEncryptionResponseErrorKind;
VELMORA_CATALOG_ERROR(KeyDataDecryptionRequestError, FfiUnhandledRc /* the wrapper error */, DataBufferLen /* length */);
using KeyDataDecryptionResponseError = codec::KeyExportResponseError;
using KeyDataDecryptionResponseErrorKind = codec::KeyExportResponseErrorKind;

// The two handles of a generated key pair: the private key's (answer offset 24) and the
// public key's (offset 16).
struct KeyPairHandles {
    std::uint64_t private_key = 0;
    std::uint64_t public_key = 0;
    friend bool operator==(const KeyPairHandles&, const KeyPairHandles&) = default;
};

inline constexpr std::size_t kKeyPairResponseSize = 984;
inline constexpr std::size_t kKeyHandleResponseSize = 24;
inline constexpr std::size_t kKeyCacheRecordSize = 152;
inline constexpr std::uint8_t kKeyCacheUpdateMessageType = 4;
inline constexpr std::uint8_t kKeyCacheTombstoneMessageType = 7;

// The operation that created or changed a key, told to the server key cache.
enum class KeyCacheOperation : std::uint8_t { GenerateSymmetricKey, Unwrap, Derive, SetAttribute, Tombstone };
[[nodiscard]] std::uint16_t key_cache_opcode(KeyCacheOperation op) noexcept;

// Requests carrying a key template are built in secret memory: a template may carry key
// material (a Value, private key components).

// ---- generation ----
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, GenerateKeyPairRequestError> create_generate_key_pair_request(
    std::uint32_t session_handle, core::KeyType key_type, std::vector<core::Attribute> public_attributes,
    SubTemplateMap public_sub_templates, std::vector<core::Attribute> private_attributes,
    SubTemplateMap private_sub_templates, ShareUsers share_users);
[[nodiscard]] std::expected<KeyPairHandles, core::FirmwareError> process_generate_key_pair_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, GenerateSymmetricKeyRequestError>
create_generate_symmetric_key_request(std::uint32_t session_handle, std::vector<core::Attribute> attributes,
                                      SubTemplateMap sub_templates, ShareUsers share_users);

// ---- answers carrying one new key handle ----
[[nodiscard]] std::expected<std::uint64_t, core::FirmwareError> process_generate_symmetric_key_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<std::uint64_t, core::FirmwareError> process_unwrap_key_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<std::uint64_t, core::FirmwareError> process_ecdh_derive_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<std::uint64_t, core::FirmwareError> process_sp800_108_derive_response(
    marshaling::HsmResponse response);

// ---- key data under the internal wrapping key ----
// Pads the key bytes and asks the HSM to encrypt them; the request lives in secret memory.
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, KeyDataEncryptionRequestError>
create_key_data_encryption_request(std::uint32_t session_handle, secret_alloc::SecretVec key_bytes);
[[nodiscard]] std::expected<Bytes, KeyDataResponseError> process_key_data_encryption_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<marshaling::HsmRequest, KeyDataDecryptionRequestError> create_key_data_decryption_request(
    Bytes wrapped_key, std::uint32_t session_handle);
// The plaintext key bytes of an answer opened in secret memory, without their padding.
[[nodiscard]] std::expected<secret_alloc::SecretVec, KeyDataDecryptionResponseError>
process_key_data_decryption_response(marshaling::SecretHsmResponse response);
[[nodiscard]] std::expected<secret_alloc::SecretVec, Pkcs5PaddingError> remove_pkcs5_padding(
    secret_alloc::SecretVec data);

// ---- import ----
// `import_form` is 0 or 2.
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, ImportKeyRequestError> create_import_encrypted_key_request(
    std::uint32_t session_handle, Bytes encrypted_key, std::vector<core::Attribute> attributes,
    SubTemplateMap sub_templates, std::uint32_t import_form);
[[nodiscard]] std::expected<std::uint64_t, ImportKeyResponseError> process_import_encrypted_key_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, ImportPublicKeyRequestError> create_import_public_key_request(
    std::uint32_t session_handle, Bytes public_key, std::vector<core::Attribute> attributes,
    SubTemplateMap sub_templates);
[[nodiscard]] std::expected<std::uint64_t, ImportPublicKeyResponseError> process_import_public_key_response(
    marshaling::HsmResponse response);

// ---- server key cache ----
[[nodiscard]] std::expected<marshaling::HsmRequest, KeyCacheRequestError> create_server_key_cache_update_request(
    std::uint64_t key_handle, const std::vector<std::uint32_t>& node_ids, KeyCacheOperation operation);
[[nodiscard]] std::expected<marshaling::HsmRequest, KeyCacheRequestError> create_server_key_cache_tombstone_request(
    std::uint64_t key_handle, const std::vector<std::uint32_t>& node_ids);

}  // namespace velmora::codec
