#pragma once
// Request builders of the RSA commands with a key held on the HSM: raw (no padding),
// PKCS#1 v1.5 sign, verify (recover), encrypt and decrypt, OAEP encrypt and decrypt,
// PSS sign and verify. The same commands without data or output are the key-usability
// probes. Each fails with a return code, and builds nothing then.
//
// Padded commands (all but raw) send the caller's length cell (the capacity of its
// output buffer) as a 2-byte first output and, when an output buffer is given, that
// buffer as a second output of the cell's length; the answer carries the actual
// output length in those 2 bytes, then the output.

#include <cstdint>
#include <optional>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/requests/asym_fields.hpp"

namespace velmora::marshaling {

inline constexpr std::uint16_t kOpRsaPublic = 0x004;   // raw public, OAEP, PSS verify
inline constexpr std::uint16_t kOpRsaPrivate = 0x804;  // raw private; OAEP encrypt and PSS sign with the opcode flag
inline constexpr std::uint16_t kOpRsaPkcsVerifyShort = 0x104;
inline constexpr std::uint16_t kOpRsaPkcsVerify = 0x102;
inline constexpr std::uint16_t kOpRsaPkcsDecryptShort = 0x204;
inline constexpr std::uint16_t kOpRsaPkcsDecrypt = 0x202;
inline constexpr std::uint16_t kOpRsaPkcsEncrypt = 0x302;
inline constexpr std::uint16_t kOpRsaPkcsSign = 0x402;
inline constexpr std::uint16_t kRsaPaddingOaep = 2;
inline constexpr std::uint16_t kRsaPaddingPss = 3;
inline constexpr std::uint16_t kRsaEncodeFlag = 0x8000;  // OAEP encryption, PSS signing, PSS salt
inline constexpr std::uint16_t kRsaPssVerifyOutput = 512;
inline constexpr std::uint16_t kRsaPkcsMinInput = 17;
inline constexpr std::uint16_t kRsaPkcsMaxInput = 512;
inline constexpr std::uint16_t kRsaPkcsShortInput = 128;  // longest input of the short opcodes
// Class of the PKCS#1 verify/decrypt and OAEP decrypt commands with class selector 1.
inline constexpr std::uint16_t kClassRsaSelector1 = 7;

// param_b of OAEP and PSS: (hash type << 2) | padding, plus 0x8000 to encode.
[[nodiscard]] constexpr std::uint16_t rsa_padding_word(std::uint32_t hash_type, std::uint16_t padding,
                                                       bool encode) noexcept {
    return static_cast<std::uint16_t>((hash_type << 2) | padding | (encode ? kRsaEncodeFlag : 0));
}

// Raw RSA: opcode 4, or 0x804 with the private-operation flag; param_a the output
// length; inputs key handle and data; one output of the output length. No checks.
struct RsaRawArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    std::uint64_t key_handle = 0;
    bool private_operation = false;
    std::uint16_t data_length = 0;
    asym::OptBytes data{};
    std::uint16_t output_length = 0;
    asym::OptOutput output{};
};
[[nodiscard]] BuildResult rsa_raw_request(const RsaRawArgs& args, AssembledRequest& result);

// PKCS#1 verify (recover): opcode 0x104 for a signature of 17-128 bytes, 0x102 for
// 129-512 (else 0x40000180); param_a the signature length.
struct RsaPkcsVerifyArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    std::uint64_t key_handle = 0;
    std::uint32_t block_mode = 0;
    std::uint16_t signature_length = 0;
    asym::OptBytes signature{};
    asym::OptOutput output{};
    std::uint32_t class_selector = 0;
    std::optional<std::uint16_t> length_cell{};  // required
    bool has_companion = false;                  // needed in call mode 1
};
[[nodiscard]] BuildResult rsa_pkcs_verify_request(const RsaPkcsVerifyArgs& args, AssembledRequest& result);

// PKCS#1 decrypt: opcode 0x204 / 0x202 as verify; a missing ciphertext: 0x40000206.
struct RsaPkcsDecryptArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    std::uint64_t key_handle = 0;
    std::uint32_t block_mode = 0;
    std::uint16_t ciphertext_length = 0;
    asym::OptBytes ciphertext{};
    asym::OptOutput output{};
    std::uint32_t class_selector = 0;
    std::optional<std::uint16_t> length_cell{};  // required
    bool has_companion = false;                  // needed in call mode 1
};
[[nodiscard]] BuildResult rsa_pkcs_decrypt_request(const RsaPkcsDecryptArgs& args, AssembledRequest& result);

