#pragma once
// HMAC and AES-CMAC over keys held on the HSMs. Each set-up hands back message streams;
// the message (and, to verify, the MAC to check, in pieces of its own) is held in memory
// and goes to one HSM in a single command when the caller ends the input.
//
// HMAC verification computes the MAC on the HSM and compares it here, in constant time:
// a MAC that differs is the verdict 1, not an error. CMAC verification is done by the
// HSM: a MAC it refuses is Signature(SignatureInvalid). A valid MAC is the verdict 0.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/mac_commands.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/sign/mac/mac_errors.hpp"
#include "session/mechanisms/sign/mac/mac_stream_types.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_validation_errors.hpp"
#include "session/records/mechanism_errors.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

inline constexpr std::string_view kHmacSignLogTarget = "velmora_provider::ark1::session::hmac::hmac_sign";
inline constexpr std::string_view kHmacVerifyLogTarget = "velmora_provider::ark1::session::hmac::hmac_verify";
inline constexpr std::string_view kCmacSignStreamLogTarget = "velmora_provider::ark1::session::cmac::cmac_sign";
inline constexpr std::string_view kCmacVerifyLogTarget = "velmora_provider::ark1::session::cmac::cmac_verify";

inline constexpr std::size_t kCmacVerifyMaxMessageLength = 16000;
inline constexpr std::size_t kCmacMaxSignatureLength = 16;

// The most message bytes one HMAC command carries: 16288 for SHA-1 and SHA-256, 16256 for
// SHA-224, 16224 for SHA-384 and SHA-512.
[[nodiscard]] std::size_t hmac_max_message_length(HmacAlgorithm algorithm) noexcept;

// Whether `mac` is exactly `expected`, without a branch on where they differ.
[[nodiscard]] bool mac_equals(const StreamBytes& mac, const StreamBytes& expected) noexcept;

// ---------------------------------------------------------------- calculators
// The announced total beyond the limit (or beyond 64 bits) is Data(DataLenRange).
class HmacSignExpectedLengthCalculator final : public ExpectedLengthCalculator<session::MacStreamError> {
public:
    HmacSignExpectedLengthCalculator(HmacAlgorithm algorithm, PendingBuffer pending_buffer)
        : algorithm_(algorithm),
          max_length_(hmac_max_message_length(algorithm)),
          pending_buffer_(std::move(pending_buffer)) {}
    [[nodiscard]] std::string debug() const override;
    // The MAC length for the final call, else 0.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::MacStreamError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    HmacAlgorithm algorithm_;
    std::size_t max_length_;
    PendingBuffer pending_buffer_;
};

// Verifications output nothing: 0 whenever the message still fits.
class HmacVerifyExpectedLengthCalculator final : public ExpectedLengthCalculator<session::MacVerifyError> {
public:
    HmacVerifyExpectedLengthCalculator(std::size_t max_length, PendingBuffer pending_buffer)
        : max_length_(max_length), pending_buffer_(std::move(pending_buffer)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::MacVerifyError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    std::size_t max_length_;
    PendingBuffer pending_buffer_;
};

class CmacVerifyExpectedLengthCalculator final : public ExpectedLengthCalculator<session::CmacVerifyError> {
public:
    explicit CmacVerifyExpectedLengthCalculator(PendingBuffer pending_buffer)
        : pending_buffer_(std::move(pending_buffer)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::CmacVerifyError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    std::size_t maximum_input_length_ = kCmacVerifyMaxMessageLength;
    PendingBuffer pending_buffer_;
};

// ---------------------------------------------------------------- set-ups
// No HSM is asked before the input ends.
[[nodiscard]] boost::asio::awaitable<std::expected<HmacSignStreams, session::MacStreamError>> hmac_sign(
    std::shared_ptr<SessionState> session, HsmKey key, HmacAlgorithm algorithm,
    const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<HmacVerifyStreams, session::MacVerifyError>> hmac_verify(
    std::shared_ptr<SessionState> session, HsmKey key, HmacAlgorithm algorithm,
    const DriverIo& io = default_driver_io());

// With the cluster's validate_key_at_init, the key is proved on an HSM first.
[[nodiscard]] boost::asio::awaitable<std::expected<CmacSignStreams, session::KeyValidationError>> cmac_sign(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<CmacVerifyStreams, session::KeyValidationError>> cmac_verify(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io = default_driver_io());

}  // namespace velmora::session
