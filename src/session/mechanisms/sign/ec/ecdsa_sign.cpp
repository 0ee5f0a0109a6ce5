#include "session/mechanisms/sign/ec/ecdsa_sign.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/digest.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/ec/ecdsa_checks.hpp"
#include "session/mechanisms/sign/ec/ecdsa_conversions.hpp"
#include "session/mechanisms/sign/ec/ecdsa_sign_request.hpp"
#include "session/mechanisms/sign/sign_flow.hpp"
#include "session/mechanisms/sign/sign_verify_with_digest.hpp"
#include "session/mechanisms/sign/validate_key_for_sign_verify.hpp"
#include "session/records/session_utils.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using Signature = codec::Ark1EcdsaSignature;

// What a builder was given, held across its set-up (a coroutine frame may not hold a
// file-local type).
namespace ecdsa_sign_detail {
struct SignSetup {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    const DriverIo& io;
};

struct EcdsaSignFamily : SignFamilyDefaults<EcdsaSignSetupError, EcdsaSignError, Signature> {
    static constexpr SignApprovalTexts kApproval{
        .log_target = kEcdsaSignLogTarget,
        .delete_failed = "Quorum token approved for a failed ECDSA operation could not be deleted. Error: ",
        .consume_failed = "ECDSA signature discarded: its quorum token could not be consumed. Error: ",
    };
};

// What the update and final steps of one sign stream share.
struct SignStream {
    HsmKey key;
    std::shared_ptr<SessionState> session;
    EcSignKeyCheck prime_length;
    std::uint64_t key_handle = 0;
    bool weak_hash_allowed = false;
    HeldDriverIo io;
    // The digest as sent, without a digest mechanism: in the stream's own block, shared
    // with the update step and the calculator through pointers into it.
    std::optional<PendingBufferState> pending;
    std::shared_ptr<DigestStreams> digest;  // the host's digest, with one
    // The sign command's tie-break, drawn as the stream opens so that the stream's task
    // starts on the worker it will most likely send from.
    std::optional<cluster::DrawnShuffle> drawn{};
};

// What signing a digest reads, held by the stream or by the one-digest signature.
struct DigestSigner {
    const HsmKey& key;
    const SessionState& session;
    // The key check still to be asked, or its answer where the set-up had it already.
    std::variant<const EcSignKeyCheck*, const EcSignKeyAnswer*> prime_length;
    std::uint64_t key_handle = 0;
    bool weak_hash_allowed = false;
    const DriverIo& io;
};
}  // namespace ecdsa_sign_detail
using ecdsa_sign_detail::DigestSigner;
using ecdsa_sign_detail::EcdsaSignFamily;
using ecdsa_sign_detail::SignSetup;
using ecdsa_sign_detail::SignStream;

