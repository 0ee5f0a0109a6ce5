#pragma once
// Triple-DES in CBC and ECB mode, without padding or with PKCS#7 padding (block 8): the
// set-up (the key available on enough HSMs, the cluster's key-reuse setting, and, when
// the cluster asks for it, the HSM's proof through the key's usage tracker) and the
// context it hands back. Every request runs the Triple-DES retry loop around an attempt
// that handles the key's usage limit.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "session/core/session_state.hpp"
#include "session/mechanisms/cipher/block_cipher_operations.hpp"
#include "session/mechanisms/cipher/des3_usage_retry.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

inline constexpr std::size_t kDes3Block = 8;
inline constexpr std::size_t kDes3CbcMaxRequest = 16272;
inline constexpr std::size_t kDes3EcbMaxRequest = 16288;

[[nodiscard]] boost::asio::awaitable<std::expected<Des3CbcContext, CipherSetupError>> des3_cbc_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, Des3CbcIv iv, bool padding, Des3Io io = {});
[[nodiscard]] boost::asio::awaitable<std::expected<Des3CbcDecryptContext, CipherSetupError>> des3_cbc_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, Des3CbcIv iv, bool padding, Des3Io io = {});
[[nodiscard]] boost::asio::awaitable<std::expected<Des3EcbContext, CipherSetupError>> des3_ecb_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, bool padding, Des3Io io = {});
[[nodiscard]] boost::asio::awaitable<std::expected<Des3EcbDecryptContext, CipherSetupError>> des3_ecb_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, bool padding, Des3Io io = {});

}  // namespace velmora::session
