#pragma once
// AES-GCM encryption and decryption with a key of the cluster, as streams. Nothing is
// encrypted or decrypted while pieces arrive: the whole message goes to one HSM in one
// request once the input ends, so a message fits one request's budget (16264 bytes less
// the additional data rounded up to 8, and for encryption less the tag). The HSM chooses
// the IV of an encryption: the caller may give none or twelve zero bytes, nothing else.
// A decryption releases no plaintext before the HSM has checked the tag.
//
// In the IV-prefixed form (`velmora_special`) the 12-byte IV travels in front of the
// ciphertext: the encryption's output starts with it, the decryption's input must.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "provider/crypto_operation_errors.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/cipher/aes_stream_operations.hpp"
#include "session/mechanisms/cipher/cipher_streams.hpp"
#include "session/records/aes_stream_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

inline constexpr std::size_t kAesGcmIvLength = 12;
inline constexpr std::size_t kAesGcmRequestBudget = 16264;

// 64, 96 or 128 bits give 8, 12 or 16 bytes; absent is TagLengthRequired, anything else
// TagLengthInvalid("Tag length {} should be a multiple of 32 between 64 bits and 128 bits").
[[nodiscard]] std::expected<std::size_t, AesGcmSetupError> aes_gcm_tag_length_in_bytes(
    std::optional<std::uint64_t> tag_length_bits);

// The most message one stream takes: the budget less the additional data rounded up to 8
// (and for encryption less the tag), or Data(DataLenRange) when nothing is left.
[[nodiscard]] std::expected<std::size_t, AesGcmSetupError> aes_gcm_max_length(std::size_t aad_length,
                                                                             std::size_t tag_bytes, bool encrypt);

// Data(DataLenRange), logged, when `length` is above `max_length`.
[[nodiscard]] std::expected<void, AesGcmStreamError> check_aes_gcm_max_request_size(std::size_t length,
                                                                                    std::size_t max_length);
[[nodiscard]] std::expected<void, AesGcmStreamError> check_aes_gcm_decrypt_request_size(std::size_t length,
                                                                                        std::size_t max_length);

// The checks before a stream, with the HSM's key check when the cluster asks for it.
[[nodiscard]] boost::asio::awaitable<std::expected<void, AesGcmSetupError>> aes_gcm_encrypt_init(
    const BreltonSessionInternal& session, HsmKey key, std::optional<StreamBytes> iv,
    std::optional<std::uint64_t> tag_length_bits, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<void, AesGcmSetupError>> aes_gcm_special_encrypt_init(
    const BreltonSessionInternal& session, HsmKey key, std::optional<std::uint64_t> tag_length_bits,
    const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<void, AesGcmSetupError>> aes_gcm_decrypt_init(
    const BreltonSessionInternal& session, HsmKey key, std::optional<StreamBytes> iv,
    std::optional<std::uint64_t> tag_length_bits, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<void, AesGcmSetupError>> aes_gcm_special_decrypt_init(
    const BreltonSessionInternal& session, HsmKey key, std::optional<std::uint64_t> tag_length_bits,
    const DriverIo& io = default_driver_io());

// The streams. They repeat the parameter checks, not the HSM's key check.
[[nodiscard]] boost::asio::awaitable<std::expected<AesGcmEncryptStreams, AesGcmSetupError>> aes_gcm_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<StreamBytes> iv, std::optional<StreamBytes> aad,
    std::optional<std::uint64_t> tag_length_bits, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<AesGcmEncryptStreams, AesGcmSetupError>> aes_gcm_special_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<StreamBytes> aad,
    std::optional<std::uint64_t> tag_length_bits, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<AesGcmDecryptStreams, AesGcmSetupError>> aes_gcm_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<StreamBytes> iv, std::optional<StreamBytes> aad,
    std::optional<std::uint64_t> tag_length_bits, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<AesGcmDecryptStreams, AesGcmSetupError>> aes_gcm_special_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<StreamBytes> aad,
    std::optional<std::uint64_t> tag_length_bits, const DriverIo& io = default_driver_io());

// Decryption releases everything at the end: 0 before, then the input less the tag (and
// less the IV in front, IV-prefixed).
class AesGcmDecryptExpectedLength final : public ExpectedLengthCalculator<AesGcmStreamError> {
public:
    AesGcmDecryptExpectedLength(PendingBuffer pending_buffer, std::size_t tag_length_in_bytes, std::size_t max_length,
                                bool velmora_special)
        : pending_buffer_(std::move(pending_buffer)),
          tag_length_in_bytes_(tag_length_in_bytes),
          max_length_(max_length),
          velmora_special_(velmora_special) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, AesGcmStreamError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    PendingBuffer pending_buffer_;
    std::size_t tag_length_in_bytes_;
    std::size_t max_length_;
    bool velmora_special_;
};

}  // namespace velmora::session
