#pragma once
// The session's streamed AES operations, in the families' places of the operation order:
// 2 AesCtr (the counter mode's two streams) and 4 AesGcm (the checks before a stream and
// the streams, each in the plain and the IV-prefixed form, then the wrap-key context and
// the key wrap). A stream set-up checks what it is given and hands back the operation's
// streams; the wrap-key context answers at once.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/quorum_approval.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/mechanisms/cipher/cipher_streams.hpp"
#include "session/records/aes_stream_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

using AesCtrSetupError = session::AesCtrSetupError;
using AesCtrStreamError = session::AesCtrError;
using AesCtrCounterBytes = std::array<std::uint8_t, 16>;

using AesCtrEncryptStreams = CipherStreams<StreamBytes, AesCtrStreamError>;
using AesCtrDecryptStreams = CipherStreams<secret_alloc::SecretVec, AesCtrStreamError>;

using AesGcmSetupError = session::AesGcmSetupError;
using AesGcmStreamError = session::AesGcmError;

struct AesGcmEncryptOutput {
    StreamBytes data;               // ciphertext and tag; IV-prefixed: IV, ciphertext and tag
    std::optional<StreamBytes> iv;  // the IV the HSM used; absent when it leads `data`
    friend bool operator==(const AesGcmEncryptOutput&, const AesGcmEncryptOutput&) = default;
};

using AesGcmEncryptStreams = CipherStreams<AesGcmEncryptOutput, AesGcmStreamError>;
using AesGcmDecryptStreams = CipherStreams<secret_alloc::SecretVec, AesGcmStreamError>;

struct AesGcmWrapOutput {
    std::vector<std::uint8_t> iv;           // 12 bytes, as the HSM chose them
    std::vector<std::uint8_t> wrapped_key;  // then the tag, cut to the tag length
    friend bool operator==(const AesGcmWrapOutput&, const AesGcmWrapOutput&) = default;
};

class AesGcmWrapKeyContext;  // session/aes_gcm_wrap.hpp

template <class T, class E>
using AesSetup = boost::asio::awaitable<std::expected<T, E>>;

// 2: `counter_bits` must be 32; the initial counter block is the nonce, then the counter
// of the first block.
class AesCtrOperations {
public:
    virtual ~AesCtrOperations() = default;
    [[nodiscard]] virtual AesSetup<AesCtrEncryptStreams, AesCtrSetupError> aes_ctr_encrypt(
        HsmKey key, std::uint64_t counter_bits, AesCtrCounterBytes initial_counter_block) = 0;
    [[nodiscard]] virtual AesSetup<AesCtrDecryptStreams, AesCtrSetupError> aes_ctr_decrypt(
        HsmKey key, std::uint64_t counter_bits, AesCtrCounterBytes initial_counter_block) = 0;
};

// 4: tag lengths in bits.
class AesGcmOperations {
public:
    virtual ~AesGcmOperations() = default;
    [[nodiscard]] virtual AesSetup<AesGcmEncryptStreams, AesGcmSetupError> aes_gcm_encrypt(
        HsmKey key, std::optional<StreamBytes> iv, std::optional<StreamBytes> aad,
        std::optional<std::uint64_t> tag_length_bits) = 0;
    [[nodiscard]] virtual AesSetup<void, AesGcmSetupError> aes_gcm_encrypt_init(
        HsmKey key, std::optional<StreamBytes> iv, std::optional<std::uint64_t> tag_length_bits) = 0;
    [[nodiscard]] virtual AesSetup<void, AesGcmSetupError> aes_gcm_special_encrypt_init(
        HsmKey key, std::optional<std::uint64_t> tag_length_bits) = 0;
    [[nodiscard]] virtual AesSetup<AesGcmEncryptStreams, AesGcmSetupError> aes_gcm_special_encrypt(
        HsmKey key, std::optional<StreamBytes> aad, std::optional<std::uint64_t> tag_length_bits) = 0;
    [[nodiscard]] virtual AesSetup<void, AesGcmSetupError> aes_gcm_decrypt_init(
        HsmKey key, std::optional<StreamBytes> iv, std::optional<std::uint64_t> tag_length_bits) = 0;
    [[nodiscard]] virtual AesSetup<void, AesGcmSetupError> aes_gcm_special_decrypt_init(
        HsmKey key, std::optional<std::uint64_t> tag_length_bits) = 0;
    [[nodiscard]] virtual AesSetup<AesGcmDecryptStreams, AesGcmSetupError> aes_gcm_decrypt(
        HsmKey key, std::optional<StreamBytes> iv, std::optional<StreamBytes> aad,
        std::optional<std::uint64_t> tag_length_bits) = 0;
    [[nodiscard]] virtual AesSetup<AesGcmDecryptStreams, AesGcmSetupError> aes_gcm_special_decrypt(
        HsmKey key, std::optional<StreamBytes> aad, std::optional<std::uint64_t> tag_length_bits) = 0;
    [[nodiscard]] virtual std::expected<std::unique_ptr<AesGcmWrapKeyContext>, session::WrapKeyError>
    aes_gcm_wrap_key_context(std::optional<std::vector<std::uint8_t>> aad,
                             std::optional<std::uint64_t> tag_length_bits) = 0;
    [[nodiscard]] virtual AesSetup<AesGcmWrapOutput, session::WrapKeyError> aes_gcm_wrap_key(
        HsmKey wrapping_key, HsmKey key_to_wrap, std::optional<std::uint64_t> tag_length_bits,
        std::optional<std::vector<std::uint8_t>> iv, std::optional<std::vector<std::uint8_t>> aad,
        std::optional<core::QuorumApproval> first_approval, std::optional<core::QuorumApproval> second_approval) = 0;
    // aes_gcm_wrap_key with the IV in front of the wrapped key, in one buffer.
    [[nodiscard]] virtual AesSetup<std::vector<std::uint8_t>, session::WrapKeyError> wrap_key_aes_gcm_iv_prefixed(
        HsmKey wrapping_key, HsmKey key_to_wrap, std::optional<std::uint64_t> tag_length_bits,
        std::optional<std::vector<std::uint8_t>> iv, std::optional<std::vector<std::uint8_t>> aad,
        std::optional<core::QuorumApproval> first_approval, std::optional<core::QuorumApproval> second_approval);
};

// The IV, then the wrapped key. An IV that is not 12 bytes is logged ("AES GCM IV
// unexpected byte length: {}") and Provider(FunctionFailed): a reader of the joined form
// would take the wrong bytes for the IV.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, session::WrapKeyError> join_aes_gcm_iv_and_key(
    AesGcmWrapOutput output);

}  // namespace velmora::session
