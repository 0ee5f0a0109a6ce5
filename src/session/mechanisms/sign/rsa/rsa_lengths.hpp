#pragma once
// Expected-length calculators of RSA: PKCS#1 v1.5 and OAEP encryption and decryption,
// PSS signing of a digest, and raw RSA signing, verification, encryption and decryption.

#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/value_types.hpp"
#include "provider/crypto_operation_errors.hpp"
#include "provider/provider_operation_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

class RsaPkcsDecryptExpectedLengthCalculator final
    : public ExpectedLengthCalculator<session::RsaPkcsEncryptDecryptError> {
public:
    RsaPkcsDecryptExpectedLengthCalculator(std::size_t private_key_modulus_length, std::size_t maximum_input_length,
                                           PendingBuffer pending_buffer)
        : private_key_modulus_length_(private_key_modulus_length),
          maximum_input_length_(maximum_input_length),
          pending_buffer_(std::move(pending_buffer)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::RsaPkcsEncryptDecryptError>>
    expected_output_length(std::size_t input_length, bool is_final) override;

private:
    std::size_t private_key_modulus_length_;
    std::size_t maximum_input_length_;
    PendingBuffer pending_buffer_;
};

class RsaPkcsEncryptExpectedLengthCalculator final
    : public ExpectedLengthCalculator<session::RsaPkcsEncryptDecryptError> {
public:
    RsaPkcsEncryptExpectedLengthCalculator(std::size_t public_key_modulus_length, std::size_t maximum_input_length,
                                           PendingBuffer pending_buffer)
        : public_key_modulus_length_(public_key_modulus_length),
          maximum_input_length_(maximum_input_length),
          pending_buffer_(std::move(pending_buffer)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::RsaPkcsEncryptDecryptError>>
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
class RsaPkcsPssSignExpectedLengthCalculator final : public ExpectedLengthCalculator<session::RsaPssSignError> {
public:
    explicit RsaPkcsPssSignExpectedLengthCalculator(std::size_t private_key_modulus_size)
        : private_key_modulus_size_(private_key_modulus_size) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::RsaPssSignError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    std::size_t private_key_modulus_size_;
};

class RsaNoPaddingSignExpectedLengthCalculator final : public ExpectedLengthCalculator<session::RawRsaError> {
public:
    RsaNoPaddingSignExpectedLengthCalculator(PendingBuffer pending_buffer, std::size_t maximum_input_length,
                                             std::size_t private_key_modulus_size)
        : pending_buffer_(std::move(pending_buffer)),
          maximum_input_length_(maximum_input_length),
          private_key_modulus_size_(private_key_modulus_size) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::RawRsaError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    PendingBuffer pending_buffer_;
    std::size_t maximum_input_length_;
    std::size_t private_key_modulus_size_;
};

class RsaNoPaddingDecryptExpectedLengthCalculator final : public ExpectedLengthCalculator<session::RawRsaError> {
public:
    RsaNoPaddingDecryptExpectedLengthCalculator(PendingBuffer pending_buffer, std::size_t maximum_input_length,
                                                std::size_t private_key_modulus_size)
        : pending_buffer_(std::move(pending_buffer)),
          maximum_input_length_(maximum_input_length),
          private_key_modulus_size_(private_key_modulus_size) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::RawRsaError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    PendingBuffer pending_buffer_;
    std::size_t maximum_input_length_;
    std::size_t private_key_modulus_size_;
};

class RsaNoPaddingEncryptExpectedLengthCalculator final : public ExpectedLengthCalculator<session::RawRsaError> {
public:
    RsaNoPaddingEncryptExpectedLengthCalculator(PendingBuffer pending_buffer, std::size_t maximum_input_length,
                                                std::size_t public_key_modulus_size)
        : pending_buffer_(std::move(pending_buffer)),
          maximum_input_length_(maximum_input_length),
          public_key_modulus_size_(public_key_modulus_size) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::RawRsaError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    PendingBuffer pending_buffer_;
    std::size_t maximum_input_length_;
    std::size_t public_key_modulus_size_;
};

class RsaNoPaddingVerifyExpectedLengthCalculator final
    : public ExpectedLengthCalculator<session::RawRsaPublicDecryptError> {
public:
    RsaNoPaddingVerifyExpectedLengthCalculator(PendingBuffer pending_buffer, std::size_t maximum_input_length,
                                               std::size_t public_key_modulus_size)
        : pending_buffer_(std::move(pending_buffer)),
          maximum_input_length_(maximum_input_length),
          public_key_modulus_size_(public_key_modulus_size) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::RawRsaPublicDecryptError>>
    expected_output_length(std::size_t input_length, bool is_final) override;

private:
    PendingBuffer pending_buffer_;
    std::size_t maximum_input_length_;
    std::size_t public_key_modulus_size_;
};

}  // namespace velmora::session
