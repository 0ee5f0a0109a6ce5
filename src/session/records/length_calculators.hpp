#pragma once
// Expected-length calculators of the streamed mechanisms whose length rules are known
// here; the others come with their mechanisms.
//
// Where a rule counts what was already sent, the total is the pending buffer's length
// plus the announced length; a total that does not fit a size_t is the operation's
// Data(DataLenRange), as is a total above the record's limit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/once_result.hpp"
#include "core/value_types.hpp"
#include "provider/crypto_operation_errors.hpp"
#include "provider/provider_operation_errors.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

// The limits the mechanisms' set-up puts into their calculators.
inline constexpr std::size_t kAesCtrDecryptMaxLength = 68719476736ULL;  // 2^32 blocks of 16 bytes
inline constexpr std::size_t kAesGcmEncryptMaxLength = 16264;
inline constexpr std::size_t kCmacSignMaxInputLength = 16000;
inline constexpr std::size_t kPureEddsaSignMaxInputLength = 16000;

// The shared key check of EC and Edwards signing: the curve's prime length in bytes.
using EcSignKeyCheck = async::SharableMaybeDoneFuture<std::expected<std::uint16_t, provider::EcdsaSignError>>;

// ---------------------------------------------------------------- symmetric and MAC
class AesCtrDecryptExpectedLength final : public ExpectedLengthCalculator<provider::AesCtrError> {
public:
    explicit AesCtrDecryptExpectedLength(PendingBuffer pending_buffer, std::size_t max_length = kAesCtrDecryptMaxLength)
        : pending_buffer_(std::move(pending_buffer)), max_length_(max_length) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::AesCtrError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    PendingBuffer pending_buffer_;
    std::size_t max_length_;
};

class AesGcmEncryptExpectedLength final : public ExpectedLengthCalculator<provider::AesGcmError> {
public:
    AesGcmEncryptExpectedLength(PendingBuffer pending_buffer, std::size_t tag_length_in_bytes,
                                std::size_t max_length = kAesGcmEncryptMaxLength, bool velmora_special = false)
        : pending_buffer_(std::move(pending_buffer)),
          tag_length_in_bytes_(tag_length_in_bytes),
          max_length_(max_length),
          velmora_special_(velmora_special) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::AesGcmError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    PendingBuffer pending_buffer_;
    std::size_t tag_length_in_bytes_;
    std::size_t max_length_;
    bool velmora_special_;  // the output carries the 12-byte IV as well
};