namespace {

template <class Err>
Err sign_data_len_range() {
    return core::to_operation_error<Err>(core::DataError(core::DataErrorKind::DataLenRange));
}

// The probe's command for the key. A plain call: its record and target go straight into
// the command's own frame, not into the frame that awaits it.
auto sign_init_probe(const SessionState& session, const HsmKey& key, const DriverIo& io) {
    EcdsaSignInitProbe probe{};
    probe.key_handle = key.handle();
    return run_command(session.internal(), RequestTarget(std::in_place_type<OneKey>, key), probe, io);
}

// The probe awaited in this frame, which holds the session while the check runs beside
// the set-up.
asio::awaitable<std::expected<std::uint16_t, EcdsaSignError>> sign_init_prime_length(
    std::shared_ptr<SessionState> session, HsmKey key, HeldDriverIo io) {
    auto prime = co_await sign_init_probe(*session, key, io.get());
    if (!prime) co_return std::unexpected(session::ec_sign_error_from_operation_error(std::move(prime.error())));
    co_return prime->value;
}

// The curve check of the HSMs that ask for it (the caller asks whether they do).
asio::awaitable<std::expected<void, EcdsaSignSetupError>> sign_check_curve(std::shared_ptr<SessionState> session,
                                                                           HsmKey key, const DriverIo& io) {
    // Which way the lookup failed does not matter: the key is not one to sign ECDSA with.
    const auto curve = co_await ecdsa_key_curve_id(key, session, io);
    if (!curve || *curve == encoding::CurveId::Ed25519) {
        co_return std::unexpected(core::to_operation_error<EcdsaSignSetupError>(
            core::KeyUsageError(core::KeyUsageErrorKind::KeyTypeInconsistent)));
    }
    co_return std::expected<void, EcdsaSignSetupError>{};
}

// ---------------------------------------------------------------- the stream's steps
// The host's digest of what the caller sent, into the final step's `digest`.
asio::awaitable<void> sign_host_digest(SignStream& stream, std::expected<StreamBytes, EcdsaSignError>& digest) {
    auto finished = co_await finalize_digest(stream.digest);
    if (!finished) {
        digest = std::unexpected(session::ecdsa_sign_error_from_digest_error(std::move(finished.error())));
        co_return;
    }
    platform::log(LogLevel::trace, kEcdsaSignWithDigestLogTarget, "Total data length for ECDSA Sign with digest {}",
                  finished->size());
    digest = std::move(*finished);
}

using PolledPrime = std::optional<std::optional<std::expected<std::uint16_t, EcdsaSignError>>>;

// The key check's wait, in a frame of its own (as the host's digest): awaited in the final
// step itself it takes the step's frame, which every signature takes, past what is recycled
// (a malloc each time).
asio::awaitable<void> sign_wait_prime(const EcSignKeyCheck& check, PolledPrime& polled) {
    polled.emplace(co_await check.poll());
}

// The key check's answer where it is known without waiting: held as an answer, or a check
// that has ended.
PolledPrime prime_at_hand(const std::variant<const EcSignKeyCheck*, const EcSignKeyAnswer*>& prime_length) {
    if (const auto* const* answer = std::get_if<const EcSignKeyAnswer*>(&prime_length)) {
        return PolledPrime(std::in_place, **answer);
    }
    return std::get<const EcSignKeyCheck*>(prime_length)->try_poll();
}

// The digest signed: nothing to sign is never sent, whatever the digest rules allow; then
// the key check's answer (taken without waiting where it ended already: it ran at set-up or
// beside the sending), the digest against the key's prime and the command. `hashed_here`:
// the host made the digest. `drawn`, when given, is the command's tie-break, taken.
asio::awaitable<std::expected<Signature, EcdsaSignError>> sign_digest(DigestSigner signer, StreamBytes digest,
                                                                      bool hashed_here,
                                                                      std::optional<cluster::DrawnShuffle>* drawn) {
    if (digest.empty()) co_return std::unexpected(sign_data_len_range<EcdsaSignError>());
    PolledPrime polled = prime_at_hand(signer.prime_length);
    if (!polled) co_await sign_wait_prime(*std::get<const EcSignKeyCheck*>(signer.prime_length), polled);
    const auto prime = key_check_answer<EcdsaSignError>(std::move(*polled));
    if (!prime) co_return std::unexpected(prime.error());
    if (hashed_here) {
        platform::log(LogLevel::trace, kEcdsaSignWithDigestLogTarget, "Prime length for ECDSA Sign with digest {}", *prime);
    } else {
        platform::log(LogLevel::trace, kEcdsaSignNoDigestLogTarget, "Prime length for ECDSA Sign with no digest {}", *prime);
    }
    if (!signer.weak_hash_allowed) {
        const auto digest_bits = static_cast<std::uint16_t>(digest.size() * 8);
        const auto key_bits = static_cast<std::uint16_t>(*prime * 8);
        if (auto strong = check_digest_strength(digest_bits, key_bits); !strong) {
            co_return std::unexpected(core::to_operation_error<EcdsaSignError>(std::move(strong.error())));
        }
    }
    // The command directly (as ecdsa_sign_request_body sends it): one frame fewer.
    // Built in place: each move of the drawn shuffle copies its inline lists.
    std::optional<RequestTarget> request_target;
    if (drawn != nullptr) {
        request_target.emplace(std::in_place_type<OneKey>, signer.key, std::move(*drawn));
        drawn->reset();
    } else {
        request_target.emplace(std::in_place_type<OneKey>, signer.key);
    }
    EcdsaSignCommand command{signer.key_handle, std::move(digest), *prime};
    auto signed_ = co_await run_command(signer.session.internal(), std::move(*request_target), std::move(command),
                                        signer.io);
    if (!signed_) co_return std::unexpected(std::move(signed_.error()));
    co_return std::move(signed_->value);
}

// The stream's final step: its input taken (the buffer's lock is usually free: the
// caller's length query is over), or the host's digest of it, then signed.
asio::awaitable<std::expected<Signature, EcdsaSignError>> sign_final_steps(std::shared_ptr<SignStream> shared) {
    SignStream& stream = *shared;
    const bool hashed_here = stream.digest != nullptr;
    std::expected<StreamBytes, EcdsaSignError> digest;
    if (hashed_here) {
        co_await sign_host_digest(stream, digest);
        if (!digest) co_return std::unexpected(std::move(digest.error()));
    } else {
        digest = take_sign_input(*stream.pending, co_await stream.pending->lock.write());
        platform::log(LogLevel::trace, kEcdsaSignNoDigestLogTarget, "Total data length for ECDSA Sign with no digest {}",
                      digest->size());
    }
    const DigestSigner signer{stream.key,      *stream.session,          &stream.prime_length,
                              stream.key_handle, stream.weak_hash_allowed, stream.io.get()};
    co_return co_await sign_digest(signer, std::move(*digest), hashed_here, &stream.drawn);
}

// ---------------------------------------------------------------- set-up

std::expected<bool, EcdsaSignSetupError> sign_weak_hash_allowed(const SessionState& session) {
    auto provider = get_provider_connection(session.internal());
    if (!provider) return std::unexpected(session::sign_setup_error_from_get_connections_error(provider.error()));
    return (*provider)->flags().enable_ecdsa_with_weak_hash;
}

using SignOpened = std::expected<EcdsaSignStreams, EcdsaSignSetupError>;
using SignClose = SignClosing<EcdsaSignFamily>;

// The set-up's steps once the key is checked, none of which waits: the streams, by the
// flow's closing. Without a digest mechanism `digest` is null.
SignOpened sign_open_checked(const SignSetup& setup, PrimeLengthCheck checked, std::shared_ptr<DigestStreams> digest,
                             const asio::any_io_executor& executor, SignClose& closing) {
    const auto weak_hash_allowed = sign_weak_hash_allowed(*setup.session);
    if (!weak_hash_allowed) return std::unexpected(weak_hash_allowed.error());

    // Last before the stream's task is spawned: the turn that spawns it is this one.
    auto drawn = draw_choice_for_key(setup.session->internal(), setup.key, executor);
    auto stream = std::make_shared<SignStream>(setup.key, setup.session, checked.prime_length, checked.key_handle,
                                               *weak_hash_allowed, HeldDriverIo(setup.io), std::nullopt, digest,
                                               std::move(drawn));
    std::unique_ptr<ExpectedLengthCalculator<EcdsaSignError>> calculator;
    UpdateStep<EcdsaSignError> update;
    if (digest) {
        calculator = std::make_unique<EcdsaSignWithDigestExpectedLengthCalculator>(std::move(checked.prime_length));
        update = [digest](StreamBytes piece) {
            return update_sign_digest<EcdsaSignError>(digest, std::move(piece),
                                                      session::ecdsa_sign_error_from_digest_error);
        };
    } else {
        stream->pending.emplace();
        const PendingBuffer pending(stream, &*stream->pending);
        calculator = std::make_unique<EcdsaSignWithNoDigestExpectedLengthCalculator>(
            std::move(checked.prime_length), kEcdsaSignMaxInputLength, pending);
        update = [pending](StreamBytes piece) { return ecdsa_sign_no_digest_update(pending, std::move(piece)); };
    }
    return closing.streams(SignOpening<EcdsaSignFamily>{std::move(calculator), std::move(update),
                                                        [stream] { return sign_final_steps(stream); }},
                           executor);
}

}  // namespace

