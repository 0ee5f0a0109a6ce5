#pragma once
// Ed25519 (RFC 8032) with a key held on the HSMs, pure and prehashed (Ed25519ph). The pure
// message, at most 16000 bytes, is held in memory and signed or verified by one HSM in a
// single command when the caller ends the input; Ed25519ph sends the 64-byte SHA-512 of the
// message instead, given by the caller or computed by the session's digest as the message
// arrives. Pure needs the cluster's Ed25519 feature, Ed25519ph its Ed25519ph feature.
//
// Signing proves the key at set-up, learning its prime length (with the cluster's
// validate_key_at_init; otherwise the proof runs beside the caller's sending and the end
// of the stream waits for it). A signature that does not verify is
// Signature(SignatureInvalid); a valid one the verdict 0.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/quorum_approval.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/ec/eddsa_stream_types.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

inline constexpr std::string_view kEddsaSignCommonLogTarget = "velmora_provider::ark1::session::eddsa::sign::common";
inline constexpr std::string_view kEddsaSignPureLogTarget = "velmora_provider::ark1::session::eddsa::sign::sign_pure";
inline constexpr std::string_view kEddsaVerifyCommonLogTarget = "velmora_provider::ark1::session::eddsa::verify::common";
inline constexpr std::string_view kEddsaVerifyPureLogTarget =
    "velmora_provider::ark1::session::eddsa::verify::verify_pure";

inline constexpr std::size_t kPureEddsaMaxMessageLength = 16000;
inline constexpr std::size_t kEd25519SignatureLength = 64;
inline constexpr std::uint16_t kEd25519PrimeLength = 32;

// The verification outputs nothing: 0 whenever the message still fits.
class PureEddsaVerifyExpectedLengthCalculator final : public ExpectedLengthCalculator<session::EcdsaVerifyError> {
public:
    explicit PureEddsaVerifyExpectedLengthCalculator(PendingBuffer pending_data) : pending_data_(std::move(pending_data)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::EcdsaVerifyError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    PendingBuffer pending_data_;
};

// The prehashed verifications output nothing and count nothing: always 0.
class EddsaPrehashVerifyExpectedLengthCalculator final : public ExpectedLengthCalculator<session::EcdsaVerifyError> {
public:
    EddsaPrehashVerifyExpectedLengthCalculator(std::string_view name, std::string_view log_target)
        : name_(name), log_target_(log_target) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::EcdsaVerifyError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    std::string_view name_;
    std::string_view log_target_;
};

// A sign given a quorum approval makes it first and deletes it once used or failed.
[[nodiscard]] boost::asio::awaitable<std::expected<EddsaSignStreams, session::EcdsaSignSetupError>> eddsa_sign_pure(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<core::QuorumApproval> approval,
    QuorumSteps steps, const DriverIo& io = default_driver_io());
// Ed25519ph of the caller's 64-byte SHA-512 hash of the message.
[[nodiscard]] boost::asio::awaitable<std::expected<EddsaSignStreams, session::EcdsaSignSetupError>>
eddsa_sign_with_no_digest(std::shared_ptr<SessionState> session, HsmKey key,
                          std::optional<core::QuorumApproval> approval, QuorumSteps steps,
                          const DriverIo& io = default_driver_io());
// Ed25519ph of the message, hashed with the session's SHA-512 (the only mechanism allowed).
[[nodiscard]] boost::asio::awaitable<std::expected<EddsaSignStreams, session::EcdsaSignSetupError>>
eddsa_sign_with_digest(std::shared_ptr<SessionState> session, HsmKey key, core::DigestMechanism mechanism,
                       std::optional<core::QuorumApproval> approval, QuorumSteps steps,
                       const DriverIo& io = default_driver_io());

[[nodiscard]] boost::asio::awaitable<std::expected<EddsaVerifyStreams, session::EcdsaVerifySetupError>>
eddsa_verify_pure(std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<EddsaVerifyStreams, session::EcdsaVerifySetupError>>
eddsa_verify_with_no_digest(std::shared_ptr<SessionState> session, HsmKey key,
                            const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<EddsaVerifyStreams, session::EcdsaVerifySetupError>>
eddsa_verify_with_digest(std::shared_ptr<SessionState> session, HsmKey key, core::DigestMechanism mechanism,
                         const DriverIo& io = default_driver_io());

}  // namespace velmora::session
