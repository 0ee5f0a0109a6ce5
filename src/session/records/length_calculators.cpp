#include "session/records/length_calculators.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/operation_error_blocks.hpp"
#include "e2e/length_validation.hpp"
#include "platform/log.hpp"
#include "session/records/aes_stream_errors.hpp"
#include "session/records/session_utils.hpp"

namespace velmora::session {

using platform::LogLevel;
using provider::EcdsaSignError;

namespace {

constexpr std::string_view kCmacSignLogTarget = "velmora_provider::ark1::session::cmac::cmac_sign";
constexpr std::string_view kRsaPkcsLogTarget = "velmora_provider::ark1::session::rsa_pkcs::encrypt_decrypt";
constexpr std::string_view kRsaOaepLogTarget = "velmora_provider::ark1::session::rsa_pkcs_oaep::encrypt_decrypt";
constexpr std::string_view kRsaPssSignLogTarget = "velmora_provider::ark1::session::rsa_pkcs_pss::sign";
constexpr std::string_view kRsaNoPaddingLogTarget = "velmora_provider::ark1::session::rsa_no_padding";
constexpr std::string_view kEcSignLogTarget = "velmora_provider::ark1::session::ecdsa::sign";
constexpr std::string_view kEddsaSignLogTarget = "velmora_provider::ark1::session::eddsa::sign";
constexpr std::string_view kMldsaVerifyLogTarget = "velmora_provider::ark1::session::mldsa::verify::verify_with_mldsa";

// Twice the digest length plus 2, by HashAlgorithm.
constexpr std::array<std::size_t, 5> kOaepOverhead = {42, 58, 66, 98, 130};

template <class Err>
Err calc_data_len_range() {
    return core::to_operation_error<Err>(core::DataError(core::DataErrorKind::DataLenRange));
}

std::optional<std::size_t> calc_checked_add(std::size_t a, std::size_t b) {
    if (a > std::numeric_limits<std::size_t>::max() - b) return std::nullopt;
    return a + b;
}

// The pending length plus the announced one, or nothing when it overflows.
boost::asio::awaitable<std::optional<std::size_t>> calc_total(const PendingBuffer& pending, std::size_t input_length) {
    const std::size_t held = co_await pending_length(pending);
    co_return calc_checked_add(held, input_length);
}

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

// The key check's prime length; a run that was abandoned is a failed function.
boost::asio::awaitable<std::expected<std::uint16_t, EcdsaSignError>> calc_prime_length(const EcSignKeyCheck& check) {
    auto checked = co_await check.poll();
    if (!checked) {
        co_return std::unexpected(
            core::to_operation_error<EcdsaSignError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
    }
    co_return std::move(*checked);
}

// ECDSA and EdDSA signatures are twice the curve's prime length; only the final step has
// one. A refused key fails every question, final or not.
boost::asio::awaitable<std::expected<std::size_t, EcdsaSignError>> ec_signature_length(
    const EcSignKeyCheck& key_check, const PendingBuffer& pending, std::size_t maximum_input_length,
    std::size_t input_length, bool is_final, std::string_view log_target) {
    const auto total = co_await calc_total(pending, input_length);
    if (!total || !check_data_length(*total, maximum_input_length)) {
        co_return std::unexpected(calc_data_len_range<EcdsaSignError>());
    }
    const auto prime = co_await calc_prime_length(key_check);
    if (!prime) co_return std::unexpected(prime.error());
    const std::size_t out = is_final ? 2 * std::size_t{*prime} : 0;
    platform::log(LogLevel::trace, log_target, "is_final: {} and expected signature length: {}", is_final, out);
    co_return out;
}

boost::asio::awaitable<std::expected<std::size_t, EcdsaSignError>> ec_signature_length_for_sent_data(
    const EcSignKeyCheck& key_check, bool is_final, std::string_view log_target) {
    std::size_t out = 0;
    if (is_final) {
        const auto prime = co_await calc_prime_length(key_check);
        if (!prime) co_return std::unexpected(prime.error());
        out = 2 * std::size_t{*prime};
    }
    platform::log(LogLevel::trace, log_target, "is_final: {} and expected signature length: {}", is_final, out);
    co_return out;
}

}  // namespace

// ---------------------------------------------------------------- AES-CTR decryption
std::string AesCtrDecryptExpectedLength::debug() const {
    return fmt::format("AesCtrDecryptExpectedLength {{ pending_buffer: {}, max_length: {} }}",
                       pending_debug(pending_buffer_), max_length_);
}

boost::asio::awaitable<std::expected<std::size_t, provider::AesCtrError>>
AesCtrDecryptExpectedLength::expected_output_length(std::size_t input_length, bool is_final) {
    platform::log(LogLevel::trace, kAesCtrDecryptLogTarget,
                  "Computing Decrypt Length. Expected Input Length: {}, is_final: {}", input_length, is_final);
    const auto total = co_await calc_total(pending_buffer_, input_length);
    if (!total) co_return std::unexpected(calc_data_len_range<provider::AesCtrError>());
    if (*total > max_length_) {
        platform::log(LogLevel::err, kAesCtrDecryptLogTarget,
                      "Maximum size {} of AES CTR decrypt request reached. Ciphertext length: {}", max_length_, *total);
        co_return std::unexpected(calc_data_len_range<provider::AesCtrError>());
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

boost::asio::awaitable<std::expected<std::size_t, provider::AesGcmError>>
AesGcmEncryptExpectedLength::expected_output_length(std::size_t input_length, bool is_final) {
    platform::log(LogLevel::trace, kAesGcmEncryptLogTarget,
                  "Computing Encrypt Length. Expected Input Length: {}, is_final: {}", input_length, is_final);
    const auto total = co_await calc_total(pending_buffer_, input_length);
    if (!total) co_return std::unexpected(calc_data_len_range<provider::AesGcmError>());
    if (*total > max_length_) {
        platform::log(LogLevel::err, kAesGcmEncryptLogTarget,
                      "Maximum size {} of AES GCM encrypt request reached. Plaintext length: {}", max_length_, *total);
        co_return std::unexpected(calc_data_len_range<provider::AesGcmError>());
    }
    std::size_t out = 0;
    if (is_final) {
        auto with_tag = calc_checked_add(*total, tag_length_in_bytes_);
        if (with_tag && velmora_special_) with_tag = calc_checked_add(*with_tag, 12);
        if (!with_tag) co_return std::unexpected(calc_data_len_range<provider::AesGcmError>());
        out = *with_tag;
    }
    platform::log(LogLevel::trace, kAesGcmEncryptLogTarget,
                  "Expected Encrypt Length: {}. Expected Input Length: {}, is_final: {}", out, input_length, is_final);
    co_return out;
}

// ---------------------------------------------------------------- CMAC signing
std::string CmacSignExpectedLengthCalculator::debug() const {
    return fmt::format("CmacSignExpectedLengthCalculator {{ maximum_input_length: {}, pending_buffer: {} }}",
                       maximum_input_length_, pending_debug(pending_buffer_));
}

boost::asio::awaitable<std::expected<std::size_t, provider::MacStreamError>>
CmacSignExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    const auto total = co_await calc_total(pending_buffer_, input_length);
    if (!total || !e2e::validate_data_length(*total, maximum_input_length_)) {
        co_return std::unexpected(calc_data_len_range<provider::MacStreamError>());
    }
    const std::size_t out = is_final ? 16 : 0;
    platform::log(LogLevel::trace, kCmacSignLogTarget,
                  "Expected cmac signature length: {}, Expected input length: {}, is_final: {}", out, input_length,
                  is_final);
    co_return out;
}

// ---------------------------------------------------------------- RSA PKCS#1 v1.5
std::string RsaPkcsDecryptExpectedLengthCalculator::debug() const {
    return fmt::format(
        "RsaPkcsDecryptExpectedLengthCalculator {{ private_key_modulus_length: {}, maximum_input_length: {}, "
        "pending_buffer: {} }}",
        private_key_modulus_length_, maximum_input_length_, pending_debug(pending_buffer_));
}

boost::asio::awaitable<std::expected<std::size_t, provider::RsaPkcsEncryptDecryptError>>
RsaPkcsDecryptExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    using Err = provider::RsaPkcsEncryptDecryptError;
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

boost::asio::awaitable<std::expected<std::size_t, provider::RsaPkcsEncryptDecryptError>>
RsaPkcsEncryptExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    using Err = provider::RsaPkcsEncryptDecryptError;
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
    const auto total = co_await calc_total(pending_buffer_, input_length);
    if (!total || !e2e::validate_data_length(*total, rsa_modulus_byte_size_)) {
        co_return std::unexpected(calc_data_len_range<Err>());
    }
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
    co_return is_final ? rsa_modulus_byte_size_ : 0;
}

// ---------------------------------------------------------------- RSA-PSS and raw RSA
std::string RsaPkcsPssSignExpectedLengthCalculator::debug() const {
    return fmt::format("RsaPkcsPssSignExpectedLengthCalculator {{ private_key_modulus_size: {} }}",
                       private_key_modulus_size_);
}

boost::asio::awaitable<std::expected<std::size_t, provider::RsaPssSignError>>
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

boost::asio::awaitable<std::expected<std::size_t, provider::RawRsaError>>
RsaNoPaddingSignExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    co_return co_await raw_rsa_expected_length<provider::RawRsaError>(
        pending_buffer_, maximum_input_length_, private_key_modulus_size_, input_length, is_final, "Encrypt", "output");
}

std::string RsaNoPaddingDecryptExpectedLengthCalculator::debug() const {
    return fmt::format(
        "RsaNoPaddingDecryptExpectedLengthCalculator {{ pending_buffer: {}, maximum_input_length: {}, "
        "private_key_modulus_size: {} }}",
        pending_debug(pending_buffer_), maximum_input_length_, private_key_modulus_size_);
}

boost::asio::awaitable<std::expected<std::size_t, provider::RawRsaError>>
RsaNoPaddingDecryptExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    co_return co_await raw_rsa_expected_length<provider::RawRsaError>(
        pending_buffer_, maximum_input_length_, private_key_modulus_size_, input_length, is_final, "Decrypt", "Output");
}

