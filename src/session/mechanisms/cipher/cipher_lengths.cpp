#include "session/mechanisms/cipher/cipher_lengths.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"
#include "session/records/aes_stream_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/length_calculators.hpp"

namespace velmora::session {

using platform::LogLevel;

// ---------------------------------------------------------------- AES-CTR decryption
std::string AesCtrDecryptExpectedLength::debug() const {
    return fmt::format("AesCtrDecryptExpectedLength {{ pending_buffer: {}, max_length: {} }}",
                       pending_debug(pending_buffer_), max_length_);
}

boost::asio::awaitable<std::expected<std::size_t, session::AesCtrError>>
AesCtrDecryptExpectedLength::expected_output_length(std::size_t input_length, bool is_final) {
    platform::log(LogLevel::trace, kAesCtrDecryptLogTarget,
                  "Computing Decrypt Length. Expected Input Length: {}, is_final: {}", input_length, is_final);
    const auto total = co_await calc_total(pending_buffer_, input_length);
    if (!total) co_return std::unexpected(calc_data_len_range<session::AesCtrError>());
    if (*total > max_length_) {
        platform::log(LogLevel::err, kAesCtrDecryptLogTarget,
                      "Maximum size {} of AES CTR decrypt request reached. Ciphertext length: {}", max_length_, *total);
        co_return std::unexpected(calc_data_len_range<session::AesCtrError>());
    }
    // Only whole blocks are decrypted before the last piece.
    const std::size_t out = is_final ? *total : *total / 16 * 16;
    platform::log(LogLevel::trace, kAesCtrDecryptLogTarget,
                  "Expected Decrypt Length: {}. Expected Input Length: {}, is_final: {}", out, input_length, is_final);
    co_return out;
}

// ---------------------------------------------------------------- AES-GCM encryption
std::string AesGcmEncryptExpectedLength::debug() const {
    return fmt::format(
        "AesGcmEncryptExpectedLength {{ pending_buffer: {}, tag_length_in_bytes: {}, max_length: {}, velmora_special: {} }}",
        pending_debug(pending_buffer_), tag_length_in_bytes_, max_length_, velmora_special_);
}

boost::asio::awaitable<std::expected<std::size_t, session::AesGcmError>>
AesGcmEncryptExpectedLength::expected_output_length(std::size_t input_length, bool is_final) {
    platform::log(LogLevel::trace, kAesGcmEncryptLogTarget,
                  "Computing Encrypt Length. Expected Input Length: {}, is_final: {}", input_length, is_final);
    const auto total = co_await calc_total(pending_buffer_, input_length);
    if (!total) co_return std::unexpected(calc_data_len_range<session::AesGcmError>());
    if (*total > max_length_) {
        platform::log(LogLevel::err, kAesGcmEncryptLogTarget,
                      "Maximum size {} of AES GCM encrypt request reached. Plaintext length: {}", max_length_, *total);
        co_return std::unexpected(calc_data_len_range<session::AesGcmError>());
    }
    std::size_t out = 0;
    if (is_final) {
        auto with_tag = calc_checked_add(*total, tag_length_in_bytes_);
        if (with_tag && velmora_special_) with_tag = calc_checked_add(*with_tag, 12);
        if (!with_tag) co_return std::unexpected(calc_data_len_range<session::AesGcmError>());
        out = *with_tag;
    }
    platform::log(LogLevel::trace, kAesGcmEncryptLogTarget,
                  "Expected Encrypt Length: {}. Expected Input Length: {}, is_final: {}", out, input_length, is_final);
    co_return out;
}

}  // namespace velmora::session
