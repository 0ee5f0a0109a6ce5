#include "session/mechanisms/sign/rsa/rsa_lengths.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/operation_error_blocks.hpp"
#include "e2e/length_validation.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/length_calculators.hpp"

namespace velmora::session {

using platform::LogLevel;

namespace {

constexpr std::string_view kRsaPkcsLogTarget = "velmora_provider::ark1::session::rsa_pkcs::encrypt_decrypt";
constexpr std::string_view kRsaOaepLogTarget = "velmora_provider::ark1::session::rsa_pkcs_oaep::encrypt_decrypt";
constexpr std::string_view kRsaPssSignLogTarget = "velmora_provider::ark1::session::rsa_pkcs_pss::sign";
constexpr std::string_view kRsaNoPaddingLogTarget = "velmora_provider::ark1::session::rsa_no_padding";

// Twice the digest length plus 2, by HashAlgorithm.
constexpr std::array<std::size_t, 5> kOaepOverhead = {42, 58, 66, 98, 130};

// A raw RSA length: the pending data plus the input must fit the maximum; the final step
// gives the modulus size. `operation` and `output` name them in the trace lines.
template <class Err>
boost::asio::awaitable<std::expected<std::size_t, Err>> raw_rsa_expected_length(
    const PendingBuffer& pending, std::size_t maximum_input_length, std::size_t modulus_size,
    std::size_t input_length, bool is_final, std::string_view operation, std::string_view output) {
    platform::log(LogLevel::trace, kRsaNoPaddingLogTarget,
                  "Computing Rsa No Padding {} Length. Expected Input Length: {}, is_final: {}", operation,
                  input_length, is_final);
    const auto total = co_await calc_total(pending, input_length);
    if (!total || !e2e::validate_data_length(*total, maximum_input_length)) {
        co_return std::unexpected(calc_data_len_range<Err>());
    }
    const std::size_t out = is_final ? modulus_size : 0;
    platform::log(LogLevel::trace, kRsaNoPaddingLogTarget,
                  "Expected {} length: {}, Expected Input Length: {}, is_final: {}", output, out, input_length,
                  is_final);
    co_return out;
}

// A total above the maximum, logged with the record's own text.
bool calc_exceeds(std::size_t total, std::size_t maximum, std::string_view target, std::string_view text) {
    if (total <= maximum) return false;
    if (platform::log_enabled(LogLevel::err)) {
        platform::log_message(LogLevel::err, target, fmt::format(fmt::runtime(text), total, maximum));
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- RSA PKCS#1 v1.5
std::string RsaPkcsDecryptExpectedLengthCalculator::debug() const {
    return fmt::format(
        "RsaPkcsDecryptExpectedLengthCalculator {{ private_key_modulus_length: {}, maximum_input_length: {}, "
        "pending_buffer: {} }}",
        private_key_modulus_length_, maximum_input_length_, pending_debug(pending_buffer_));
}

boost::asio::awaitable<std::expected<std::size_t, session::RsaPkcsEncryptDecryptError>>
RsaPkcsDecryptExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    using Err = session::RsaPkcsEncryptDecryptError;
    const auto total = co_await calc_total(pending_buffer_, input_length);
    if (!total || calc_exceeds(*total, maximum_input_length_, kRsaPkcsLogTarget,
                               "Data length {} for decrypt operation is larger than expected {}")) {
        co_return std::unexpected(calc_data_len_range<Err>());
    }
    std::size_t out = 0;
    if (is_final) {
        // The padding takes at least 11 bytes of the modulus.
        if (private_key_modulus_length_ < 11) co_return std::unexpected(calc_data_len_range<Err>());
        out = private_key_modulus_length_ - 11;
    }
    platform::log(LogLevel::trace, kRsaPkcsLogTarget, "Expected data length: {}, Expected Input Length: {}, is_final: {}",
                  out, input_length, is_final);
    co_return out;
}

std::string RsaPkcsEncryptExpectedLengthCalculator::debug() const {
    return fmt::format(
        "RsaPkcsEncryptExpectedLengthCalculator {{ public_key_modulus_length: {}, maximum_input_length: {}, "
        "pending_buffer: {} }}",
        public_key_modulus_length_, maximum_input_length_, pending_debug(pending_buffer_));
}

boost::asio::awaitable<std::expected<std::size_t, session::RsaPkcsEncryptDecryptError>>
RsaPkcsEncryptExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    using Err = session::RsaPkcsEncryptDecryptError;
    const auto total = co_await calc_total(pending_buffer_, input_length);
    if (!total || calc_exceeds(*total, maximum_input_length_, kRsaPkcsLogTarget,
                               "Data length {} for encrypt operation is larger than expected {}")) {
        co_return std::unexpected(calc_data_len_range<Err>());
    }
    const std::size_t out = is_final ? public_key_modulus_length_ : 0;
    platform::log(LogLevel::trace, kRsaPkcsLogTarget, "Expected data length: {}, Expected Input Length: {}, is_final: {}",
                  out, input_length, is_final);
    co_return out;
}

// ---------------------------------------------------------------- RSA-OAEP
std::string RsaPkcsOaepDecryptExpectedLength::debug() const {
    return fmt::format(
        "RsaPkcsOaepDecryptExpectedLength {{ rsa_modulus_byte_size: {}, hash_algorithm: {}, pending_buffer: {} }}",
        rsa_modulus_byte_size_, core::name_of(hash_algorithm_), pending_debug(pending_buffer_));
}

boost::asio::awaitable<std::expected<std::size_t, provider::RsaOaepDecryptError>>
RsaPkcsOaepDecryptExpectedLength::expected_output_length(std::size_t input_length, bool is_final) {
    using Err = provider::RsaOaepDecryptError;
    // The ciphertext comes whole: the question is about this input alone, and asking it
    // is not a failure to log.
    if (input_length > rsa_modulus_byte_size_) co_return std::unexpected(calc_data_len_range<Err>());
    if (!is_final) co_return 0;
    const std::size_t overhead = kOaepOverhead[static_cast<std::size_t>(hash_algorithm_)];
    if (rsa_modulus_byte_size_ < overhead) {
        platform::log(LogLevel::err, kRsaOaepLogTarget,
                      "UX000: Could not subtract space for hash from rsa modulus byte size.");
        co_return std::unexpected(
            core::to_operation_error<Err>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
    }
    co_return rsa_modulus_byte_size_ - overhead;
}

std::string RsaPkcsOaepEncryptExpectedLength::debug() const {
    return fmt::format("RsaPkcsOaepEncryptExpectedLength {{ rsa_modulus_byte_size: {}, pending_buffer: {} }}",
                       rsa_modulus_byte_size_, pending_debug(pending_buffer_));
}

boost::asio::awaitable<std::expected<std::size_t, provider::RsaOaepError>>
RsaPkcsOaepEncryptExpectedLength::expected_output_length(std::size_t input_length, bool is_final) {
    const auto total = co_await calc_total(pending_buffer_, input_length);
    if (!total || !e2e::validate_data_length(*total, rsa_modulus_byte_size_)) {
        co_return std::unexpected(calc_data_len_range<provider::RsaOaepError>());
    }
    const std::size_t out = is_final ? rsa_modulus_byte_size_ : 0;
    platform::log(LogLevel::trace, kRsaOaepLogTarget,
                  "Expected ciphertext length: {}, Expected plaintext Length: {}, is_final: {}", out, input_length,
                  is_final);
    co_return out;
}

// ---------------------------------------------------------------- RSA-PSS and raw RSA
std::string RsaPkcsPssSignExpectedLengthCalculator::debug() const {
    return fmt::format("RsaPkcsPssSignExpectedLengthCalculator {{ private_key_modulus_size: {} }}",
                       private_key_modulus_size_);
}

boost::asio::awaitable<std::expected<std::size_t, session::RsaPssSignError>>
RsaPkcsPssSignExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    const std::size_t out = is_final ? private_key_modulus_size_ : 0;
    platform::log(LogLevel::trace, kRsaPssSignLogTarget,
                  "Expected signature length: {}, Expected Input Length: {}, is_final: {}", out, input_length, is_final);
    co_return out;
}

std::string RsaNoPaddingSignExpectedLengthCalculator::debug() const {
    return fmt::format(
        "RsaNoPaddingSignExpectedLengthCalculator {{ pending_buffer: {}, maximum_input_length: {}, "
        "private_key_modulus_size: {} }}",
        pending_debug(pending_buffer_), maximum_input_length_, private_key_modulus_size_);
}

boost::asio::awaitable<std::expected<std::size_t, session::RawRsaError>>
RsaNoPaddingSignExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    co_return co_await raw_rsa_expected_length<session::RawRsaError>(
        pending_buffer_, maximum_input_length_, private_key_modulus_size_, input_length, is_final, "Encrypt", "output");
}

std::string RsaNoPaddingDecryptExpectedLengthCalculator::debug() const {
    return fmt::format(
        "RsaNoPaddingDecryptExpectedLengthCalculator {{ pending_buffer: {}, maximum_input_length: {}, "
        "private_key_modulus_size: {} }}",
        pending_debug(pending_buffer_), maximum_input_length_, private_key_modulus_size_);
}

boost::asio::awaitable<std::expected<std::size_t, session::RawRsaError>>
RsaNoPaddingDecryptExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    co_return co_await raw_rsa_expected_length<session::RawRsaError>(
        pending_buffer_, maximum_input_length_, private_key_modulus_size_, input_length, is_final, "Decrypt", "Output");
}

