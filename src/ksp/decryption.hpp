#pragma once
// Decrypting a ciphertext with the private half of an RSA key on the HSMs: raw RSA, PKCS#1
// v1.5 or OAEP, through the session's decrypt streams on the caller's thread. The plaintext
// stays in secret memory until it is copied into the caller's buffer.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ksp/crypto_arguments.hpp"
#include "ksp/decrypt_error.hpp"
#include "session/binding/provider_session.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::ksp {

inline constexpr std::string_view kDecryptLogTarget = "velmora_ksp::velmora_ksp::provider::decrypt";

// The padding from the flag word and, for OAEP, the caller's BCRYPT_OAEP_PADDING_INFO: its
// digest name, and no label (the HSM's command has no room for one).
[[nodiscard]] std::expected<DecryptPadding, DecryptError> read_decrypt_padding(const void* padding_info,
                                                                               platform::DWORD flags);

// The longest plaintext a decryption of `input_length` bytes may give. The operation's own
// answer when an HSM reported the key's modulus at set-up; otherwise the bound is taken from
// the key's Modulus attribute, never from the 512 bytes the operation assumes.
[[nodiscard]] std::expected<std::uint32_t, DecryptError> decrypt_output_length(
    const std::shared_ptr<session::ProviderSession>& session, const session::HsmKey& key, DecryptPadding padding,
    std::uint32_t input_length);

struct DecryptFailure {
    DecryptError error;
    std::optional<std::uint32_t> required;  // for a buffer too small: the plaintext's length
};

// Decrypts and copies the plaintext to the start of `output`; answers its length.
[[nodiscard]] std::expected<std::uint32_t, DecryptFailure> decrypt_with_key(
    const std::shared_ptr<session::ProviderSession>& session, const session::HsmKey& key, DecryptPadding padding,
    std::vector<std::uint8_t> ciphertext, std::span<std::uint8_t> output);

}  // namespace velmora::ksp
