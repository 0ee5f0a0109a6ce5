#pragma once
// RSA-PSS verification with a key held on the HSMs, as a stream. The HSM judges the signature
// over a digest: the caller's own (without a digest) or the host's digest of the caller's
// message (with one). Data and signature pieces come in any order.
//
// The set-up starts the key check at once, as a task of its own, whatever becomes of the
// set-up: it proves the key may verify and learns its modulus size. With `validate_key_at_init`
// the set-up waits for it; otherwise 512 is taken as the signature limit, and the check's
// outcome is met only at the end, beside the verify request. A failed check decides the result
// over the request's; then a signature that is not exactly the modulus size.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/mutex.hpp"
#include "provider/crypto_operation_errors.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_streams.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_verify_key_check.hpp"
#include "session/records/client_digest.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

inline constexpr std::string_view kRsaPssVerifyNoDigestLogTarget =
    "velmora_provider::ark1::session::rsa_pkcs_pss::verify::verify_with_no_digest";
inline constexpr std::string_view kRsaPssVerifyWithDigestLogTarget =
    "velmora_provider::ark1::session::rsa_pkcs_pss::verify::verify_with_digest";

// ---------------------------------------------------------------- the verify request
// One verify request: verdict 0 when the HSM accepts the signature; a signature it refuses is
// Signature(SignatureInvalid). Only a refusal by the HSM is reported to the connection's metrics.
[[nodiscard]] boost::asio::awaitable<std::expected<VerifyVerdict, session::RsaPssVerifyError>>
rsa_pss_verify_request_body(const BreltonSessionInternal& session, HsmKey key, StreamBytes digest,
                            StreamBytes signature, std::uint64_t salt_length, PssHash hash,
                            DriverIo io = default_driver_io());

// ---------------------------------------------------------------- stream steps
// The host's running digest, and the lock the update and final steps take it under.
struct RsaPssVerifyDigestSlotState {
    explicit RsaPssVerifyDigestSlotState(ClientDigestContext fresh) : context(std::move(fresh)) {}
    async::Mutex lock;
    ClientDigestContext context;
};
using RsaPssVerifyDigestSlot = std::shared_ptr<RsaPssVerifyDigestSlotState>;

// Both buffers are locked, data first, for the whole step. A piece that would take its buffer
// past its limit is refused and not kept: Signature(SignatureDataLenRange) for the signature,
// Data(DataLenRange) for the digest.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::RsaPssVerifyError>> rsa_pss_verify_update_no_digest(
    PendingBuffer data, PendingBuffer signature, VerifyMessage message, std::uint64_t maximum_data_length,
    std::uint64_t maximum_signature_length);
// Data pieces go into the digest, of any length; signature pieces as without a digest.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::RsaPssVerifyError>>
rsa_pss_verify_update_with_digest(RsaPssVerifyDigestSlot digest, PendingBuffer signature, VerifyMessage message,
                                  std::uint64_t maximum_signature_length);

// The key check's outcome and the verify request's, once both have ended; they run together.
// A check whose run was abandoned reads as UnexpectedFailure.
[[nodiscard]] boost::asio::awaitable<
    std::pair<RsaPssVerifyInitOutcome, std::expected<VerifyVerdict, session::RsaPssVerifyError>>>
rsa_pss_verify_join(RsaPssVerifyInitShared check,
                    boost::asio::awaitable<std::expected<VerifyVerdict, session::RsaPssVerifyError>> request);

// ---------------------------------------------------------------- calculators
// Without a digest: the buffered digest plus the announced bytes must fit one digest; the
// answer is always 0, a verification has no output.
class RsaPkcsPssVerifyExpectedLengthCalculator final : public ExpectedLengthCalculator<session::RsaPssVerifyError> {
public:
    RsaPkcsPssVerifyExpectedLengthCalculator(std::uint64_t private_key_modulus_size, std::uint64_t maximum_input_length,
                                             PendingBuffer pending_message)
        : private_key_modulus_size_(private_key_modulus_size),
          maximum_input_length_(maximum_input_length),
          pending_message_(std::move(pending_message)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::RsaPssVerifyError>>
    expected_output_length(std::size_t input_length, bool is_final) override;

private:
    std::uint64_t private_key_modulus_size_;
    std::uint64_t maximum_input_length_;
    PendingBuffer pending_message_;
};

// With a digest: 0 for any input.
class RsaPkcsPssVerifyWithDigestExpectedLengthCalculator final
    : public ExpectedLengthCalculator<session::RsaPssVerifyError> {
public:
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::RsaPssVerifyError>>
    expected_output_length(std::size_t input_length, bool is_final) override;
};

// ---------------------------------------------------------------- set-up
// The salt length is judged by the verify request, not here.
[[nodiscard]] boost::asio::awaitable<std::expected<RsaPssVerifyStreams, provider::RsaSignError>> rsa_pss_verify(
    std::shared_ptr<SessionState> session, HsmKey key, std::uint64_t salt_length, PssHash hash, bool with_digest,
    DriverIo io = default_driver_io());

}  // namespace velmora::session
