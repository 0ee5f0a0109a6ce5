#pragma once
// RSA-PSS signing with a key held on the HSMs. The HSM pads and signs a digest: the caller's
// own (without a digest) or the host's digest of the caller's message (with one).
//
// The sign-init key check proves on an HSM that the key may sign and learns its modulus
// size: a sign command without room for the signature, which such a key refuses with the
// result-size code and the size it needs.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/quorum_approval.hpp"
#include "core/value_types.hpp"
#include "provider/crypto_operation_errors.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_streams.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_sign_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_streams.hpp"
#include "session/mechanisms/sign/sign_flow.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {


// ---------------------------------------------------------------- the key check
// The key's modulus size in bytes, as the HSM reports it to the sign-init command (a refusal
// to build it boxed). The key's availability is brought
// up to date first: a persistent key on fewer than two HSMs is refused before anything is
// sent. Only a failed answer counts against the connection that gave it.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, provider::RsaSignError>> rsa_sign_init_request_body(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io = default_driver_io());

// ---------------------------------------------------------------- the sign request
// One sign request for the digest `data`, asking for the modulus size in bytes. The
// signature is fitted to the modulus as PKCS#1 v1.5 signing fits it: a longer one is refused
// and counted against the HSM, a shorter one is padded when an HSM reported the size.
[[nodiscard]] boost::asio::awaitable<std::expected<StreamBytes, session::RsaPssSignError>> rsa_pss_sign_request_body(
    const BreltonSessionInternal& session, HsmKey key, StreamBytes data, RsaPkcsModulus modulus,
    std::uint64_t salt_length, PssHash hash, const DriverIo& io = default_driver_io());

// ---------------------------------------------------------------- lengths
// The digest length of `hash`: 20, 28, 32, 48 or 64.
[[nodiscard]] std::uint64_t pss_digest_length(PssHash hash) noexcept;

// What a PSS stream signs or verifies must be exactly one digest of `hash`; any other length
// logs ERROR "Buffer length {} does not match expected input length {}" at `target`.
[[nodiscard]] std::expected<void, core::DataError> check_buffer_length_matches(std::uint64_t length, PssHash hash,
                                                                               std::string_view target);

// ---------------------------------------------------------------- streams
// Without a digest: the buffered bytes plus the announced ones must fit one digest; the answer
// is the modulus size when final, else 0. The length for what was sent asks an HSM for the
// key's modulus size when final, every time and whatever `validate_key_at_init` says.
class RsaPkcsPssSignNoDigestExpectedLengthCalculator final
    : public ExpectedLengthCalculator<session::RsaPssSignError> {
public:
    RsaPkcsPssSignNoDigestExpectedLengthCalculator(std::uint64_t private_key_modulus_size,
                                                   std::uint64_t maximum_input_length, PendingBuffer pending_buffer,
                                                   std::shared_ptr<SessionState> brelton_session, HsmKey key,
                                                   DriverIo io = default_driver_io());
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::RsaPssSignError>> expected_output_length(
        std::size_t input_length, bool is_final) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::RsaPssSignError>>
    expected_output_length_for_sent_data(bool is_final) override;

private:
    std::uint64_t private_key_modulus_size_;
    std::uint64_t maximum_input_length_;
    PendingBuffer pending_buffer_;
    std::shared_ptr<SessionState> brelton_session_;
    HsmKey key_;
    DriverIo io_;
};

// ---------------------------------------------------------------- the signer
// Signing of a digest the caller sends as it stands, its set-up done (rsa_pss_signer): what
// the stream without a digest signs once its input has ended, and what a caller holding the
// digest whole has signed by the flow's one-shot runner.
class RsaPssSigner {
public:
    using Output = StreamBytes;
    using Error = session::RsaPssSignError;

    RsaPssSigner(std::shared_ptr<SessionState> session, HsmKey key, RsaPkcsModulus modulus, std::uint64_t salt_length,
                 PssHash hash, const DriverIo& io);

    // At most one digest of the hash.
    [[nodiscard]] SignInputLimit input_limit() const;
    // Exactly one digest of the hash, then one sign request (rsa_pss_sign_request_body).
    [[nodiscard]] boost::asio::awaitable<std::expected<Output, Error>> sign(StreamBytes digest);
    [[nodiscard]] const RsaPkcsModulus& modulus() const noexcept { return modulus_; }

private:
    std::shared_ptr<SessionState> session_;
    HsmKey key_;
    RsaPkcsModulus modulus_;
    std::uint64_t salt_length_;
    PssHash hash_;
    DriverIo io_;
};

// The set-up of rsa_pss_sign without an approval: the key check or the assumed modulus.
[[nodiscard]] boost::asio::awaitable<std::expected<RsaPssSigner, provider::RsaSignError>> rsa_pss_signer(
    std::shared_ptr<SessionState> session, HsmKey key, std::uint64_t salt_length, PssHash hash,
    const DriverIo& io = default_driver_io());

// ---------------------------------------------------------------- set-up
// With `with_digest` the caller sends the message and the host hashes it; without, the caller
// sends the digest itself. A quorum approval is made first. With `validate_key_at_init` the
// key is checked on an HSM, which reports its modulus size; otherwise 512 is taken and
// nothing is sent. The salt length is judged by the sign request, not here.
//
// Every signature forgets the session's key-use approval; the operation's own approval is
// consumed after its signature, and deleted when the operation fails after approving.
[[nodiscard]] boost::asio::awaitable<std::expected<RsaPssSignStreams, provider::RsaSignError>> rsa_pss_sign(
    std::shared_ptr<SessionState> session, HsmKey key, std::uint64_t salt_length, PssHash hash, bool with_digest,
    std::optional<core::QuorumApproval> approval, QuorumSteps steps, const DriverIo& io = default_driver_io());

}  // namespace velmora::session
