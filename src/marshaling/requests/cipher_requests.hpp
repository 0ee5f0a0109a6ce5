#pragma once
// Request builders of the block-cipher commands: AES in CBC, ECB and CTR mode and
// Triple-DES in CBC and ECB mode, encrypt and decrypt. All share one shape: the IV when
// the mode has one, the key handle and the data as inputs, at most one output. No
// padding is added or removed here. Each fails with a return code.

#include <cstdint>
#include <optional>
#include <span>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/requests/crypto_request_fields.hpp"
#include "marshaling/return_codes.hpp"

namespace velmora::marshaling {

inline constexpr std::uint16_t kOpAesEncrypt = 0x060E;
inline constexpr std::uint16_t kOpAesDecrypt = 0x070E;
inline constexpr std::uint16_t kOpAesCtrEncrypt = 0x0018;
inline constexpr std::uint16_t kOpAesCtrDecrypt = 0x0118;
inline constexpr std::uint16_t kOpDes3Encrypt = 0x040E;
inline constexpr std::uint16_t kOpDes3Decrypt = 0x050E;
inline constexpr std::uint32_t kCipherModeCbc = 0;
inline constexpr std::uint32_t kCipherModeEcb = 2;
inline constexpr std::uint32_t kAesBlock = 16;
inline constexpr std::uint32_t kDes3Block = 8;

using OptInBytes = std::optional<std::span<const std::uint8_t>>;
using OptOutBytes = std::optional<std::span<std::uint8_t>>;

// The data of a command: its length and its bytes (which may be missing).
struct CipherData {
    std::uint16_t length = 0;
    OptInBytes bytes{};
};

// CBC: the IV (16 bytes for AES, 8 for Triple-DES) is read from `iv`; `output_length`
// (required) is the output the caller expects, announced only with `output`.
struct CbcArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    CipherData data{};
    OptOutBytes output{};
    std::optional<std::uint32_t> output_length{};
    OptInBytes iv{};
    std::uint64_t key_handle = 0;
    bool has_companion = false;  // needed in call mode 1
};
using AesCbcEncryptArgs = CbcArgs;
using AesCbcDecryptArgs = CbcArgs;
using Des3CbcEncryptArgs = CbcArgs;
using Des3CbcDecryptArgs = CbcArgs;
[[nodiscard]] BuildResult build_aes_cbc_encrypt_request(const AesCbcEncryptArgs& args, AssembledRequest& result);
[[nodiscard]] BuildResult build_aes_cbc_decrypt_request(const AesCbcDecryptArgs& args, AssembledRequest& result);
[[nodiscard]] BuildResult build_des3_cbc_encrypt_request(const Des3CbcEncryptArgs& args, AssembledRequest& result);
[[nodiscard]] BuildResult build_des3_cbc_decrypt_request(const Des3CbcDecryptArgs& args, AssembledRequest& result);

// The generic AES and Triple-DES builders behind the ECB fronts: cipher mode 0 (CBC, with
// the IV) or 2 (ECB); any other mode is refused.
struct CipherCoreArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    CipherData data{};
    OptOutBytes output{};
    std::uint32_t cipher_mode = kCipherModeCbc;
    OptInBytes iv{};
    std::uint64_t key_handle = 0;
    bool has_companion = false;  // needed in call mode 1
};
[[nodiscard]] BuildResult aes_encrypt_core(const CipherCoreArgs& args, AssembledRequest& result);
[[nodiscard]] BuildResult aes_decrypt_core(const CipherCoreArgs& args, AssembledRequest& result);
[[nodiscard]] BuildResult des3_encrypt_core(const CipherCoreArgs& args, AssembledRequest& result);
[[nodiscard]] BuildResult des3_decrypt_core(const CipherCoreArgs& args, AssembledRequest& result);

// ECB fronts. AES needs data and an output buffer; Triple-DES announces its output
// (data length + 7, word the data length) only with an output buffer.
struct EcbArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    CipherData data{};
    OptOutBytes output{};
    std::uint64_t key_handle = 0;
    bool has_companion = false;  // needed in call mode 1
};
using AesEcbEncryptArgs = EcbArgs;
using AesEcbDecryptArgs = EcbArgs;
using Des3EcbEncryptArgs = EcbArgs;
using Des3EcbDecryptArgs = EcbArgs;
[[nodiscard]] BuildResult build_aes_ecb_encrypt_request(const AesEcbEncryptArgs& args, AssembledRequest& result);
[[nodiscard]] BuildResult build_aes_ecb_decrypt_request(const AesEcbDecryptArgs& args, AssembledRequest& result);
[[nodiscard]] BuildResult build_des3_ecb_encrypt_request(const Des3EcbEncryptArgs& args, AssembledRequest& result);
[[nodiscard]] BuildResult build_des3_ecb_decrypt_request(const Des3EcbDecryptArgs& args, AssembledRequest& result);

// CTR: the 16-byte counter block (required) takes the IV's place; param_a is the data length.
struct CtrArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    CipherData data{};
    OptOutBytes output{};
    OptInBytes counter_block{};
    std::uint64_t key_handle = 0;
    bool has_companion = false;  // needed in call mode 1
};
using AesCtrEncryptArgs = CtrArgs;
using AesCtrDecryptArgs = CtrArgs;
[[nodiscard]] BuildResult build_aes_ctr_encrypt_request(const AesCtrEncryptArgs& args, AssembledRequest& result);
[[nodiscard]] BuildResult build_aes_ctr_decrypt_request(const AesCtrDecryptArgs& args, AssembledRequest& result);

}  // namespace velmora::marshaling
