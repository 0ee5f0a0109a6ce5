/*
 * Signs digests with a key held on the HSMs, behind message streams opened by the shared sign
 * flow. Both builders hand sign_open to open_sign_flow; it has ecdsa_signer check the key and then
 * opens a stream that either gathers the digest as sent or hashes the data on the host, as the
 * optional mechanism decides. When the input ends, both roads meet in EcdsaSigner::sign_digest,
 * which waits for the key's prime length, weighs the digest against the key and sends the sign
 * command. That length comes from a probe of the HSM, finished during set-up or still running
 * while the caller sends, and the length calculators read the same answer as the signer.
 */
#include "session/mechanisms/sign/ec/ecdsa_sign.hpp"

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/digest.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/ec/ecdsa_checks.hpp"
#include "session/mechanisms/sign/ec/ecdsa_conversions.hpp"
#include "session/mechanisms/sign/ec/ecdsa_sign_request.hpp"
#include "session/mechanisms/sign/sign_verify_with_digest.hpp"
#include "session/mechanisms/sign/validate_key_for_sign_verify.hpp"
#include "session/records/session_utils.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using Signature = codec::Ark1EcdsaSignature;

// Named, not anonymous: the flow's templates hold these types.
namespace ecdsa_sign_detail {
// Ties the shared sign flow to ECDSA: the error of the set-up, the error of the stream, the
// signature type, and the texts logged when a quorum token could not be deleted or consumed.
struct EcdsaSignFamily : SignFamilyDefaults<EcdsaSignSetupError, EcdsaSignError, Signature> {
    static constexpr SignApprovalTexts kApproval{
        .log_target = kEcdsaSignLogTarget,
        .delete_failed = "Quorum token approved for a failed ECDSA operation could not be deleted. Error: ",
        .consume_failed = "ECDSA signature discarded: its quorum token could not be consumed. Error: ",
    };
};

// A stream whose host digests the caller's data.
struct HashedSign {
    // Also the owner of the key check whose answer the length calculator shares.
    EcdsaSigner signer;
    // Shared with the update step, which feeds it piece by piece; sign_host_digest finalizes it
    // once the input has ended.
    std::shared_ptr<DigestStreams> digest;
};
}  // namespace ecdsa_sign_detail
using ecdsa_sign_detail::EcdsaSignFamily;
using ecdsa_sign_detail::HashedSign;

