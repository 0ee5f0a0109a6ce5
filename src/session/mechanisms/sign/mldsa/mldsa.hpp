#pragma once
// ML-DSA (FIPS 204) with a key held on the HSMs, through the external pure interface (the
// message itself) or the external mu interface (the caller's 64-byte message
// representative). The data is held in memory and signed or verified by one HSM in a single
// command when the caller ends the input; no data at all is refused. Allowed only on
// clusters that offer the AllowMldsa feature.
//
// Signing learns the key's signature length from the HSM's sign probe (at set-up with the
// cluster's validate_key_at_init, or for the external pure interface, whose message limit
// depends on it; otherwise beside the caller's sending). A signature and message together
// may take 15945 bytes: 13525, 12636 or 11318 bytes of message for ML-DSA-44, -65 and -87.
// A signature the HSM rejects is Signature(SignatureInvalid); a valid one the verdict 0.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/once_result.hpp"
#include "codec/mldsa_commands.hpp"
#include "core/quorum_approval.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/sign/mldsa/mldsa_conversions.hpp"
#include "session/mechanisms/sign/mldsa/mldsa_errors.hpp"
#include "session/mechanisms/sign/mldsa/mldsa_stream_types.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/mechanism_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kMldsaSignCommonLogTarget = "velmora_provider::ark1::session::mldsa::sign::common";
inline constexpr std::string_view kMldsaSignLogTarget = "velmora_provider::ark1::session::mldsa::sign::sign_with_mldsa";
inline constexpr std::string_view kMldsaVerifyCommonLogTarget = "velmora_provider::ark1::session::mldsa::verify::common";
inline constexpr std::string_view kMldsaVerifyWithLogTarget =
    "velmora_provider::ark1::session::mldsa::verify::verify_with_mldsa";

// The longest message of the smallest signature (ML-DSA-44): no ML-DSA data is longer.
inline constexpr std::size_t kMldsaLongestData = 13525;
// The longest signature (ML-DSA-87).
inline constexpr std::size_t kMldsaLongestSignature = 4627;

// The message an external pure signature of this length may cover; nothing for a length
// that is none of ML-DSA-44's (2420), -65's (3309) or -87's (4627).
[[nodiscard]] std::optional<std::size_t> mldsa_max_message_length(std::size_t signature_length) noexcept;

[[nodiscard]] std::string_view name_of(codec::MldsaInterface interface) noexcept;

// The key's signature length, asked of an HSM once and shared.
using MldsaSignLengthCheck =
    async::SharableMaybeDoneFuture<std::expected<std::uint32_t, session::MldsaSignValidationError>>;

// The signature length on the final call, 0 before; both wait for the sign probe.
class MlDsaSignExpectedLengthCalculator final : public ExpectedLengthCalculator<session::MldsaSignError> {
public:
    explicit MlDsaSignExpectedLengthCalculator(MldsaSignLengthCheck check) : check_(std::move(check)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::MldsaSignError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    MldsaSignLengthCheck check_;
};

// A sign given a quorum approval makes it first and deletes its token once the signature
// is made. `interface`: ExternalPure or MsgExternalMu.
[[nodiscard]] boost::asio::awaitable<std::expected<MldsaSignStreams, session::MldsaSetupError>> mldsa_sign(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<core::QuorumApproval> approval,
    QuorumSteps steps, codec::MldsaInterface interface, const DriverIo& io = default_driver_io());

[[nodiscard]] boost::asio::awaitable<std::expected<MldsaVerifyStreams, session::MldsaSetupError>> mldsa_verify(
    std::shared_ptr<SessionState> session, HsmKey key, codec::MldsaInterface interface,
    const DriverIo& io = default_driver_io());

}  // namespace velmora::session
