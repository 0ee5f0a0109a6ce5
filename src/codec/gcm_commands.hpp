#pragma once
// AES-GCM commands: authenticated encryption and decryption, and the AES-GCM key wrap
// and unwrap. Tags are at most 16 bytes: longer tag lengths are refused before a
// request is built or an answer is cut.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "codec/attribute_encoding.hpp"
#include "codec/mechanism_errors.hpp"
#include "core/attribute.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"

namespace velmora::codec {

inline constexpr std::string_view kAesGcmLogTarget = "velmora_codec::aes_encrypt_decrypt::aes_gcm";
inline constexpr std::string_view kAesGcmWrapLogTarget = "velmora_codec::aes_gcm_wrap_unwrap";

inline constexpr std::size_t kGcmIvLength = 12;
inline constexpr std::size_t kGcmMaxTagLength = 16;
inline constexpr std::uint32_t kGcmWrapCapacity = 8192;

using marshaling::Bytes;
VELMORA_CATALOG_ERROR(CreateAesGcmWrapRequestError, FfiUnhandledRc /* code */, Internal /* inner */,
                      TypeConversion /* text */);

struct AesGcmEncryptResult {
    std::array<std::uint8_t, kGcmIvLength> iv{};
    Bytes data;  // ciphertext, then the first tag-length bytes of the tag
    friend bool operator==(const AesGcmEncryptResult&, const AesGcmEncryptResult&) = default;
};
struct AesGcmWrapResult {
    std::array<std::uint8_t, kGcmIvLength> iv{};
    Bytes data;  // wrapped key, then the first tag-length bytes of the tag
    friend bool operator==(const AesGcmWrapResult&, const AesGcmWrapResult&) = default;
};

// ---- encrypt and decrypt (IV of exactly 12 bytes) ----
[[nodiscard]] std::expected<marshaling::HsmRequest, CreateAesGcmEncryptRequestError> create_aes_gcm_encrypt_request(
    std::uint64_t key, std::uint32_t session, Bytes iv, std::optional<Bytes> aad, Bytes plaintext,
    std::size_t tag_length);
[[nodiscard]] std::expected<AesGcmEncryptResult, core::FirmwareError> process_aes_gcm_encrypt_response(
    marshaling::HsmResponse response, std::size_t tag_length);
[[nodiscard]] std::expected<marshaling::HsmRequest, CreateAesGcmDecryptRequestError> create_aes_gcm_decrypt_request(
    std::uint64_t key, std::uint32_t session, Bytes iv, std::optional<Bytes> aad, Bytes ciphertext, Bytes tag);
// The plaintext, the whole payload, read into secret memory.
[[nodiscard]] std::expected<secret_alloc::SecretVec, core::FirmwareError> process_aes_gcm_decrypt_response(
    marshaling::SecretHsmResponse response);

// ---- key wrap and unwrap ----
using GcmIvArea = std::array<std::uint8_t, 16>;

[[nodiscard]] std::expected<marshaling::HsmRequest, CreateAesGcmWrapRequestError> create_aes_gcm_wrap_request(
    std::uint32_t session, std::uint64_t wrapping_key, std::uint64_t key_to_wrap, std::uint32_t output_capacity,
    const GcmIvArea& iv, std::optional<Bytes> aad);
[[nodiscard]] std::expected<AesGcmWrapResult, core::FirmwareError> process_aes_gcm_wrap_response(
    marshaling::HsmResponse response, std::size_t tag_length);

// `wrapped_data` is the wrapped key followed by its tag of `tag_length` bytes. The answer
// is the new key's handle record. Built in secret memory: the template may carry key
// material.
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, CreateAesGcmUnwrapRequestError> create_aes_gcm_unwrap_request(
    std::uint32_t session, Bytes wrapped_data, std::uint64_t unwrapping_key, const GcmIvArea& iv,
    std::optional<Bytes> aad, std::size_t tag_length, std::vector<core::Attribute> attributes,
    SubTemplateMap sub_templates, ShareUsers share_users);

}  // namespace velmora::codec