namespace {

constexpr SignInputLimit kInputLimit{kEcdsaSignMaxInputLength, check_data_length};

EcdsaSignError sign_data_len_range() {
    return core::to_operation_error<EcdsaSignError>(core::DataError(core::DataErrorKind::DataLenRange));
}

// The probe's command for the key. A plain call: its record and target go straight into
// the command's own frame.
auto sign_init_probe(const SessionState& session, const HsmKey& key, const DriverIo& io) {
    // Value-initialized, so whatever is not set here keeps its default; the handle is the one the
    // key record carries at this moment.
    EcdsaSignInitProbe probe{};
    probe.key_handle = key.handle();
    return run_session_request(session.internal(), RequestTarget(std::in_place_type<OneKey>, key), probe, io);
}

// The probe run beside the set-up: this frame holds the session while it runs.
asio::awaitable<EcSignKeyAnswer> sign_init_prime_length(std::shared_ptr<SessionState> session, HsmKey key,
                                                        DriverIo io) {
    auto prime = co_await sign_init_probe(*session, key, io);
    // The failure becomes a sign error and not a set-up error, because it reaches the caller
    // through sign_digest and no longer through the set-up.
    if (!prime) co_return std::unexpected(session::ec_sign_error_from_operation_error(std::move(prime.error())));
    co_return prime->value;
}

// Which way the curve lookup failed does not matter: the key is not one to sign ECDSA with.
asio::awaitable<bool> sign_curve_fits(std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io) {
    const auto curve = co_await ecdsa_key_curve_id(key, session, io);
    // A failed lookup gives false before the curve is read; Ed25519 gives false as well, and
    // another curve gives true.
    co_return curve && *curve != encoding::CurveId::Ed25519;
}

// Read once while the signer is built, which keeps the answer: sign_digest needs no provider
// connection for it. A provider that cannot be had ends the set-up instead of counting as "not
// allowed".
std::expected<bool, EcdsaSignSetupError> sign_weak_hash_allowed(const SessionState& session) {
    auto provider = get_provider_connection(session.internal());
    if (!provider) return std::unexpected(session::sign_setup_error_from_get_connections_error(provider.error()));
    return (*provider)->flags().enable_ecdsa_with_weak_hash;
}

// The frame holds the stream by value, because sign_hashed runs on the signer inside it and needs
// that signer alive until the HSM has answered. A digest that fails to finalize ends here, before
// the HSM is asked to sign.
asio::awaitable<std::expected<Signature, EcdsaSignError>> sign_host_digest(std::shared_ptr<HashedSign> stream) {
    auto digest = co_await finalize_digest(stream->digest);
    if (!digest) co_return std::unexpected(session::ecdsa_sign_error_from_digest_error(std::move(digest.error())));
    co_return co_await stream->signer.sign_hashed(std::move(*digest));
}

// The streams of a signer: the digest gathered as sent, or the host's digest of the data.
asio::awaitable<std::expected<EcdsaSignStreams, EcdsaSignSetupError>> sign_open(
    SignClosing<EcdsaSignFamily> closing, std::shared_ptr<SessionState> session, HsmKey key,
    std::optional<core::DigestMechanism> mechanism, std::reference_wrapper<const DriverIo> io) {
    // The session is copied, as the digest below still needs it; the key has no further use here
    // and moves into the signer.
    auto signer = co_await ecdsa_signer(session, std::move(key), io);
    if (!signer) co_return std::unexpected(std::move(signer.error()));
    std::shared_ptr<DigestStreams> digest;
    // The digest is started only after the key has passed, so a refused key opens none.
    if (mechanism) {
        auto started = co_await start_digest(session->internal(), *mechanism);
        if (!started) co_return std::unexpected(session::sign_setup_error_from_digest_error(std::move(started.error())));
        digest = std::make_shared<DigestStreams>(std::move(*started));
    }
    // Fetched ahead of the draw so that nothing is awaited between the draw and the opening of the
    // streams, on either road below.
    const auto executor = co_await asio::this_coro::executor;
    // Last before the stream's task is spawned: the turn that spawns it is this one.
    signer->draw_choice(executor);
    if (!digest) {
        // From here on the signer lives in the shared stream. The calculator is therefore built
        // from stream->signer and not from the moved-from local, and it looks at the same prime
        // length and the same pending buffer as the stream.
        auto stream = std::make_shared<GatheredSign<EcdsaSigner>>(std::move(*signer));
        auto calculator = std::make_unique<EcdsaSignWithNoDigestExpectedLengthCalculator>(
            stream->signer.prime_length().shared(), kEcdsaSignMaxInputLength, pending_of(stream));
        co_return closing.streams(gathered_opening<EcdsaSignFamily>(stream, std::move(calculator)), executor);
    }
    // The digest pointer is copied, not moved: the update step below captures it too, and both
    // must work on the same running hash.
    auto stream = std::make_shared<HashedSign>(HashedSign{std::move(*signer), digest});
    // Holds the digest alone; the signer is kept alive by the final step, which captures the whole
    // stream.
    UpdateStep<EcdsaSignError> update = [digest](StreamBytes piece) {
        return update_sign_digest<EcdsaSignError>(digest, std::move(piece), session::ecdsa_sign_error_from_digest_error);
    };
    co_return closing.streams(
        SignOpening<EcdsaSignFamily>{
            std::make_unique<EcdsaSignWithDigestExpectedLengthCalculator>(stream->signer.prime_length().shared()),
            std::move(update), [stream] { return sign_host_digest(stream); }},
        executor);
}

}  // namespace

// Keeps its own copy of the driver settings, so a signer may outlive the reference its maker was
// given. The draw starts out empty.
EcdsaSigner::EcdsaSigner(std::shared_ptr<SessionState> session, HsmKey key, SignKeyCheck<EcSignKeyAnswer> prime_length,
                         std::uint64_t key_handle, bool weak_hash_allowed, const DriverIo& io)
    : session_(std::move(session)),
      key_(std::move(key)),
      prime_length_(std::move(prime_length)),
      key_handle_(key_handle),
      weak_hash_allowed_(weak_hash_allowed),
      io_(io) {}

SignInputLimit EcdsaSigner::input_limit() const { return kInputLimit; }

// Replaces an earlier draw. A signer for which this was not called signs as well: sign_digest then
// passes on an empty choice.
void EcdsaSigner::draw_choice(const asio::any_io_executor& executor) {
    drawn_ = draw_choice_for_key(session_->internal(), key_, executor);
}

