#pragma once
// A password never travels to an HSM in clear: it is bound to two 32-bit values and
// encrypted under the password encryption key (PEK) that the HSM's management server
// handed out at bring-up, with a fresh initialisation vector every time.
//
//   plaintext  = password | first (BE u32) | second (BE u32) | p bytes of value p
//                (p = 16 - length mod 16, so 1 to 16 bytes, whole 16-byte blocks)
//   result     = IV (16 bytes) | AES-256-CBC(PEK, IV, plaintext)   (no cipher padding)
//
// The plaintext exists only in secret memory and is wiped when released.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/setup_commands.hpp"
#include "connection/connection_errors.hpp"
#include "connection/hsm_connection.hpp"
#include "secret_alloc/secret_vec.hpp"

namespace velmora::connection {

inline constexpr std::string_view kEncryptPasswordLogTarget = "velmora_provider::ark1::session::encrypt_password";

inline constexpr std::size_t kPasswordKeySize = codec::kPasswordKeySize;
inline constexpr std::size_t kPasswordIvSize = 16;

using PasswordIv = std::array<std::uint8_t, kPasswordIvSize>;
// Secret storage: with the PEK, which the client holds, it gives the password back.
using EncryptedPassword = secret_alloc::SecretVec;

// Builds and encrypts the plaintext above. Writes TRACE "length of PEK: 32". The cipher
// refusing key or IV is InvalidKeyIv; a failed encryption step is Encryption.
[[nodiscard]] std::expected<EncryptedPassword, connection::EncryptPasswordError> encrypt_password(
    const secret_alloc::SecretVec& password, std::uint32_t first, std::uint32_t second,
    std::span<const std::uint8_t, kPasswordIvSize> iv, std::span<const std::uint8_t, kPasswordKeySize> pek);

// The password encrypted for `connection`: the PEK and the HSM's initialisation value
// (second value of the application initialisation) come from one connected record,
// `caller_value` is bound first, and the IV is drawn from the thread's secure random
// generator. A connection that is not connected answers Device(Disconnected) after the
// connection error's error-level record; a failed IV draw answers
// Provider(FunctionFailed).
[[nodiscard]] boost::asio::awaitable<std::expected<EncryptedPassword, connection::EncryptPasswordError>>
encrypt_user_password(HsmConnection& connection, const secret_alloc::SecretVec& password,
                      std::uint32_t caller_value);

}  // namespace velmora::connection