// PKCS#1 sign (0x402) and encrypt (0x302): param_b the block mode (0 sign, 1 encrypt);
// the data slot is always present, empty for the probes. Both take the same arguments.
struct RsaPkcsSignArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    std::uint64_t key_handle = 0;
    std::uint32_t block_mode = 0;
    std::uint16_t data_length = 0;
    asym::OptBytes data{};
    asym::OptOutput output{};
    std::optional<std::uint16_t> length_cell{};  // required
    bool has_companion = false;                  // needed in call mode 1
};
using RsaPkcsEncryptArgs = RsaPkcsSignArgs;
[[nodiscard]] BuildResult rsa_pkcs_sign_request(const RsaPkcsSignArgs& args, AssembledRequest& result);
[[nodiscard]] BuildResult rsa_pkcs_encrypt_request(const RsaPkcsEncryptArgs& args, AssembledRequest& result);

// OAEP decrypt: opcode 4, param_a the ciphertext length, param_b (hash << 2) | 2.
// A hash type of no known digest size is refused (0x40000206) like a wrong padding.
struct RsaOaepDecryptArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    std::uint64_t key_handle = 0;
    std::uint32_t padding = kRsaPaddingOaep;  // anything else is refused
    std::uint32_t hash_type = 0;
    std::uint16_t ciphertext_length = 0;
    asym::OptBytes ciphertext{};
    asym::OptOutput output{};
    std::optional<std::uint16_t> length_cell{};  // required
    std::uint32_t class_selector = 0;
    bool has_companion = false;  // needed in call mode 1
};
[[nodiscard]] BuildResult rsa_oaep_decrypt_request(const RsaOaepDecryptArgs& args, AssembledRequest& result);

// OAEP encrypt: opcode 4 (0x804 with the opcode flag), param_b 0x8000 | (hash << 2) | 2.
struct RsaOaepEncryptArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    std::uint64_t key_handle = 0;
    std::uint32_t padding = kRsaPaddingOaep;  // anything else is refused
    std::uint32_t hash_type = 0;
    bool opcode_flag = false;
    std::uint16_t plaintext_length = 0;
    asym::OptBytes plaintext{};
    asym::OptOutput output{};
    std::optional<std::uint16_t> length_cell{};  // required
    bool has_companion = false;                  // needed in call mode 1
};
[[nodiscard]] BuildResult rsa_oaep_encrypt_request(const RsaOaepEncryptArgs& args, AssembledRequest& result);

// PSS sign: opcode 4 (0x804 with the opcode flag), param_a 0x8000 with the salt flag,
// param_b 0x8000 | (hash << 2) | 3; with the salt flag a first input holds the salt
// length as a big-endian u64. The digest must be as long as the hash type's digest.
struct RsaPssSignArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    std::uint64_t key_handle = 0;
    std::uint32_t padding = kRsaPaddingPss;  // anything else is refused
    std::uint32_t hash_type = 0;
    bool opcode_flag = false;
    std::uint16_t digest_length = 0;
    asym::OptBytes digest{};
    bool salt_flag = false;
    std::uint32_t salt_length = 0;
    asym::OptOutput output{};
    std::optional<std::uint16_t> length_cell{};  // required
    bool has_companion = false;                  // needed in call mode 1
};
[[nodiscard]] BuildResult rsa_pss_sign_request(const RsaPssSignArgs& args, AssembledRequest& result);

// PSS verify: opcode 4, param_a the signature length (+ 0x8000 with the salt flag),
// param_b (hash << 2) | 3; inputs [salt], key handle, signature, digest; outputs the
// length cell preset to 512 and a 512-byte buffer of the builder's own. Call mode 1
// is refused.
struct RsaPssVerifyArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    std::uint64_t key_handle = 0;
    std::uint32_t padding = kRsaPaddingPss;  // anything else is refused
    std::uint32_t hash_type = 0;
    std::uint16_t digest_length = 0;
    asym::OptBytes digest{};
    bool salt_flag = false;
    std::uint32_t salt_length = 0;
    asym::OptBytes signature{};  // required
    std::uint16_t signature_length = 0;
};
[[nodiscard]] BuildResult rsa_pss_verify_request(const RsaPssVerifyArgs& args, AssembledRequest& result);

}  // namespace velmora::marshaling