// A plain call: the signing's frame is the only one.
asio::awaitable<std::expected<Signature, EcdsaSignError>> EcdsaSigner::sign(StreamBytes digest) {
    platform::log(LogLevel::trace, kEcdsaSignNoDigestLogTarget, "Total data length for ECDSA Sign with no digest {}",
                  digest.size());
    // The flag selects the log line in sign_digest and nothing else; checks and command are the
    // same for both kinds of digest. Since this is no coroutine, the line above is logged at the
    // call, before the result is awaited.
    return sign_digest(std::move(digest), false);
}

asio::awaitable<std::expected<Signature, EcdsaSignError>> EcdsaSigner::sign_hashed(StreamBytes digest) {
    platform::log(LogLevel::trace, kEcdsaSignWithDigestLogTarget, "Total data length for ECDSA Sign with digest {}",
                  digest.size());
    return sign_digest(std::move(digest), true);
}

// The key check ran at set-up or beside the sending; its answer is awaited only where it
// has not ended.
asio::awaitable<std::expected<Signature, EcdsaSignError>> EcdsaSigner::sign_digest(StreamBytes digest,
                                                                                   bool hashed_here) {
    // Comes before the wait for the key check, so an empty digest is answered with DataLenRange
    // even where the probe has failed or is still running.
    if (digest.empty()) co_return std::unexpected(sign_data_len_range());
    // Ends at once when the probe ran at set-up; otherwise the signing waits here for the
    // background run, and that run's failure becomes the result of the signing.
    auto polled = co_await prime_length_.answer();
    const auto prime = key_check_answer<EcdsaSignError>(std::move(*polled));
    if (!prime) co_return std::unexpected(prime.error());
    if (hashed_here) {
        platform::log(LogLevel::trace, kEcdsaSignWithDigestLogTarget, "Prime length for ECDSA Sign with digest {}", *prime);
    } else {
        platform::log(LogLevel::trace, kEcdsaSignNoDigestLogTarget, "Prime length for ECDSA Sign with no digest {}", *prime);
    }
    if (!weak_hash_allowed_) {
        // Both sizes are compared in bits. A 32-byte digest gives 32 * 8 = 256 and a prime length
        // of 48 gives 384. The prime is counted in whole bytes, so a 521-bit curve with its 66
        // bytes counts as 528.
        const auto digest_bits = static_cast<std::uint16_t>(digest.size() * 8);
        const auto key_bits = static_cast<std::uint16_t>(*prime * 8);
        if (auto strong = check_digest_strength(digest_bits, key_bits); !strong) {
            co_return std::unexpected(core::to_operation_error<EcdsaSignError>(std::move(strong.error())));
        }
    }
    // The drawn tie-break is taken; built in place, as each move copies its inline lists.
    RequestTarget target(std::in_place_type<OneKey>, key_, std::move(drawn_));
    // Moving from an optional leaves it engaged with a moved-from value. Without the reset, a
    // second signing would pass that value on as if it were a fresh draw.
    drawn_.reset();
    // The prime length travels with the command because it serves twice: in building the request
    // and in checking the answer against it.
    EcdsaSignCommand command{key_handle_, std::move(digest), *prime};
    auto signed_ = co_await run_session_request(session_->internal(), std::move(target), std::move(command), io_);
    // The error is already a sign error, as EcdsaSignCommand::error has converted it.
    if (!signed_) co_return std::unexpected(std::move(signed_.error()));
    co_return std::move(signed_->value);
}