// What the key check's frame goes on with once the check has passed, in the same turn: the
// check itself, or the rest of a set-up without a digest mechanism (whose only wait is the
// key check's, so that one frame makes the streams).
namespace ecdsa_sign_detail {
// A check answered in the set-up's frame, for a step that shares it: held as a check that
// has ended.
PrimeLengthCheck ended_check(EcSignKeyAnswer answer, std::uint64_t key_handle) {
    return PrimeLengthCheck{EcSignKeyCheck(std::in_place, std::move(answer)), key_handle};
}

struct KeepCheck {
    std::expected<PrimeLengthCheck, EcdsaSignSetupError> operator()(const SignSetup& /*setup*/,
                                                                   PrimeLengthCheck checked,
                                                                   const asio::any_io_executor& /*executor*/) {
        return checked;
    }
};

struct OpenChecked {
    SignClosing<EcdsaSignFamily> closing;
    SignOpened operator()(const SignSetup& setup, PrimeLengthCheck checked, const asio::any_io_executor& executor) {
        return sign_open_checked(setup, std::move(checked), nullptr, executor, closing);
    }
};

// The set-up of one whole digest: what sign_open_checked reads before the streams, and no
// streams.
struct MakeOnce {
    std::expected<EcdsaSignOnce, EcdsaSignSetupError> operator()(const SignSetup& setup, PrimeLengthCheck checked,
                                                                 const asio::any_io_executor& /*executor*/) {
        return make(setup, std::move(checked));
    }
    // The answer itself is held: the one signature is its only reader.
    std::expected<EcdsaSignOnce, EcdsaSignSetupError> operator()(const SignSetup& setup, EcSignKeyAnswer answer,
                                                                 std::uint64_t key_handle,
                                                                 const asio::any_io_executor& /*executor*/) {
        return make(setup, std::move(answer), key_handle);
    }

private:
    template <class... Prime>
    static std::expected<EcdsaSignOnce, EcdsaSignSetupError> make(const SignSetup& setup, Prime&&... prime) {
        const auto weak_hash_allowed = sign_weak_hash_allowed(*setup.session);
        if (!weak_hash_allowed) return std::unexpected(weak_hash_allowed.error());
        return EcdsaSignOnce(setup.session, setup.key, std::forward<Prime>(prime)..., *weak_hash_allowed, setup.io);
    }
};
}  // namespace ecdsa_sign_detail

