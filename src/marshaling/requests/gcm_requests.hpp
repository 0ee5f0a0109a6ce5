#pragma once
// Request builders of AES-GCM encryption (0x080E) and decryption (0x090E). Both carry an
// 8-byte AAD length block, a 16-byte IV block, the key handle, the AAD padded to 8 bytes
// and the data; decryption adds the tag. Each fails with a return code.

#include <cstdint>
#include <optional>
#include <span>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/requests/crypto_request_fields.hpp"
#include "marshaling/return_codes.hpp"

namespace velmora::marshaling {

inline constexpr std::uint16_t kOpAesGcmEncrypt = 0x080E;
inline constexpr std::uint16_t kOpAesGcmDecrypt = 0x090E;
inline constexpr std::uint32_t kGcmIvBlockSize = 16;
inline constexpr std::uint32_t kGcmTagSize = 16;
inline constexpr std::uint32_t kGcmFrontIvLength = 12;

// The inputs both commands share, in the order the builders take them.
struct GcmInput {
    std::optional<std::span<const std::uint8_t>> iv{};  // read for the IV length
    std::uint64_t key_handle = 0;
    std::uint16_t aad_length = 0;
    std::optional<std::span<const std::uint8_t>> aad{};
    std::uint16_t data_length = 0;
    std::optional<std::span<const std::uint8_t>> data{};
};

// Encryption. `output_length` (required) is the ciphertext length the caller expects;
// the ciphertext output is announced only with `ciphertext_buffer` and non-empty data.
// `tag_buffer` (required) stands for the 16-byte tag output.
struct AesGcmEncryptArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    GcmInput in{};
    std::optional<std::span<std::uint8_t>> ciphertext_buffer{};
    std::optional<std::uint16_t> output_length{};
    std::optional<std::span<std::uint8_t>> tag_buffer{};
    bool has_companion = false;  // needed in call mode 1
};
// The front: IV length 12, IV chosen by the caller.
[[nodiscard]] BuildResult build_aes_gcm_encrypt_request(const AesGcmEncryptArgs& args, AssembledRequest& result);
[[nodiscard]] BuildResult aes_gcm_encrypt_core(const AesGcmEncryptArgs& args, std::uint32_t iv_length,
                                               bool hsm_generates_iv, AssembledRequest& result);

// Decryption. The tag length must be a non-zero multiple of 4 and at most 16: the
// tag-length field of the command has room for no more.
struct AesGcmDecryptArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    GcmInput in{};
    std::uint16_t tag_length = 0;
    std::optional<std::span<const std::uint8_t>> tag{};
    std::optional<std::span<std::uint8_t>> plaintext_buffer{};
    std::optional<std::uint16_t> output_length{};  // required
    bool has_companion = false;                    // needed in call mode 1
};
[[nodiscard]] BuildResult build_aes_gcm_decrypt_request(const AesGcmDecryptArgs& args, AssembledRequest& result);
[[nodiscard]] BuildResult aes_gcm_decrypt_core(const AesGcmDecryptArgs& args, std::uint32_t iv_length,
                                               AssembledRequest& result);

}  // namespace velmora::marshaling