class CmacSignExpectedLengthCalculator final : public ExpectedLengthCalculator<provider::MacStreamError> {
public:
    explicit CmacSignExpectedLengthCalculator(PendingBuffer pending_buffer,
                                              std::size_t maximum_input_length = kCmacSignMaxInputLength)
        : maximum_input_length_(maximum_input_length), pending_buffer_(std::move(pending_buffer)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::MacStreamError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    std::size_t maximum_input_length_;
    PendingBuffer pending_buffer_;
};

// ---------------------------------------------------------------- RSA
class RsaPkcsDecryptExpectedLengthCalculator final
    : public ExpectedLengthCalculator<provider::RsaPkcsEncryptDecryptError> {
public:
    RsaPkcsDecryptExpectedLengthCalculator(std::size_t private_key_modulus_length, std::size_t maximum_input_length,
                                           PendingBuffer pending_buffer)
        : private_key_modulus_length_(private_key_modulus_length),
          maximum_input_length_(maximum_input_length),
          pending_buffer_(std::move(pending_buffer)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::RsaPkcsEncryptDecryptError>>
    expected_output_length(std::size_t input_length, bool is_final) override;

private:
    std::size_t private_key_modulus_length_;
    std::size_t maximum_input_length_;
    PendingBuffer pending_buffer_;
};

class RsaPkcsEncryptExpectedLengthCalculator final
    : public ExpectedLengthCalculator<provider::RsaPkcsEncryptDecryptError> {
public:
    RsaPkcsEncryptExpectedLengthCalculator(std::size_t public_key_modulus_length, std::size_t maximum_input_length,
                                           PendingBuffer pending_buffer)
        : public_key_modulus_length_(public_key_modulus_length),
          maximum_input_length_(maximum_input_length),
          pending_buffer_(std::move(pending_buffer)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::RsaPkcsEncryptDecryptError>>
    expected_output_length(std::size_t input_length, bool is_final) override;

private:
    std::size_t public_key_modulus_length_;
    std::size_t maximum_input_length_;
    PendingBuffer pending_buffer_;
};

// The whole ciphertext must fit the modulus, however it was split.
class RsaPkcsOaepDecryptExpectedLength final : public ExpectedLengthCalculator<provider::RsaOaepDecryptError> {
public:
    RsaPkcsOaepDecryptExpectedLength(std::size_t rsa_modulus_byte_size, core::HashAlgorithm hash_algorithm,
                                     PendingBuffer pending_buffer)
        : rsa_modulus_byte_size_(rsa_modulus_byte_size),
          hash_algorithm_(hash_algorithm),
          pending_buffer_(std::move(pending_buffer)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::RsaOaepDecryptError>>
    expected_output_length(std::size_t input_length, bool is_final) override;

private:
    std::size_t rsa_modulus_byte_size_;
    core::HashAlgorithm hash_algorithm_;
    PendingBuffer pending_buffer_;
};

class RsaPkcsOaepEncryptExpectedLength final : public ExpectedLengthCalculator<provider::RsaOaepError> {
public:
    RsaPkcsOaepEncryptExpectedLength(std::size_t rsa_modulus_byte_size, PendingBuffer pending_buffer)
        : rsa_modulus_byte_size_(rsa_modulus_byte_size), pending_buffer_(std::move(pending_buffer)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::RsaOaepError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    std::size_t rsa_modulus_byte_size_;
    PendingBuffer pending_buffer_;
};

// The short form, for signing a digest computed on the host.
class RsaPkcsPssSignExpectedLengthCalculator final : public ExpectedLengthCalculator<provider::RsaPssSignError> {
public:
    explicit RsaPkcsPssSignExpectedLengthCalculator(std::size_t private_key_modulus_size)
        : private_key_modulus_size_(private_key_modulus_size) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::RsaPssSignError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    std::size_t private_key_modulus_size_;
};

class RsaNoPaddingSignExpectedLengthCalculator final : public ExpectedLengthCalculator<provider::RawRsaError> {
public:
    RsaNoPaddingSignExpectedLengthCalculator(PendingBuffer pending_buffer, std::size_t maximum_input_length,
                                             std::size_t private_key_modulus_size)
        : pending_buffer_(std::move(pending_buffer)),
          maximum_input_length_(maximum_input_length),
          private_key_modulus_size_(private_key_modulus_size) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::RawRsaError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    PendingBuffer pending_buffer_;
    std::size_t maximum_input_length_;
    std::size_t private_key_modulus_size_;
};

class RsaNoPaddingDecryptExpectedLengthCalculator final : public ExpectedLengthCalculator<provider::RawRsaError> {
public:
    RsaNoPaddingDecryptExpectedLengthCalculator(PendingBuffer pending_buffer, std::size_t maximum_input_length,
                                                std::size_t private_key_modulus_size)
        : pending_buffer_(std::move(pending_buffer)),
          maximum_input_length_(maximum_input_length),
          private_key_modulus_size_(private_key_modulus_size) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::RawRsaError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    PendingBuffer pending_buffer_;
    std::size_t maximum_input_length_;
    std::size_t private_key_modulus_size_;
};

class RsaNoPaddingEncryptExpectedLengthCalculator final : public ExpectedLengthCalculator<provider::RawRsaError> {
public:
    RsaNoPaddingEncryptExpectedLengthCalculator(PendingBuffer pending_buffer, std::size_t maximum_input_length,
                                                std::size_t public_key_modulus_size)
        : pending_buffer_(std::move(pending_buffer)),
          maximum_input_length_(maximum_input_length),
          public_key_modulus_size_(public_key_modulus_size) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::RawRsaError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    PendingBuffer pending_buffer_;
    std::size_t maximum_input_length_;
    std::size_t public_key_modulus_size_;
};

class RsaNoPaddingVerifyExpectedLengthCalculator final
    : public ExpectedLengthCalculator<provider::RawRsaPublicDecryptError> {
public:
    RsaNoPaddingVerifyExpectedLengthCalculator(PendingBuffer pending_buffer, std::size_t maximum_input_length,
                                               std::size_t public_key_modulus_size)
        : pending_buffer_(std::move(pending_buffer)),
          maximum_input_length_(maximum_input_length),
          public_key_modulus_size_(public_key_modulus_size) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::RawRsaPublicDecryptError>>
    expected_output_length(std::size_t input_length, bool is_final) override;

private:
    PendingBuffer pending_buffer_;
    std::size_t maximum_input_length_;
    std::size_t public_key_modulus_size_;
};

// ---------------------------------------------------------------- EC, Edwards and ML-DSA
// Signing a digest with an EC key (ECDSA) or an Edwards key (Ed25519ph): one rule, two
// records that differ in their names only.
class EcSignWithDigestExpectedLength : public ExpectedLengthCalculator<provider::EcdsaSignError> {
public:
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::EcdsaSignError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

protected:
    EcSignWithDigestExpectedLength(std::string_view name, EcSignKeyCheck key_check)
        : name_(name), key_check_(std::move(key_check)) {}

private:
    std::string_view name_;
    EcSignKeyCheck key_check_;
};

class EcdsaSignWithDigestExpectedLengthCalculator final : public EcSignWithDigestExpectedLength {
public:
    explicit EcdsaSignWithDigestExpectedLengthCalculator(EcSignKeyCheck key_check)
        : EcSignWithDigestExpectedLength("EcdsaSignWithDigestExpectedLengthCalculator", std::move(key_check)) {}
};

class EddsaSignWithDigestExpectedLengthCalculator final : public EcSignWithDigestExpectedLength {
public:
    explicit EddsaSignWithDigestExpectedLengthCalculator(EcSignKeyCheck key_check)
        : EcSignWithDigestExpectedLength("EddsaSignWithDigestExpectedLengthCalculator", std::move(key_check)) {}
};

// The digest itself is sent (ECDSA), or the caller's SHA-512 hash (Ed25519ph): at most
// `maximum_input_length` bytes in all, counted before the key is asked. One rule, two
// records that differ in their names and log targets only.
class EcSignWithNoDigestExpectedLength : public ExpectedLengthCalculator<provider::EcdsaSignError> {
public:
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::EcdsaSignError>> expected_output_length(
        std::size_t input_length, bool is_final) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::EcdsaSignError>>
    expected_output_length_for_sent_data(bool is_final) override;

protected:
    EcSignWithNoDigestExpectedLength(std::string_view name, std::string_view log_target, EcSignKeyCheck key_check,
                                     std::size_t maximum_input_length, PendingBuffer pending_data)
        : name_(name),
          log_target_(log_target),
          key_check_(std::move(key_check)),
          maximum_input_length_(maximum_input_length),
          pending_data_(std::move(pending_data)) {}

private:
    std::string_view name_;
    std::string_view log_target_;
    EcSignKeyCheck key_check_;
    std::size_t maximum_input_length_;
    PendingBuffer pending_data_;
};

class EcdsaSignWithNoDigestExpectedLengthCalculator final : public EcSignWithNoDigestExpectedLength {
public:
    EcdsaSignWithNoDigestExpectedLengthCalculator(EcSignKeyCheck key_check, std::size_t maximum_input_length,
                                                  PendingBuffer pending_data);
};

// Ed25519 signing of the message itself: the HSM needs the whole message at once.
class PureEddsaSignExpectedLengthCalculator final : public ExpectedLengthCalculator<provider::EcdsaSignError> {
public:
    PureEddsaSignExpectedLengthCalculator(EcSignKeyCheck key_check, PendingBuffer pending_data)
        : key_check_(std::move(key_check)), pending_data_(std::move(pending_data)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::EcdsaSignError>> expected_output_length(
        std::size_t input_length, bool is_final) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::EcdsaSignError>>
    expected_output_length_for_sent_data(bool is_final) override;

private:
    EcSignKeyCheck key_check_;
    PendingBuffer pending_data_;
};

// Ed25519ph signing of the caller's SHA-512 hash: at most `maximum_input_length` (64) bytes.
class EddsaSignWithNoDigestExpectedLengthCalculator final : public EcSignWithNoDigestExpectedLength {
public:
    EddsaSignWithNoDigestExpectedLengthCalculator(EcSignKeyCheck key_check, std::size_t maximum_input_length,
                                                  PendingBuffer pending_data);
};

class MlDsaVerifyExpectedLengthCalculator final : public ExpectedLengthCalculator<provider::MldsaVerifyError> {
public:
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::MldsaVerifyError>> expected_output_length(
        std::size_t input_length, bool is_final) override;
};

// ---------------------------------------------------------------- ECDSA verification
// A verification has no output: both answer 0. Without digest the digest collected so far
// plus the announced piece must stay within the maximum.
class EcdsaVerifyWithNoDigestExpectedLengthCalculator final
    : public ExpectedLengthCalculator<provider::EcdsaVerifyError> {
public:
    EcdsaVerifyWithNoDigestExpectedLengthCalculator(std::size_t maximum_input_length, PendingBuffer pending_data)
        : maximum_input_length_(maximum_input_length), pending_data_(std::move(pending_data)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::EcdsaVerifyError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    std::size_t maximum_input_length_;
    PendingBuffer pending_data_;
};

class EcdsaVerifyWithDigestExpectedLengthCalculator final : public ExpectedLengthCalculator<provider::EcdsaVerifyError> {
public:
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::EcdsaVerifyError>> expected_output_length(
        std::size_t input_length, bool is_final) override;
};

}  // namespace velmora::session