namespace {

template <class Then>
using CheckedThen = std::invoke_result_t<Then&, const SignSetup&, PrimeLengthCheck, const asio::any_io_executor&>;

// The key check of validate_ec_key_for_sign_and_get_prime_length, followed by `then`.
template <class Then>
asio::awaitable<CheckedThen<Then>> validate_then(SignSetup setup, Then then) {
    const auto& session = setup.session;
    const HsmKey& key = setup.key;
    const DriverIo& io = setup.io;
    // The key arrives as an HSM key: no other kind of key object can reach this point.
    platform::log(LogLevel::trace, kEcdsaSignLogTarget, "Successfully retrieved HSM key for ECDSA Sign");
    // Without the HSMs' curve check (or when asking for it failed), no frame for it.
    if (server_feature_available(session->internal(), cluster::Feature::EcdsaCheckCurveId)) {
        if (auto curve = co_await sign_check_curve(session, key, io); !curve) co_return std::unexpected(curve.error());
    }

    const auto executor = co_await asio::this_coro::executor;
    const std::expected<KeyAvailability, GetHsmConnectionError> availability =
        co_await update_key_availability(session->internal(), key);
    auto available =
        sign_key_handle<EcdsaSignSetupError>(availability, session::sign_setup_error_from_get_connections_error);
    if (!available) co_return std::unexpected(std::move(available.error()));
    const std::uint64_t key_handle = *available;
    platform::log(LogLevel::trace, kEcdsaSignLogTarget, "HSM key handle is {} for ECDSA Sign", key_handle);

    const auto at_init =
        sign_checks_key_at_init<EcdsaSignSetupError>(session->internal(), session::sign_setup_error_from_get_connections_error);
    if (!at_init) co_return std::unexpected(at_init.error());
    if (!*at_init) {
        EcSignKeyCheck check(sign_init_prime_length(session, key, HeldDriverIo(io)));
        async::spawn_with_log_context(executor, sign_flow_detail::drive_key_check(check)).detach();
        co_return then(setup, PrimeLengthCheck{std::move(check), key_handle}, executor);
    }
    // Checked here, the probe awaited in this frame (which holds the session): nobody else
    // waits for it, so no shared run; `then` holds its answer as it needs it.
    auto probed = co_await sign_init_probe(*session, key, io);
    if (!probed) {
        co_return std::unexpected(session::sign_setup_error_from_sign_error(
            session::ec_sign_error_from_operation_error(std::move(probed.error()))));
    }
    platform::log(LogLevel::trace, kEcdsaSignLogTarget,
                  "Successfully retrieved the prime length {} for ECDSA sign operation during sign init",
                  probed->value);
    // A step that can hold the answer itself is given it; one that shares the check gets
    // it as a check that has ended.
    if constexpr (std::is_invocable_v<Then&, const SignSetup&, EcSignKeyAnswer, std::uint64_t,
                                      const asio::any_io_executor&>) {
        co_return then(setup, EcSignKeyAnswer(probed->value), key_handle, executor);
    } else {
        co_return then(setup, ecdsa_sign_detail::ended_check(EcSignKeyAnswer(probed->value), key_handle), executor);
    }
}

asio::awaitable<SignOpened> sign_open_with_digest(SignSetup setup, core::DigestMechanism mechanism,
                                                  SignClose closing) {
    auto checked = co_await validate_then(setup, ecdsa_sign_detail::KeepCheck{});
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto started = co_await start_digest(setup.session->internal(), mechanism);
    if (!started) co_return std::unexpected(session::sign_setup_error_from_digest_error(std::move(started.error())));
    auto digest = std::make_shared<DigestStreams>(std::move(*started));
    const auto executor = co_await asio::this_coro::executor;
    co_return sign_open_checked(setup, std::move(*checked), std::move(digest), executor, closing);
}

}  // namespace