// Goes from the curve to the key's availability, then to the HSM's own check and the provider's
// flag; the first failure ends the set-up. The one check that may still be open when the signer is
// returned is the probe running in the background.
asio::awaitable<std::expected<EcdsaSigner, EcdsaSignSetupError>> ecdsa_signer(std::shared_ptr<SessionState> session,
                                                                              HsmKey key, const DriverIo& io) {
    // The key arrives as an HSM key: no other kind of key object can reach this point.
    platform::log(LogLevel::trace, kEcdsaSignLogTarget, "Successfully retrieved HSM key for ECDSA Sign");
    if (server_feature_available(session->internal(), cluster::Feature::EcdsaCheckCurveId)) {
        if (!co_await sign_curve_fits(session, key, io)) {
            co_return std::unexpected(core::to_operation_error<EcdsaSignSetupError>(
                core::KeyUsageError(core::KeyUsageErrorKind::KeyTypeInconsistent)));
        }
    }
    // The availability is brought up to date first and then judged by sign_key_handle, which gives
    // either the key's handle or the set-up error. That handle is the one the sign command will
    // carry.
    const auto availability = co_await update_key_availability(session->internal(), key);
    auto available =
        sign_key_handle<EcdsaSignSetupError>(availability, session::sign_setup_error_from_get_connections_error);
    if (!available) co_return std::unexpected(std::move(available.error()));
    const std::uint64_t key_handle = *available;
    platform::log(LogLevel::trace, kEcdsaSignLogTarget, "HSM key handle is {} for ECDSA Sign", key_handle);

    const auto at_init = sign_checks_key_at_init<EcdsaSignSetupError>(session->internal(),
                                                                      session::sign_setup_error_from_get_connections_error);
    if (!at_init) co_return std::unexpected(at_init.error());
    std::optional<SignKeyCheck<EcSignKeyAnswer>> prime;
    if (*at_init) {
        // Nobody else waits for the probe: its answer is held as it stands.
        auto probed = co_await sign_init_probe(*session, key, io);
        if (!probed) {
            // Converted in two steps: the probe's operation error becomes a sign error, as on the
            // background road, and that one becomes the set-up error, because here the set-up
            // itself has failed.
            co_return std::unexpected(session::sign_setup_error_from_sign_error(
                session::ec_sign_error_from_operation_error(std::move(probed.error()))));
        }
        platform::log(LogLevel::trace, kEcdsaSignLogTarget,
                      "Successfully retrieved the prime length {} for ECDSA sign operation during sign init",
                      probed->value);
        // Wraps an answer that is already known, so later readers of the check need not tell the
        // two roads apart.
        prime.emplace(EcSignKeyAnswer(probed->value));
    } else {
        const auto executor = co_await asio::this_coro::executor;
        // Gets copies of session and key, since both originals move into the signer at the end.
        // The coroutine does not run until something drives it.
        EcSignKeyCheck check(sign_init_prime_length(session, key, io));
        // The detached task drives the probe while the set-up goes on and the caller sends, and
        // the signer takes the same check to read its answer. A refusal by the HSM thus shows when
        // signing, not as a failed set-up.
        async::spawn_with_log_context(executor, sign_flow_detail::drive_key_check(check)).detach();
        prime.emplace(std::move(check));
    }
    const auto weak_hash_allowed = sign_weak_hash_allowed(*session);
    if (!weak_hash_allowed) co_return std::unexpected(weak_hash_allowed.error());
    // Session and key are given away only here, after their last use above.
    co_return EcdsaSigner(std::move(session), std::move(key), std::move(*prime), key_handle, *weak_hash_allowed, io);
}

// Borrows only the check from kInputLimit; the maximum is the caller's own and need not be the
// default of 64 bytes.
asio::awaitable<std::expected<void, EcdsaSignError>> ecdsa_sign_no_digest_update(PendingBuffer pending,
                                                                                  StreamBytes piece,
                                                                                  std::size_t maximum_input_length) {
    // A plain call: the append's own frame holds the piece.
    return append_sign_input<EcdsaSignError>(std::move(pending), std::move(piece),
                                             SignInputLimit{maximum_input_length, kInputLimit.check});
}

asio::awaitable<std::expected<EcdsaSignStreams, EcdsaSignSetupError>> ecdsa_sign_with_no_digest(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<core::QuorumApproval> approval,
    QuorumSteps steps, const DriverIo& io) {
    // Copied in a statement of its own: the call below also moves from session, and the order in
    // which arguments are evaluated is not fixed, so a copy made inside the call could find the
    // pointer already empty.
    auto held = session;
    // The empty mechanism makes sign_open take the gathering road. The driver settings go by
    // reference, so they must live until the set-up is done; the signer then holds a copy.
    return open_sign_flow<EcdsaSignFamily>(std::move(held), SignApproval(std::move(approval), std::move(steps)),
                                           &sign_open, std::move(session), std::move(key),
                                           std::optional<core::DigestMechanism>(), std::cref(io));
}

asio::awaitable<std::expected<EcdsaSignStreams, EcdsaSignSetupError>> ecdsa_sign_with_digest(
    std::shared_ptr<SessionState> session, HsmKey key, core::DigestMechanism mechanism,
    std::optional<core::QuorumApproval> approval, QuorumSteps steps, const DriverIo& io) {
    auto held = session;
    // The engaged mechanism makes sign_open start a host digest; otherwise this is the same flow,
    // with the same checks of the key.
    return open_sign_flow<EcdsaSignFamily>(std::move(held), SignApproval(std::move(approval), std::move(steps)),
                                           &sign_open, std::move(session), std::move(key),
                                           std::optional<core::DigestMechanism>(mechanism), std::cref(io));
}

}  // namespace velmora::session
