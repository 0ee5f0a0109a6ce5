#pragma once
// Block-cipher commands: AES in CBC, ECB and CTR mode, Triple-DES in CBC and ECB mode,
// and the four key-usability probes (AES and Triple-DES, encrypt and decrypt) that go
// before a streamed operation. The answer's data always comes back in the response
// payload; output buffers exist only so the request can announce the output length.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "codec/command_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"
#include "secret_alloc/secret_vec.hpp"

namespace velmora::codec {

inline constexpr std::string_view kAesLogTarget = "velmora_codec::aes_encrypt_decrypt";
inline constexpr std::string_view kDes3LogTarget = "velmora_codec::des3_encrypt_decrypt";

using marshaling::Bytes;
using AesIv = std::array<std::uint8_t, 16>;

VELMORA_CATALOG_ERROR(CreateDecryptAesCbcRequestError, FfiUnhandledRc /* code */, TypeConversion,
                      Internal /* inner */);
VELMORA_CATALOG_ERROR(CreateEncryptAesCbcRequestError, FfiUnhandledRc /* code */, Padding /* inner */, TypeConversion,
                      Internal /* inner */);
VELMORA_CATALOG_ERROR(CreateDecryptAesEcbRequestError, FfiUnhandledRc /* code */, TypeConversion,
                      Internal /* inner */);
VELMORA_CATALOG_ERROR(CreateEncryptAesEcbRequestError, FfiUnhandledRc /* code */, TypeConversion,
                      Internal /* inner */);
VELMORA_CATALOG_ERROR(CreateEncryptAesCtrRequestError, FfiUnhandledRc /* code */, TypeConversion /* text */,
                      Internal /* inner */, HsmError /* inner */);
VELMORA_CATALOG_ERROR(CreateDecryptDes3CbcRequestError, FfiUnhandledRc /* code */, LengthTypeConversion /* text */,
                      Internal /* inner */);
VELMORA_CATALOG_ERROR(CreateEncryptDes3CbcRequestError, FfiUnhandledRc /* code */, Padding /* inner */,
                      LengthTypeConversion /* text */, Internal /* inner */);
using CreateDecryptDes3EcbRequestError = codec::CreateDes3EcbDecryptRequestError;
using CreateEncryptDes3EcbRequestError = codec::CreateDes3EcbEncryptRequestError;

// Key-usability probes: building them, and their answers.
VELMORA_CATALOG_ERROR(DecryptInitRequestError, Internal /* inner */, LengthConversion /* text */);
VELMORA_CATALOG_ERROR(EncryptInitRequestError, Internal /* inner */);
VELMORA_CATALOG_ERROR(DecryptInitError, Firmware /* firmware */, UnexpectedSuccess);
VELMORA_CATALOG_ERROR(EncryptInitError, Firmware /* firmware */, UnexpectedSuccess);

// ---- AES-CBC (16 IV bytes; `expected_output_length` is announced as the output) ----
[[nodiscard]] std::expected<marshaling::HsmRequest, CreateEncryptAesCbcRequestError> create_aes_cbc_encrypt_request(
    std::uint64_t key, std::uint32_t session, const AesIv& iv, Bytes plaintext, std::size_t expected_output_length);
[[nodiscard]] std::expected<marshaling::HsmRequest, CreateDecryptAesCbcRequestError> create_aes_cbc_decrypt_request(
    std::uint64_t key, std::uint32_t session, const AesIv& iv, Bytes ciphertext, std::size_t expected_output_length);
[[nodiscard]] std::expected<Bytes, core::FirmwareError> process_aes_cbc_encrypt_response(
    marshaling::HsmResponse response);
// The plaintext, read into secret memory.
[[nodiscard]] std::expected<secret_alloc::SecretVec, core::FirmwareError> process_aes_cbc_decrypt_response(
    marshaling::SecretHsmResponse response);

// ---- AES-ECB ----
[[nodiscard]] std::expected<marshaling::HsmRequest, CreateEncryptAesEcbRequestError> create_aes_ecb_encrypt_request(
    std::uint64_t key, std::uint32_t session, std::span<const std::uint8_t> plaintext);
[[nodiscard]] std::expected<marshaling::HsmRequest, CreateDecryptAesEcbRequestError> create_aes_ecb_decrypt_request(
    std::uint32_t session, std::uint64_t key, std::span<const std::uint8_t> ciphertext);
[[nodiscard]] std::expected<Bytes, core::FirmwareError> process_aes_ecb_encrypt_response(
    marshaling::HsmResponse response);
// The plaintext, read into secret memory.
[[nodiscard]] std::expected<secret_alloc::SecretVec, core::FirmwareError> process_aes_ecb_decrypt_response(
    marshaling::SecretHsmResponse response);

// ---- AES-CTR (the 16-byte counter block) ----
[[nodiscard]] std::expected<marshaling::HsmRequest, CreateEncryptAesCtrRequestError> create_aes_ctr_encrypt_request(
    std::uint64_t key, std::uint32_t session, const AesIv& counter_block, Bytes plaintext);
[[nodiscard]] std::expected<marshaling::HsmRequest, CreateDecryptAesCtrRequestError> create_aes_ctr_decrypt_request(
    std::uint64_t key, std::uint32_t session, const AesIv& counter_block, Bytes ciphertext);
[[nodiscard]] std::expected<Bytes, core::FirmwareError> process_aes_ctr_encrypt_response(
    marshaling::HsmResponse response);
// The plaintext, read into secret memory.
[[nodiscard]] std::expected<secret_alloc::SecretVec, core::FirmwareError> process_aes_ctr_decrypt_response(
    marshaling::SecretHsmResponse response);

// ---- Triple-DES (IV: the 8 little-endian bytes of `iv`). With `key_header` the key
// handle also travels as the extended header. ----
[[nodiscard]] std::expected<marshaling::HsmRequest, CreateEncryptDes3CbcRequestError> create_des3_cbc_encrypt_request(
    std::uint64_t key, std::uint32_t session, std::uint64_t iv, Bytes plaintext, std::size_t expected_output_length,
    bool key_header);
[[nodiscard]] std::expected<marshaling::HsmRequest, CreateDecryptDes3CbcRequestError> create_des3_cbc_decrypt_request(
    std::uint64_t key, std::uint32_t session, std::uint64_t iv, std::span<const std::uint8_t> ciphertext,
    bool key_header);
[[nodiscard]] std::expected<marshaling::HsmRequest, CreateEncryptDes3EcbRequestError> create_des3_ecb_encrypt_request(
    std::uint64_t key, std::uint32_t session, Bytes plaintext, bool key_header);
[[nodiscard]] std::expected<marshaling::HsmRequest, CreateDecryptDes3EcbRequestError> create_des3_ecb_decrypt_request(
    std::uint64_t key, std::uint32_t session, std::span<const std::uint8_t> ciphertext, bool key_header);
[[nodiscard]] std::expected<Bytes, core::FirmwareError> process_des3_cbc_encrypt_response(
    marshaling::HsmResponse response);
// The decryptions' plaintext, read into secret memory.
[[nodiscard]] std::expected<secret_alloc::SecretVec, core::FirmwareError> process_des3_cbc_decrypt_response(
    marshaling::SecretHsmResponse response);
[[nodiscard]] std::expected<Bytes, core::FirmwareError> process_des3_ecb_encrypt_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<secret_alloc::SecretVec, core::FirmwareError> process_des3_ecb_decrypt_response(
    marshaling::SecretHsmResponse response);

// ---- Key-usability probes: a request that leaves no room for the output; a usable
// key is answered with the result-size code (InvalidLength). ----
[[nodiscard]] std::expected<marshaling::HsmRequest, DecryptInitRequestError> create_aes_decrypt_init_request(
    std::uint64_t key, std::uint32_t session);
[[nodiscard]] std::expected<marshaling::HsmRequest, EncryptInitRequestError> create_aes_encrypt_init_request(
    std::uint64_t key, std::uint32_t session);
[[nodiscard]] std::expected<marshaling::HsmRequest, DecryptInitRequestError> create_des3_decrypt_init_request(
    std::uint64_t key, std::uint32_t session, bool key_header);
[[nodiscard]] std::expected<marshaling::HsmRequest, EncryptInitRequestError> create_des3_encrypt_init_request(
    std::uint64_t key, std::uint32_t session, bool key_header);
[[nodiscard]] std::expected<void, DecryptInitError> process_aes_decrypt_init_response(marshaling::HsmResponse response);
[[nodiscard]] std::expected<void, EncryptInitError> process_aes_encrypt_init_response(marshaling::HsmResponse response);
[[nodiscard]] std::expected<void, DecryptInitError> process_des3_decrypt_init_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<void, EncryptInitError> process_des3_encrypt_init_response(
    marshaling::HsmResponse response);

}  // namespace velmora::codec