namespace ecdsa_sign_detail {
// The set-up body: streams without digest or with one. Named, as the flow's frame holds it
// with the set-up until it runs where there is an approval to make first. A plain call:
// without a digest the key check's frame makes the rest of the set-up.
struct SignOpenBody {
    SignSetup setup;
    std::optional<core::DigestMechanism> mechanism;
    asio::awaitable<SignOpened> operator()(SignClosing<EcdsaSignFamily> closing) {
        if (mechanism) return sign_open_with_digest(std::move(setup), *mechanism, closing);
        return validate_then(std::move(setup), OpenChecked{closing});
    }
};
}  // namespace ecdsa_sign_detail

namespace {

asio::awaitable<std::expected<EcdsaSignStreams, EcdsaSignSetupError>> sign_flow(
    SignSetup setup, std::optional<core::QuorumApproval> approval, QuorumSteps steps,
    std::optional<core::DigestMechanism> mechanism) {
    auto session = setup.session;
    return open_sign_flow<EcdsaSignFamily>(std::move(session), SignApproval(std::move(approval), std::move(steps)),
                                           ecdsa_sign_detail::SignOpenBody{std::move(setup), mechanism});
}

}  // namespace

EcdsaSignOnce::EcdsaSignOnce(std::shared_ptr<SessionState> session, HsmKey key, PrimeLengthCheck checked,
                             bool weak_hash_allowed, const DriverIo& io)
    : session_(std::move(session)),
      key_(std::move(key)),
      prime_length_(std::move(checked.prime_length)),
      key_handle_(checked.key_handle),
      weak_hash_allowed_(weak_hash_allowed),
      io_(io) {}

