#pragma once
// AES in CBC and ECB mode, without padding or with PKCS#7 padding: the set-up of an
// operation (the key checks it asks for) and the context it hands back, which sends every
// request of the operation through the request driver from the caller's task.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/cipher/block_cipher_operations.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

inline constexpr std::size_t kAesBlock = 16;
inline constexpr std::size_t kAesCbcMaxRequest = 16272;
inline constexpr std::size_t kAesEcbMaxRequest = 16288;

// With the cluster's validate_key_at_init the HSM first proves the key may be used that
// way. ECB encryption also requires the key to be available on enough HSMs.
[[nodiscard]] boost::asio::awaitable<std::expected<AesCbcContext, CipherSetupError>> aes_cbc_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, AesCbcIv iv, bool padding,
    const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<AesCbcDecryptContext, CipherSetupError>> aes_cbc_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, AesCbcIv iv, bool padding,
    const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<EcbContext, CipherSetupError>> aes_ecb_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, bool padding, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<EcbDecryptContext, CipherSetupError>> aes_ecb_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, bool padding, const DriverIo& io = default_driver_io());

}  // namespace velmora::session
