#pragma once
// ECDSA signing with a key held on the HSMs, as a stream: the set-up checks the key and
// starts the prime-length check, then the caller sends a digest (or the data to hash on
// the host) and drops the sender; one result carries the signature or the first failure.
//
// A quorum approval given to an operation is made before the key is checked and deleted
// once it has been used; an operation that fails after approving deletes it as well, by
// whichever road it ends (set-up, a refused piece, the final step, the caller gone).
// Without an approval, a failure leaves the session's key-use approval in place.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/ecdsa_commands.hpp"
#include "core/quorum_approval.hpp"
#include "core/value_types.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/ec/ec_lengths.hpp"
#include "session/mechanisms/sign/ec/ecdsa_streams.hpp"
#include "session/mechanisms/sign/sign_flow.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

inline constexpr std::string_view kEcdsaSignNoDigestLogTarget =
    "velmora_provider::ark1::session::ecdsa::sign::sign_with_no_digest";
inline constexpr std::string_view kEcdsaSignWithDigestLogTarget =
    "velmora_provider::ark1::session::ecdsa::sign::sign_with_digest";

// The largest digest a caller may send to be signed as it stands.
inline constexpr std::size_t kEcdsaSignMaxInputLength = 64;

// The HSM's answer to the key check: the curve's prime length.
using EcSignKeyAnswer = std::expected<std::uint16_t, session::EcdsaSignError>;

// ECDSA signing of a digest the caller sends as it stands, its set-up done (ecdsa_signer):
// what the stream without a digest mechanism signs once its input has ended, and what a
// caller holding the digest whole has signed by the flow's one-shot runner.
class EcdsaSigner {
public:
    using Output = codec::Ark1EcdsaSignature;
    using Error = session::EcdsaSignError;

    EcdsaSigner(std::shared_ptr<SessionState> session, HsmKey key, SignKeyCheck<EcSignKeyAnswer> prime_length,
                std::uint64_t key_handle, bool weak_hash_allowed, const DriverIo& io);

    // At most kEcdsaSignMaxInputLength bytes.
    [[nodiscard]] SignInputLimit input_limit() const;
    // Nothing to sign is never sent, whatever the digest rules allow; unless weak digests are
    // allowed, a digest weaker than the key is refused.
    [[nodiscard]] boost::asio::awaitable<std::expected<Output, Error>> sign(StreamBytes digest);
    // The same for the host's digest of the caller's data (its own lines).
    [[nodiscard]] boost::asio::awaitable<std::expected<Output, Error>> sign_hashed(StreamBytes digest);

    [[nodiscard]] const SignKeyCheck<EcSignKeyAnswer>& prime_length() const noexcept { return prime_length_; }
    // The sign command's tie-break, drawn as a stream opens so that the stream's task starts
    // on the worker it will most likely send from.
    void draw_choice(const boost::asio::any_io_executor& executor);

private:
    [[nodiscard]] boost::asio::awaitable<std::expected<Output, Error>> sign_digest(StreamBytes digest, bool hashed_here);

    std::shared_ptr<SessionState> session_;
    HsmKey key_;
    SignKeyCheck<EcSignKeyAnswer> prime_length_;
    std::uint64_t key_handle_;
    bool weak_hash_allowed_;
    DriverIo io_;
    std::optional<cluster::DrawnShuffle> drawn_;
};

// The key passes when the HSMs that check curves find a curve other than Ed25519 (any
// failure of that lookup is KeyTypeInconsistent), when enough HSMs hold it, and, with
// the option to check keys at set-up, when an HSM agrees to sign with it. Without that
// option the HSM's check runs in the background and its answer waits in the future.
// Without an approval: the streams' set-up and a signature's over a digest held whole.
[[nodiscard]] boost::asio::awaitable<std::expected<EcdsaSigner, session::EcdsaSignSetupError>> ecdsa_signer(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io = default_driver_io());

// One piece of a digest sent as it stands: refused, and not kept, when the digest would
// grow beyond `maximum_input_length`; the check and the append are one step under the lock.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::EcdsaSignError>> ecdsa_sign_no_digest_update(
    PendingBuffer pending, StreamBytes piece, std::size_t maximum_input_length = kEcdsaSignMaxInputLength);

// The caller sends the digest (at most 64 bytes, in any number of pieces). An empty digest
// is refused before the HSM is asked; unless weak digests are allowed, so is one weaker
// than the key.
[[nodiscard]] boost::asio::awaitable<std::expected<EcdsaSignStreams, session::EcdsaSignSetupError>>
ecdsa_sign_with_no_digest(std::shared_ptr<SessionState> session, HsmKey key,
                          std::optional<core::QuorumApproval> approval, QuorumSteps steps,
                          const DriverIo& io = default_driver_io());

// The caller sends the data; the host hashes it with `mechanism` and the HSM signs the digest.
[[nodiscard]] boost::asio::awaitable<std::expected<EcdsaSignStreams, session::EcdsaSignSetupError>>
ecdsa_sign_with_digest(std::shared_ptr<SessionState> session, HsmKey key, core::DigestMechanism mechanism,
                       std::optional<core::QuorumApproval> approval, QuorumSteps steps,
                       const DriverIo& io = default_driver_io());

}  // namespace velmora::session