EcdsaSignOnce::EcdsaSignOnce(std::shared_ptr<SessionState> session, HsmKey key, EcSignKeyAnswer answer,
                             std::uint64_t key_handle, bool weak_hash_allowed, const DriverIo& io)
    : session_(std::move(session)),
      key_(std::move(key)),
      prime_length_(std::move(answer)),
      key_handle_(key_handle),
      weak_hash_allowed_(weak_hash_allowed),
      io_(io) {}

// The stream's update and final steps for its one piece, in their order and with their lines.
// A plain call, awaited at once by its caller: the signing's own frame is the only one.
asio::awaitable<std::expected<Signature, EcdsaSignError>> EcdsaSignOnce::sign(StreamBytes digest) {
    streaming_detail::log_piece_received();
    if (!check_data_length(digest.size(), kEcdsaSignMaxInputLength)) {
        return refused_unsent<Signature>(sign_data_len_range<EcdsaSignError>());
    }
    streaming_detail::log_input_ended();
    platform::log(LogLevel::trace, kEcdsaSignNoDigestLogTarget, "Total data length for ECDSA Sign with no digest {}",
                  digest.size());
    std::variant<const EcSignKeyCheck*, const EcSignKeyAnswer*> prime;
    if (const auto* answer = std::get_if<EcSignKeyAnswer>(&prime_length_)) {
        prime = answer;
    } else {
        prime = &std::get<EcSignKeyCheck>(prime_length_);
    }
    return sign_digest(DigestSigner{key_, *session_, prime, key_handle_, weak_hash_allowed_, io_.get()},
                       std::move(digest), false, nullptr);
}

void EcdsaSignOnce::give_up() const {
    log_given_up_unfed();
}

asio::awaitable<std::expected<EcdsaSignOnce, EcdsaSignSetupError>> ecdsa_sign_once_with_no_digest(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io) {
    return validate_then(SignSetup{std::move(session), std::move(key), io}, ecdsa_sign_detail::MakeOnce{});
}

asio::awaitable<std::expected<PrimeLengthCheck, EcdsaSignSetupError>> validate_ec_key_for_sign_and_get_prime_length(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io) {
    return validate_then(SignSetup{std::move(session), std::move(key), io}, ecdsa_sign_detail::KeepCheck{});
}

asio::awaitable<std::expected<void, EcdsaSignError>> ecdsa_sign_no_digest_update(PendingBuffer pending,
                                                                                  StreamBytes piece,
                                                                                  std::size_t maximum_input_length) {
    // A plain call: the append's own frame holds the piece.
    const SignInputLimit limit{maximum_input_length, check_data_length};
    return append_sign_input<EcdsaSignError>(std::move(pending), std::move(piece), limit);
}

asio::awaitable<std::expected<EcdsaSignStreams, EcdsaSignSetupError>> ecdsa_sign_with_no_digest(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<core::QuorumApproval> approval,
    QuorumSteps steps, const DriverIo& io) {
    return sign_flow(SignSetup{std::move(session), std::move(key), io}, std::move(approval), std::move(steps),
                     std::nullopt);
}

asio::awaitable<std::expected<EcdsaSignStreams, EcdsaSignSetupError>> ecdsa_sign_with_digest(
    std::shared_ptr<SessionState> session, HsmKey key, core::DigestMechanism mechanism,
    std::optional<core::QuorumApproval> approval, QuorumSteps steps, const DriverIo& io) {
    return sign_flow(SignSetup{std::move(session), std::move(key), io}, std::move(approval), std::move(steps),
                     mechanism);
}

}  // namespace velmora::session