std::string RsaNoPaddingEncryptExpectedLengthCalculator::debug() const {
    return fmt::format(
        "RsaNoPaddingEncryptExpectedLengthCalculator {{ pending_buffer: {}, maximum_input_length: {}, "
        "public_key_modulus_size: {} }}",
        pending_debug(pending_buffer_), maximum_input_length_, public_key_modulus_size_);
}

boost::asio::awaitable<std::expected<std::size_t, provider::RawRsaError>>
RsaNoPaddingEncryptExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    co_return co_await raw_rsa_expected_length<provider::RawRsaError>(
        pending_buffer_, maximum_input_length_, public_key_modulus_size_, input_length, is_final, "Encrypt",
        "ciphertext");
}

std::string RsaNoPaddingVerifyExpectedLengthCalculator::debug() const {
    return fmt::format(
        "RsaNoPaddingVerifyExpectedLengthCalculator {{ pending_buffer: {}, maximum_input_length: {}, "
        "public_key_modulus_size: {} }}",
        pending_debug(pending_buffer_), maximum_input_length_, public_key_modulus_size_);
}

boost::asio::awaitable<std::expected<std::size_t, provider::RawRsaPublicDecryptError>>
RsaNoPaddingVerifyExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    co_return co_await raw_rsa_expected_length<provider::RawRsaPublicDecryptError>(
        pending_buffer_, maximum_input_length_, public_key_modulus_size_, input_length, is_final, "Decrypt", "Output");
}