std::string RsaNoPaddingEncryptExpectedLengthCalculator::debug() const {
    return fmt::format(
        "RsaNoPaddingEncryptExpectedLengthCalculator {{ pending_buffer: {}, maximum_input_length: {}, "
        "public_key_modulus_size: {} }}",
        pending_debug(pending_buffer_), maximum_input_length_, public_key_modulus_size_);
}

boost::asio::awaitable<std::expected<std::size_t, session::RawRsaError>>
RsaNoPaddingEncryptExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    co_return co_await raw_rsa_expected_length<session::RawRsaError>(
        pending_buffer_, maximum_input_length_, public_key_modulus_size_, input_length, is_final, "Encrypt",
        "ciphertext");
}

std::string RsaNoPaddingVerifyExpectedLengthCalculator::debug() const {
    return fmt::format(
        "RsaNoPaddingVerifyExpectedLengthCalculator {{ pending_buffer: {}, maximum_input_length: {}, "
        "public_key_modulus_size: {} }}",
        pending_debug(pending_buffer_), maximum_input_length_, public_key_modulus_size_);
}

boost::asio::awaitable<std::expected<std::size_t, session::RawRsaPublicDecryptError>>
RsaNoPaddingVerifyExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    co_return co_await raw_rsa_expected_length<session::RawRsaPublicDecryptError>(
        pending_buffer_, maximum_input_length_, public_key_modulus_size_, input_length, is_final, "Decrypt", "Output");
}

}  // namespace velmora::session
