#pragma once
// RSA PKCS#1 v1.5 signing with a key held on the HSMs, as a stream (or, for an input the
// caller holds whole, by the flow's one-shot runner). The HSM pads and signs; the session only
// gathers the bytes and checks their length against the modulus.
//
// Without a digest the caller sends the bytes to sign (normally a DER DigestInfo), at most
// the modulus size less 11; with one the caller sends the message, the host hashes it and
// the DigestInfo of the digest is signed. Either way one sign request goes out when the
// sender is dropped, and one result carries the signature or the first failure.
//
// A quorum approval given to a sign is made before the key is checked and deleted once it
// has been used; an operation that fails after approving deletes it as well, by whichever
// road it ends. Every signature forgets the session's key-use approval.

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
#include "session/mechanisms/sign/rsa/rsa_pkcs_sign_verify_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_streams.hpp"
#include "session/mechanisms/sign/sign_flow.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

inline constexpr std::string_view kRsaPkcsSignLogTarget =
    "velmora_provider::ark1::session::rsa_pkcs::sign_verify::sign::common";
inline constexpr std::string_view kRsaPkcsSignNoDigestLogTarget =
    "velmora_provider::ark1::session::rsa_pkcs::sign_verify::sign::sign_no_digest";
inline constexpr std::string_view kRsaPkcsSignWithDigestLogTarget =
    "velmora_provider::ark1::session::rsa_pkcs::sign_verify::sign::sign_with_digest";

// ---------------------------------------------------------------- the sign request
// One sign request for `data`, asking for the modulus size in bytes. A signature is exactly the modulus size: a shorter one (the
// HSM dropped leading zeros) is left-padded with zeros; a longer one is
// Provider(InternalError) and counts against the HSM. With an assumed modulus size only the
// longer case is known and refused.
[[nodiscard]] boost::asio::awaitable<std::expected<StreamBytes, session::RsaPkcsSignError>> rsa_pkcs_sign_request_body(
    const BreltonSessionInternal& session, HsmKey key, StreamBytes data, RsaPkcsModulus modulus,
    const DriverIo& io = default_driver_io());

// ---------------------------------------------------------------- the signer
// Signing of the bytes a caller sends as they stand (no digest), its set-up done
// (rsa_pkcs_signer): what the stream without a digest signs once its input has ended, and
// what a caller holding the bytes whole has signed by the flow's one-shot runner.
class RsaPkcsSigner {
public:
    using Output = StreamBytes;
    using Error = session::RsaPkcsSignError;

    RsaPkcsSigner(std::shared_ptr<SessionState> session, HsmKey key, RsaPkcsModulus modulus,
                  std::uint64_t maximum_input_length, const DriverIo& io);

    // At most the modulus size less 11.
    [[nodiscard]] SignInputLimit input_limit() const;
    // One sign request for the bytes (rsa_pkcs_sign_request_body).
    [[nodiscard]] boost::asio::awaitable<std::expected<Output, Error>> sign(StreamBytes data);
    [[nodiscard]] const RsaPkcsModulus& modulus() const noexcept { return modulus_; }

private:
    std::shared_ptr<SessionState> session_;
    HsmKey key_;
    RsaPkcsModulus modulus_;
    std::uint64_t maximum_input_length_;
    DriverIo io_;
};

// The set-up of rsa_pkcs_sign without a digest or an approval: the key check (or the
// assumed modulus) and the modulus rule.
[[nodiscard]] boost::asio::awaitable<std::expected<RsaPkcsSigner, session::RsaPkcsSignSetupError>> rsa_pkcs_signer(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io = default_driver_io());

// ---------------------------------------------------------------- stream steps
// One piece of the bytes to sign: refused, and not kept, when the buffer would grow beyond
// `maximum_input_length`; the check and the append are one step under the write lock.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::RsaPkcsSignError>> rsa_pkcs_sign_no_digest_update(
    PendingBuffer pending, StreamBytes piece, std::uint64_t maximum_input_length);

// ---------------------------------------------------------------- calculators
// Without a digest: the buffered bytes plus the announced ones must fit the maximum; the
// answer is the modulus size when final, else 0. The length for what was sent asks an HSM
// for the key's signature length when final (whatever `validate_key_at_init` says).
class RsaPkcsSignExpectedLengthCalculator final : public ExpectedLengthCalculator<session::RsaPkcsSignError> {
public:
    RsaPkcsSignExpectedLengthCalculator(PendingBuffer pending_buffer, std::shared_ptr<SessionState> brelton_session,
                                        HsmKey key, std::uint64_t private_key_modulus_size,
                                        std::uint64_t maximum_input_length, DriverIo io = default_driver_io());
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::RsaPkcsSignError>> expected_output_length(
        std::size_t input_length, bool is_final) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::RsaPkcsSignError>>
    expected_output_length_for_sent_data(bool is_final) override;

private:
    PendingBuffer pending_buffer_;
    std::shared_ptr<SessionState> brelton_session_;
    HsmKey key_;
    std::uint64_t private_key_modulus_size_;
    std::uint64_t maximum_input_length_;
    DriverIo io_;
};

// With a digest: the modulus size when final, else 0, for any input.
class RsaPkcsSignWithDigestExpectedLengthCalculator final
    : public ExpectedLengthCalculator<session::RsaPkcsSignError> {
public:
    explicit RsaPkcsSignWithDigestExpectedLengthCalculator(std::uint64_t private_key_modulus_size)
        : private_key_modulus_size_(private_key_modulus_size) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::RsaPkcsSignError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    std::uint64_t private_key_modulus_size_;
};

// ---------------------------------------------------------------- set-up
// Without `digest` the caller sends the bytes to sign; with it, the message. With
// `validate_key_at_init` the key is checked on an HSM, which reports its modulus size;
// otherwise 512 is taken and nothing is sent. Without a digest a modulus below 11 bytes is
// refused.
[[nodiscard]] boost::asio::awaitable<std::expected<RsaPkcsSignStreams, session::RsaPkcsSignSetupError>> rsa_pkcs_sign(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<DigestKind> digest,
    std::optional<core::QuorumApproval> approval, QuorumSteps steps, const DriverIo& io = default_driver_io());

}  // namespace velmora::session