// ---------------------------------------------------------------- EC, Edwards and ML-DSA
std::string EcSignWithDigestExpectedLength::debug() const {
    return fmt::format("{} {{ validate_ec_key_for_sign_and_get_prime_length_future: SharableMaybeDoneFuture }}", name_);
}

boost::asio::awaitable<std::expected<std::size_t, EcdsaSignError>> EcSignWithDigestExpectedLength::expected_output_length(
    std::size_t /*input_length*/, bool is_final) {
    const auto prime = co_await calc_prime_length(key_check_);
    if (!prime) co_return std::unexpected(prime.error());
    // The r and s halves.
    const std::size_t out = is_final ? 2 * std::size_t{*prime} : 0;
    platform::log(LogLevel::trace, kEcSignLogTarget, "Expected signature length: {}, is_final: {}", out, is_final);
    co_return out;
}

EcdsaSignWithNoDigestExpectedLengthCalculator::EcdsaSignWithNoDigestExpectedLengthCalculator(
    EcSignKeyCheck key_check, std::size_t maximum_input_length, PendingBuffer pending_data)
    : EcSignWithNoDigestExpectedLength("EcdsaSignWithNoDigestExpectedLengthCalculator", kEcSignLogTarget,
                                       std::move(key_check), maximum_input_length, std::move(pending_data)) {}

EddsaSignWithNoDigestExpectedLengthCalculator::EddsaSignWithNoDigestExpectedLengthCalculator(
    EcSignKeyCheck key_check, std::size_t maximum_input_length, PendingBuffer pending_data)
    : EcSignWithNoDigestExpectedLength("EddsaSignWithNoDigestExpectedLengthCalculator", kEddsaSignLogTarget,
                                       std::move(key_check), maximum_input_length, std::move(pending_data)) {}

