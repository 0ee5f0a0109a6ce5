#pragma once
// ECDSA verification of a signature over a digest (or over a message the session digests
// on the host). It runs on an HSM of the cluster when the cluster allows it and the key
// passes the HSM's verify check; otherwise, or when the HSM refuses to verify by policy,
// it runs locally with OpenSSL against the key's public point.
//
// The caller sends data and signature parts in any order, drops the sender and reads
// one result: verdict 0 when the signature verified, an error otherwise (a bad signature
// is Signature(SignatureInvalid), never a verdict). An empty digest is refused before
// anything is sent.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/value_types.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/ec/ecdsa_checks.hpp"
#include "session/mechanisms/sign/ec/ecdsa_conversions.hpp"
#include "session/mechanisms/sign/ec/ecdsa_local_verify.hpp"
#include "session/mechanisms/sign/ec/ecdsa_streams.hpp"
#include "session/mechanisms/sign/sign_verify_with_digest.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_operation_errors.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

inline constexpr std::string_view kEcdsaVerifyNoDigestLogTarget =
    "velmora_provider::ark1::session::ecdsa::verify::verify_with_no_digest";
inline constexpr std::string_view kEcdsaVerifyWithDigestLogTarget =
    "velmora_provider::ark1::session::ecdsa::verify::verify_with_digest";

// The longest digest a verification without digest accepts (SHA-512).
inline constexpr std::size_t kEcdsaVerifyMaxInputLength = 64;

using EcdsaVerifyOutcome = std::expected<VerifyVerdict, session::EcdsaVerifyError>;

// ---------------------------------------------------------------- builders
// `io` carries the HSM requests; it must outlive the stream (the curve lookup keeps it).
[[nodiscard]] boost::asio::awaitable<std::expected<EcdsaVerifyStreams, session::EcdsaVerifySetupError>>
ecdsa_verify_with_no_digest(std::shared_ptr<SessionState> s, HsmKey key, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<EcdsaVerifyStreams, session::EcdsaVerifySetupError>>
ecdsa_verify_with_digest(std::shared_ptr<SessionState> s, HsmKey key, core::DigestMechanism mechanism,
                         const DriverIo& io = default_driver_io());

// The local-only streams. With `validate_key_at_init` the key's public attributes are
// read now (a key unfit to verify fails here), else in the final step.
[[nodiscard]] boost::asio::awaitable<std::expected<EcdsaVerifyStreams, session::EcdsaVerifySetupError>>
setup_openssl_verify_no_digest(HsmKey key, std::shared_ptr<SessionState> s, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<EcdsaVerifyStreams, session::EcdsaVerifySetupError>>
setup_openssl_verify_with_digest(HsmKey key, std::shared_ptr<SessionState> s, core::DigestMechanism mechanism,
                                 const DriverIo& io = default_driver_io());

// ---------------------------------------------------------------- key checks
// The HSM's proof that the key may verify; nothing is sent without `validate_key_at_init`.
// A policy refusal is Provider(OperationNotImplemented), on which the builders verify
// locally.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::EcdsaVerifySetupError>> ecdsa_verify_init(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io = default_driver_io());

// The public point and curve of an EC public key allowed to verify, read from one HSM.
// Not an EC public key (an Ed25519 key included): KeyTypeInconsistent; no Verify, no
// point, no parameters or an unknown curve: KeyFunctionNotPermitted.
[[nodiscard]] boost::asio::awaitable<std::expected<VerifyAttributes, session::EcdsaVerifySetupError>>
fetch_ecdsa_verify_attributes(const BreltonSessionInternal& session, HsmKey key,
                              const DriverIo& io = default_driver_io());

// How a failed read of all attributes reads as a verify set-up error.
[[nodiscard]] session::EcdsaVerifySetupError verify_setup_error_from_get_attributes_error(
    const session::GetAttributesError& error);

// ---------------------------------------------------------------- stream steps
// Signature parts are appended without limit; data parts only while the data stays
// within `maximum_input_length` (a part that would pass it is refused and not kept).
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::EcdsaVerifyError>> ecdsa_verify_no_digest_update(
    VerifyMessage message, PendingBuffer data, PendingBuffer signature, std::size_t maximum_input_length);
// Data parts go to the session's digest, an empty one included.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::EcdsaVerifyError>> ecdsa_verify_with_digest_update(
    VerifyMessage message, std::shared_ptr<DigestStreams> digest, PendingBuffer signature);

// The HSM verifies; on its policy refusal the same halves are verified locally. The curve
// lookup runs while data still arrives; an Ed25519 key is refused before any request.
[[nodiscard]] boost::asio::awaitable<EcdsaVerifyOutcome> finish_ecdsa_verify_on_hsm(
    StreamBytes digest, StreamBytes signature, SharedCurveLookup curve, HsmKey key, std::shared_ptr<SessionState> s,
    DriverIo io = default_driver_io());
// Local verification with the attributes read at set-up, or read now.
[[nodiscard]] boost::asio::awaitable<EcdsaVerifyOutcome> finish_ecdsa_verify_with_openssl(
    StreamBytes digest, StreamBytes signature, std::optional<VerifyAttributes> attributes, HsmKey key,
    std::shared_ptr<SessionState> s, DriverIo io = default_driver_io());

}  // namespace velmora::session
