#pragma once
// Key wrap (0xE1) and unwrap (0xE2) commands: the HSM wraps one of its keys under
// another with an AES key wrap, RSA-AES or RSA mechanism and answers the wrapped bytes;
// or it unwraps caller-supplied bytes into a new key object described by a template.
// The unwrap answer (the new key's handle) is read by the key management parsers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/attribute_encoding.hpp"
#include "codec/mechanism_errors.hpp"
#include "core/attribute.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "core/value_types.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"

namespace velmora::codec {

inline constexpr std::string_view kWrapLogTarget = "velmora_codec::wrap_key";
inline constexpr std::string_view kUnwrapLogTarget = "velmora_codec::key_mgmt::unwrap";

using marshaling::Bytes;
using WrapKeyRequestError = codec::CreateWrapKeyRequestError;
VELMORA_CATALOG_ERROR(UnwrapKeyRequestError, WrappedKeyLength /* length */, AttributeCount /* count */,
                      TemplateLength /* length */, Template /* TemplateError */,
                      SubTemplate /* sub-template kind, inner */, Internal /* inner */);

// The wrap mechanisms of the session layer, and the mechanism number each becomes.
enum class WrapMechanism : std::uint8_t { AesZeroPad, AesPkcsPad, AesNoPad, RsaAes, RsaOaep, RsaPkcs };
[[nodiscard]] std::string_view name_of(WrapMechanism m) noexcept;
[[nodiscard]] std::uint32_t wrap_mechanism_number(WrapMechanism m) noexcept;

// Hash code of a digest (SHA-1 2, SHA-224 6, SHA-256 3, SHA-384 4, SHA-512 5); none is
// 0xFFFFFFFF (UNSUPPORTED_HASH).
inline constexpr std::uint32_t kNoHash = 0xFFFFFFFF;
[[nodiscard]] std::uint32_t hash_code_of(std::optional<core::DigestMechanism> digest) noexcept;
// "SHA256_TYPE" and the other names of the hash codes.
[[nodiscard]] std::string_view hash_code_name(std::uint32_t code) noexcept;

inline constexpr std::uint64_t kInternalWrappingKey = 4;
inline constexpr std::uint32_t kWrapAnswerCapacity = 8192;
inline constexpr std::size_t kWrapKeyResponseSize = 20;

// ---- wrap ----
// An IV, when given, must be 8 bytes for the AES forms and empty for the RSA forms.
// `fetch_attributes` asks the HSM to put the key's attributes before it; this system
// never does.
[[nodiscard]] std::expected<marshaling::HsmRequest, WrapKeyRequestError> create_wrap_key_request(
    std::uint32_t session, std::uint64_t wrapping_key, std::uint64_t key_to_wrap, WrapMechanism mechanism,
    std::optional<core::DigestMechanism> digest, std::uint32_t answer_capacity, std::optional<Bytes> iv,
    bool fetch_attributes);
// The wrap under the internal wrapping key (PKCS#5-padded AES key wrap, RFC 3394 IV).
[[nodiscard]] std::expected<marshaling::HsmRequest, WrapKeyRequestError> create_aes_key_wrap_request(
    std::uint32_t session, std::uint64_t key_to_wrap);
// The wrapped key bytes.
[[nodiscard]] std::expected<Bytes, core::FirmwareError> process_wrap_key_response(marshaling::HsmResponse response);

// ---- unwrap ----
// The requests are built in secret memory: their key templates may carry key material.
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, UnwrapKeyRequestError> create_unwrap_key_request(
    std::uint32_t session, Bytes wrapped_key, std::uint64_t unwrapping_key, std::uint32_t hash_code,
    std::uint32_t mechanism, std::optional<std::span<const std::uint8_t>> iv, std::vector<core::Attribute> attributes,
    SubTemplateMap sub_templates, ShareUsers share_users);

using KeyWrapIv = std::array<std::uint8_t, 8>;
using AesCbcIv = std::array<std::uint8_t, 16>;

[[nodiscard]] std::expected<marshaling::SecretHsmRequest, UnwrapKeyRequestError> create_aes_zero_pad_unwrap_request(
    std::uint32_t session, Bytes wrapped_key, std::uint64_t unwrapping_key, const KeyWrapIv& iv,
    std::vector<core::Attribute> attributes, SubTemplateMap sub_templates, ShareUsers share_users);
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, UnwrapKeyRequestError> create_aes_pkcs_pad_unwrap_request(
    std::uint32_t session, Bytes wrapped_key, std::uint64_t unwrapping_key, const KeyWrapIv& iv,
    std::vector<core::Attribute> attributes, SubTemplateMap sub_templates, ShareUsers share_users);
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, UnwrapKeyRequestError> create_aes_no_pad_unwrap_request(
    std::uint32_t session, Bytes wrapped_key, std::uint64_t unwrapping_key, const KeyWrapIv& iv,
    std::vector<core::Attribute> attributes, SubTemplateMap sub_templates, ShareUsers share_users);
// AES-CBC unwrap carries no share users.
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, UnwrapKeyRequestError> create_aes_cbc_unwrap_request(
    std::uint32_t session, Bytes wrapped_key, std::uint64_t unwrapping_key, const AesCbcIv& iv,
    std::vector<core::Attribute> attributes, SubTemplateMap sub_templates);
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, UnwrapKeyRequestError> create_rsa_pkcs_unwrap_request(
    std::uint32_t session, Bytes wrapped_key, std::uint64_t unwrapping_key, std::vector<core::Attribute> attributes,
    SubTemplateMap sub_templates, ShareUsers share_users);
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, UnwrapKeyRequestError> create_rsa_oaep_unwrap_request(
    std::uint32_t session, Bytes wrapped_key, std::uint64_t unwrapping_key, core::DigestMechanism digest,
    std::vector<core::Attribute> attributes, SubTemplateMap sub_templates, ShareUsers share_users);
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, UnwrapKeyRequestError> create_rsa_aes_unwrap_request(
    std::uint32_t session, Bytes wrapped_key, std::uint64_t unwrapping_key, core::DigestMechanism digest,
    std::vector<core::Attribute> attributes, SubTemplateMap sub_templates, ShareUsers share_users);
// The two RSA forms with a digest: no IV, the digest's hash code.
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, UnwrapKeyRequestError> create_unwrap_key_with_hash_request(
    std::uint32_t session, Bytes wrapped_key, std::uint64_t unwrapping_key, std::uint32_t mechanism,
    core::DigestMechanism digest, std::vector<core::Attribute> attributes, SubTemplateMap sub_templates,
    ShareUsers share_users);

}  // namespace velmora::codec
