#pragma once
// Expected-length calculators of ECDSA and Ed25519 (pure and prehashed) signing and of
// ECDSA verification.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/once_result.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

inline constexpr std::size_t kPureEddsaSignMaxInputLength = 16000;

// The shared key check of EC and Edwards signing: the curve's prime length in bytes.
using EcSignKeyCheck = async::SharableMaybeDoneFuture<std::expected<std::uint16_t, session::EcdsaSignError>>;

// ---------------------------------------------------------------- EC and Edwards signing
// Signing a digest with an EC key (ECDSA) or an Edwards key (Ed25519ph): one rule, two
// records that differ in their names only.
class EcSignWithDigestExpectedLength : public ExpectedLengthCalculator<session::EcdsaSignError> {
public:
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::EcdsaSignError>> expected_output_length(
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
class EcSignWithNoDigestExpectedLength : public ExpectedLengthCalculator<session::EcdsaSignError> {
public:
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::EcdsaSignError>> expected_output_length(
        std::size_t input_length, bool is_final) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::EcdsaSignError>>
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
class PureEddsaSignExpectedLengthCalculator final : public ExpectedLengthCalculator<session::EcdsaSignError> {
public:
    PureEddsaSignExpectedLengthCalculator(EcSignKeyCheck key_check, PendingBuffer pending_data)
        : key_check_(std::move(key_check)), pending_data_(std::move(pending_data)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::EcdsaSignError>> expected_output_length(
        std::size_t input_length, bool is_final) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::EcdsaSignError>>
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

// ---------------------------------------------------------------- ECDSA verification
// A verification has no output: both answer 0. Without digest the digest collected so far
// plus the announced piece must stay within the maximum.
class EcdsaVerifyWithNoDigestExpectedLengthCalculator final
    : public ExpectedLengthCalculator<session::EcdsaVerifyError> {
public:
    EcdsaVerifyWithNoDigestExpectedLengthCalculator(std::size_t maximum_input_length, PendingBuffer pending_data)
        : maximum_input_length_(maximum_input_length), pending_data_(std::move(pending_data)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::EcdsaVerifyError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    std::size_t maximum_input_length_;
    PendingBuffer pending_data_;
};

class EcdsaVerifyWithDigestExpectedLengthCalculator final : public ExpectedLengthCalculator<session::EcdsaVerifyError> {
public:
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::EcdsaVerifyError>> expected_output_length(
        std::size_t input_length, bool is_final) override;
};

}  // namespace velmora::session
