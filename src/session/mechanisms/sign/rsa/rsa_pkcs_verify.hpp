#pragma once
// RSA PKCS#1 v1.5 verification with a key held on the HSMs, as a stream. The HSM does not
// judge the signature: it undoes the RSA operation, strips the padding and returns the bytes
// under it, which the session compares with the bytes it expects.
//
// Without a digest the expected bytes are the data the caller sends (normally a DER
// DigestInfo); with one the caller sends the message, the host hashes it and the expected
// bytes are the DigestInfo of the digest. Data and signature parts come in any order; the
// signature, and without a digest the data, may not grow beyond the modulus size. One verify
// request goes out when the sender is dropped; the result is verdict 0 when the bytes match,
// SignatureInvalid when they do not or the HSM finds no valid padding.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_sign_verify_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_streams.hpp"
#include "session/mechanisms/sign/sign_verify_with_digest.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

inline constexpr std::string_view kRsaPkcsVerifyLogTarget =
    "velmora_provider::ark1::session::rsa_pkcs::sign_verify::verify::common";
inline constexpr std::string_view kRsaPkcsVerifyNoDigestLogTarget =
    "velmora_provider::ark1::session::rsa_pkcs::sign_verify::verify::verify_no_digest";
inline constexpr std::string_view kRsaPkcsVerifyWithDigestLogTarget =
    "velmora_provider::ark1::session::rsa_pkcs::sign_verify::verify::verify_with_digest";

// ---------------------------------------------------------------- the verify request
// One verify request (signatures of 129 to 512 bytes); verdict 0 when the HSM's bytes equal `expected`, else SignatureInvalid.
[[nodiscard]] boost::asio::awaitable<std::expected<VerifyVerdict, session::RsaPkcsVerifyError>>
rsa_pkcs_verify_request_body(const BreltonSessionInternal& session, HsmKey key, StreamBytes expected,
                             StreamBytes signature, const DriverIo& io = default_driver_io());

// ---------------------------------------------------------------- stream steps
// Both buffers are locked, data first, for the whole step. A part that would take its
// buffer beyond `maximum_length` is refused and not kept: SignatureDataLenRange for the
// signature, Data(DataLenRange) for the data.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::RsaPkcsVerifyError>> rsa_pkcs_verify_no_digest_update(
    VerifyMessage message, PendingBuffer data, PendingBuffer signature, std::uint64_t maximum_length);
// Data parts go to the session's digest; signature parts as without a digest.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::RsaPkcsVerifyError>>
rsa_pkcs_verify_with_digest_update(VerifyMessage message, std::shared_ptr<DigestStreams> digest,
                                   PendingBuffer signature, std::uint64_t maximum_length);

// ---------------------------------------------------------------- calculators
// Without a digest: the buffered data plus the announced data must fit the maximum; the
// answer is always 0.
class RsaPkcsVerifyExpectedLengthCalculator final : public ExpectedLengthCalculator<session::RsaPkcsVerifyError> {
public:
    RsaPkcsVerifyExpectedLengthCalculator(std::uint64_t maximum_input_length, PendingBuffer pending_buffer)
        : maximum_input_length_(maximum_input_length), pending_buffer_(std::move(pending_buffer)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::RsaPkcsVerifyError>>
    expected_output_length(std::size_t input_length, bool is_final) override;

private:
    std::uint64_t maximum_input_length_;
    PendingBuffer pending_buffer_;
};

// With a digest: 0 for any input.
class RsaPkcsVerifyWithDigestExpectedLengthCalculator final
    : public ExpectedLengthCalculator<session::RsaPkcsVerifyError> {
public:
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::RsaPkcsVerifyError>>
    expected_output_length(std::size_t input_length, bool is_final) override;
};

// ---------------------------------------------------------------- set-up
// With `validate_key_at_init` the key is checked on an HSM, which reports its modulus size;
// otherwise 512 is taken and nothing is sent. A digest kind starts the session's digest now.
[[nodiscard]] boost::asio::awaitable<std::expected<RsaPkcsVerifyStreams, session::RsaPkcsVerifySetupError>>
rsa_pkcs_verify(std::shared_ptr<SessionState> session, HsmKey key, std::optional<DigestKind> digest,
                const DriverIo& io = default_driver_io());

}  // namespace velmora::session
