#pragma once
// The session's caller-driven block-cipher operations, in the families' places of the
// operation order (1 AesCbc, 3 AesEcb, 13 Des3Ecb, 16 Des3Cbc): each checks the key once and
// hands back a context the caller drives; the padded and unpadded operations of a
// direction differ only in the context's padding. A decryption's context hands its
// plaintext out in secret memory.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "session/mechanisms/cipher/block_cipher_context.hpp"
#include "session/mechanisms/cipher/block_cipher_conversions.hpp"
#include "session/mechanisms/cipher/cipher_errors.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

using provider::Des3CbcError;

using AesCbcIv = std::array<std::uint8_t, 16>;
using Des3CbcIv = std::array<std::uint8_t, 8>;
using AesCbcContext = std::unique_ptr<BlockCipherContext<AesCbcError>>;
using EcbContext = std::unique_ptr<BlockCipherContext<EcbError>>;
using Des3CbcContext = std::unique_ptr<BlockCipherContext<Des3CbcError>>;
using Des3EcbContext = EcbContext;
using AesCbcDecryptContext = std::unique_ptr<BlockCipherContext<AesCbcError, DecryptedBytes>>;
using EcbDecryptContext = std::unique_ptr<BlockCipherContext<EcbError, DecryptedBytes>>;
using Des3CbcDecryptContext = std::unique_ptr<BlockCipherContext<Des3CbcError, DecryptedBytes>>;
using Des3EcbDecryptContext = EcbDecryptContext;

template <class Context>
using CipherSetup = boost::asio::awaitable<std::expected<Context, CipherSetupError>>;

// 1
class AesCbcOperations {
public:
    virtual ~AesCbcOperations() = default;
    [[nodiscard]] virtual CipherSetup<AesCbcContext> aes_cbc_encrypt(HsmKey key, AesCbcIv iv) = 0;
    [[nodiscard]] virtual CipherSetup<AesCbcContext> aes_cbc_pad_encrypt(HsmKey key, AesCbcIv iv) = 0;
    [[nodiscard]] virtual CipherSetup<AesCbcDecryptContext> aes_cbc_decrypt(HsmKey key, AesCbcIv iv) = 0;
    [[nodiscard]] virtual CipherSetup<AesCbcDecryptContext> aes_cbc_pad_decrypt(HsmKey key, AesCbcIv iv) = 0;
};

// 3
class AesEcbOperations {
public:
    virtual ~AesEcbOperations() = default;
    [[nodiscard]] virtual CipherSetup<EcbContext> aes_ecb_encrypt(HsmKey key) = 0;
    [[nodiscard]] virtual CipherSetup<EcbContext> aes_ecb_pad_encrypt(HsmKey key) = 0;
    [[nodiscard]] virtual CipherSetup<EcbDecryptContext> aes_ecb_decrypt(HsmKey key) = 0;
    [[nodiscard]] virtual CipherSetup<EcbDecryptContext> aes_ecb_pad_decrypt(HsmKey key) = 0;
};

// 13
class Des3EcbOperations {
public:
    virtual ~Des3EcbOperations() = default;
    [[nodiscard]] virtual CipherSetup<Des3EcbContext> des3_ecb_encrypt(HsmKey key) = 0;
    [[nodiscard]] virtual CipherSetup<Des3EcbContext> des3_ecb_pad_encrypt(HsmKey key) = 0;
    [[nodiscard]] virtual CipherSetup<Des3EcbDecryptContext> des3_ecb_decrypt(HsmKey key) = 0;
    [[nodiscard]] virtual CipherSetup<Des3EcbDecryptContext> des3_ecb_pad_decrypt(HsmKey key) = 0;
};

// 16
class Des3CbcOperations {
public:
    virtual ~Des3CbcOperations() = default;
    [[nodiscard]] virtual CipherSetup<Des3CbcContext> des3_cbc_encrypt(HsmKey key, Des3CbcIv iv) = 0;
    [[nodiscard]] virtual CipherSetup<Des3CbcContext> des3_cbc_pad_encrypt(HsmKey key, Des3CbcIv iv) = 0;
    [[nodiscard]] virtual CipherSetup<Des3CbcDecryptContext> des3_cbc_decrypt(HsmKey key, Des3CbcIv iv) = 0;
    [[nodiscard]] virtual CipherSetup<Des3CbcDecryptContext> des3_cbc_pad_decrypt(HsmKey key, Des3CbcIv iv) = 0;
};

}  // namespace velmora::session
