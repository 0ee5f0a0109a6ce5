#pragma once
// Expected-length calculators of the AES-CTR decryption and AES-GCM encryption streams.

#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "session/records/crypto_operation_errors.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

// The limits the mechanisms' set-up puts into their calculators.
inline constexpr std::size_t kAesCtrDecryptMaxLength = 68719476736ULL;  // 2^32 blocks of 16 bytes
inline constexpr std::size_t kAesGcmEncryptMaxLength = 16264;

class AesCtrDecryptExpectedLength final : public ExpectedLengthCalculator<session::AesCtrError> {
public:
    explicit AesCtrDecryptExpectedLength(PendingBuffer pending_buffer, std::size_t max_length = kAesCtrDecryptMaxLength)
        : pending_buffer_(std::move(pending_buffer)), max_length_(max_length) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::AesCtrError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    PendingBuffer pending_buffer_;
    std::size_t max_length_;
};

class AesGcmEncryptExpectedLength final : public ExpectedLengthCalculator<session::AesGcmError> {
public:
    AesGcmEncryptExpectedLength(PendingBuffer pending_buffer, std::size_t tag_length_in_bytes,
                                std::size_t max_length = kAesGcmEncryptMaxLength, bool velmora_special = false)
        : pending_buffer_(std::move(pending_buffer)),
          tag_length_in_bytes_(tag_length_in_bytes),
          max_length_(max_length),
          velmora_special_(velmora_special) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::AesGcmError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    PendingBuffer pending_buffer_;
    std::size_t tag_length_in_bytes_;
    std::size_t max_length_;
    bool velmora_special_;  // the output carries the 12-byte IV as well
};

}  // namespace velmora::session