std::string EcSignWithNoDigestExpectedLength::debug() const {
    return fmt::format(
        "{} {{ validate_ec_key_for_sign_and_get_prime_length_future: "
        "SharableMaybeDoneFuture, maximum_input_length: {}, pending_data: {} }}",
        name_, maximum_input_length_, pending_debug(pending_data_));
}

boost::asio::awaitable<std::expected<std::size_t, EcdsaSignError>>
EcSignWithNoDigestExpectedLength::expected_output_length(std::size_t input_length, bool is_final) {
    return ec_signature_length(key_check_, pending_data_, maximum_input_length_, input_length, is_final, log_target_);
}

boost::asio::awaitable<std::expected<std::size_t, EcdsaSignError>>
EcSignWithNoDigestExpectedLength::expected_output_length_for_sent_data(bool is_final) {
    return ec_signature_length_for_sent_data(key_check_, is_final, log_target_);
}

std::string PureEddsaSignExpectedLengthCalculator::debug() const {
    return fmt::format(
        "PureEddsaSignExpectedLengthCalculator {{ validate_ec_key_for_sign_and_get_prime_length_future: "
        "SharableMaybeDoneFuture, pending_data: {} }}",
        pending_debug(pending_data_));
}

boost::asio::awaitable<std::expected<std::size_t, EcdsaSignError>>
PureEddsaSignExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    return ec_signature_length(key_check_, pending_data_, kPureEddsaSignMaxInputLength, input_length, is_final, kEddsaSignLogTarget);
}

boost::asio::awaitable<std::expected<std::size_t, EcdsaSignError>>
PureEddsaSignExpectedLengthCalculator::expected_output_length_for_sent_data(bool is_final) {
    return ec_signature_length_for_sent_data(key_check_, is_final, kEddsaSignLogTarget);
}

std::string MlDsaVerifyExpectedLengthCalculator::debug() const { return "MlDsaVerifyExpectedLengthCalculator"; }

boost::asio::awaitable<std::expected<std::size_t, provider::MldsaVerifyError>>
MlDsaVerifyExpectedLengthCalculator::expected_output_length(std::size_t /*input_length*/, bool is_final) {
    // A verification has no output.
    platform::log(LogLevel::trace, kMldsaVerifyLogTarget, "Expected output length: {}, is_final: {}", 0, is_final);
    co_return 0;
}

// ---------------------------------------------------------------- ECDSA verification
namespace {
constexpr std::string_view kEcdsaVerifyNoDigestCalcTarget =
    "velmora_provider::ark1::session::ecdsa::verify::verify_with_no_digest";
constexpr std::string_view kEcdsaVerifyWithDigestCalcTarget =
    "velmora_provider::ark1::session::ecdsa::verify::verify_with_digest";
}  // namespace

std::string EcdsaVerifyWithNoDigestExpectedLengthCalculator::debug() const {
    return fmt::format("EcdsaVerifyWithNoDigestExpectedLengthCalculator {{ maximum_input_length: {}, pending_data: {} }}",
                       maximum_input_length_, pending_debug(pending_data_));
}

boost::asio::awaitable<std::expected<std::size_t, provider::EcdsaVerifyError>>
EcdsaVerifyWithNoDigestExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    const auto total = co_await calc_total(pending_data_, input_length);
    if (!total || !check_data_length(*total, maximum_input_length_)) {
        co_return std::unexpected(calc_data_len_range<provider::EcdsaVerifyError>());
    }
    platform::log(LogLevel::trace, kEcdsaVerifyNoDigestCalcTarget,
                  "Expected verify length: {}, Expected Input Length: {}, is_final: {}", 0, input_length, is_final);
    co_return 0;
}

std::string EcdsaVerifyWithDigestExpectedLengthCalculator::debug() const {
    return "EcdsaVerifyWithDigestExpectedLengthCalculator";
}

boost::asio::awaitable<std::expected<std::size_t, provider::EcdsaVerifyError>>
EcdsaVerifyWithDigestExpectedLengthCalculator::expected_output_length(std::size_t /*input_length*/, bool is_final) {
    platform::log(LogLevel::trace, kEcdsaVerifyWithDigestCalcTarget, "Expected signature length: {}, is_final: {}", 0,
                  is_final);
    co_return 0;
}

}  // namespace velmora::session
