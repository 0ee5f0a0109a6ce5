#include "session/mechanisms/sign/ec/ecdsa_sign.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async/log_context.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/digest.hpp"
#include "session/core/quorum_services.hpp"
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

// What a builder was given, held across its set-up.
namespace ecdsa_sign_detail {
struct SignSetup {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    std::optional<core::QuorumApproval> approval;
    QuorumSteps steps;
    const DriverIo& io;
};
}  // namespace ecdsa_sign_detail
using ecdsa_sign_detail::SignSetup;

namespace {

// What the update, final and after steps of one sign stream share.
struct SignStream {
    HsmKey key;
    std::shared_ptr<SessionState> session;
    std::optional<core::QuorumApproval> approval;
    QuorumSteps steps;
    EcSignKeyCheck prime_length;
    std::uint64_t key_handle = 0;
    bool weak_hash_allowed = false;
    DriverIo io;
    PendingBuffer pending;                  // the digest as sent, without a digest mechanism
    std::shared_ptr<DigestStreams> digest;  // the host's digest, with one
    bool tokens_settled = false;            // the approval was used or deleted
};

template <class Err>
Err sign_data_len_range() {
    return core::to_operation_error<Err>(core::DataError(core::DataErrorKind::DataLenRange));
}

core::QuorumApproval sign_copy_approval(const core::QuorumApproval& approval) {
    core::QuorumApproval copy{approval.token_data.clone(), {}};
    copy.signatures.reserve(approval.signatures.size());
    for (const auto& s : approval.signatures) copy.signatures.push_back({s.username, s.role, s.signature.clone()});
    return copy;
}

std::optional<std::vector<std::uint8_t>> sign_token_data(const core::QuorumApproval& approval) {
    const auto token = approval.token_data.as_slice();
    return std::vector<std::uint8_t>(token.begin(), token.end());
}

// The approval of an operation that failed: its token goes, and the session forgets it.
asio::awaitable<void> sign_discard_approval(const std::optional<core::QuorumApproval>& approval,
                                            const QuorumSteps& steps, SessionState& session) {
    if (!approval) co_return;
    auto token = sign_token_data(*approval);
    if (auto deleted = co_await steps.delete_token(std::move(token)); !deleted) {
        platform::log(LogLevel::warn, kEcdsaSignLogTarget,
                      "Quorum token approved for a failed ECDSA operation could not be deleted. Error: {}",
                      deleted.error().display());
    }
    session.internal().approved_quorum_token_tracker.remove(kUseKeyQuorumService);
}

asio::awaitable<std::expected<std::uint16_t, EcdsaSignError>> sign_init_prime_length(
    std::shared_ptr<SessionState> session, HsmKey key, DriverIo io) {
    auto prime = co_await send_ec_sign_init_validation_request(session->internal(), key, io);
    if (!prime) co_return std::unexpected(session::ec_sign_error_from_operation_error(std::move(prime.error())));
    co_return *prime;
}

// A run given up half-way (its holder was destroyed) is a failed function.
asio::awaitable<std::expected<std::uint16_t, EcdsaSignError>> sign_await_prime(const EcSignKeyCheck& check) {
    auto prime = co_await check.poll();
    if (!prime) {
        co_return std::unexpected(
            core::to_operation_error<EcdsaSignError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
    }
    co_return std::move(*prime);
}

asio::awaitable<void> sign_drive_prime(EcSignKeyCheck check) { (void)co_await check.poll(); }

// The curve check of the HSMs that ask for it; a feature check that failed skips it.
asio::awaitable<std::expected<void, EcdsaSignSetupError>> sign_check_curve(std::shared_ptr<SessionState> session,
                                                                           HsmKey key, const DriverIo& io) {
    if (!server_feature_available(session->internal(), cluster::Feature::EcdsaCheckCurveId)) {
        co_return std::expected<void, EcdsaSignSetupError>{};
    }
    // Which way the lookup failed does not matter: the key is not one to sign ECDSA with.
    const auto curve = co_await ecdsa_key_curve_id(key, session, io);
    if (!curve || *curve == encoding::CurveId::Ed25519) {
        co_return std::unexpected(core::to_operation_error<EcdsaSignSetupError>(
            core::KeyUsageError(core::KeyUsageErrorKind::KeyTypeInconsistent)));
    }
    co_return std::expected<void, EcdsaSignSetupError>{};
}

// ---------------------------------------------------------------- the stream's steps
asio::awaitable<std::expected<void, EcdsaSignError>> sign_update_with_digest(std::shared_ptr<SignStream> stream,
                                                                             StreamBytes piece) {
    auto updated = co_await update_digest(stream->digest, std::move(piece));
    if (!updated) co_return std::unexpected(session::ecdsa_sign_error_from_digest_error(std::move(updated.error())));
    co_return std::expected<void, EcdsaSignError>{};
}

asio::awaitable<std::expected<StreamBytes, EcdsaSignError>> sign_take_digest(SignStream& stream) {
    if (stream.pending) {
        StreamBytes taken;
        {
            auto guard = co_await stream.pending->lock.write();
            taken = std::exchange(stream.pending->bytes, {});
        }
        platform::log(LogLevel::trace, kEcdsaSignNoDigestLogTarget, "Total data length for ECDSA Sign with no digest {}",
                      taken.size());
        co_return taken;
    }
    auto digest = co_await finalize_digest(stream.digest);
    if (!digest) co_return std::unexpected(session::ecdsa_sign_error_from_digest_error(std::move(digest.error())));
    platform::log(LogLevel::trace, kEcdsaSignWithDigestLogTarget, "Total data length for ECDSA Sign with digest {}",
                  digest->size());
    co_return std::move(*digest);
}

asio::awaitable<std::expected<Signature, EcdsaSignError>> sign_final_steps(SignStream& stream) {
    const bool hashed_here = stream.digest != nullptr;
    const std::string_view target = hashed_here ? kEcdsaSignWithDigestLogTarget : kEcdsaSignNoDigestLogTarget;
    auto digest = co_await sign_take_digest(stream);
    if (!digest) co_return std::unexpected(std::move(digest.error()));
    // Nothing to sign is never sent, whatever the digest rules allow.
    if (digest->empty()) co_return std::unexpected(sign_data_len_range<EcdsaSignError>());

    const auto prime = co_await sign_await_prime(stream.prime_length);
    if (!prime) co_return std::unexpected(prime.error());
    if (hashed_here) {
        platform::log(LogLevel::trace, target, "Prime length for ECDSA Sign with digest {}", *prime);
    } else {
        platform::log(LogLevel::trace, target, "Prime length for ECDSA Sign with no digest {}", *prime);
    }
    if (!stream.weak_hash_allowed) {
        const auto digest_bits = static_cast<std::uint16_t>(digest->size() * 8);
        const auto key_bits = static_cast<std::uint16_t>(*prime * 8);
        if (auto strong = check_digest_strength(digest_bits, key_bits); !strong) {
            co_return std::unexpected(core::to_operation_error<EcdsaSignError>(std::move(strong.error())));
        }
    }

    auto signature = co_await ecdsa_sign_request_body(stream.session->internal(), stream.key, stream.key_handle,
                                                      std::move(*digest), *prime, stream.io);
    if (!signature) co_return std::unexpected(std::move(signature.error()));

    // The signature used the operation's own approval: the session forgets it and its token
    // goes. A signature that brought none leaves the session's approvals alone.
    stream.tokens_settled = true;
    if (stream.approval) {
        stream.session->internal().approved_quorum_token_tracker.remove(kUseKeyQuorumService);
        auto token = sign_token_data(*stream.approval);
        if (auto consumed = co_await stream.steps.delete_token(std::move(token)); !consumed) {
            platform::log(LogLevel::warn, kEcdsaSignLogTarget,
                          "ECDSA signature discarded: its quorum token could not be consumed. Error: {}",
                          consumed.error().display());
            co_return std::unexpected(
                core::to_operation_error<EcdsaSignError>(core::ProviderError::internal(std::move(consumed.error()))));
        }
    }
    co_return std::move(*signature);
}

asio::awaitable<void> sign_settle_failed(SignStream& stream) {
    if (stream.tokens_settled) co_return;
    stream.tokens_settled = true;
    co_await sign_discard_approval(stream.approval, stream.steps, *stream.session);
}

// A failure is delivered only once the approval it leaves behind is gone.
asio::awaitable<std::expected<Signature, EcdsaSignError>> sign_final(std::shared_ptr<SignStream> stream) {
    auto out = co_await sign_final_steps(*stream);
    if (!out) co_await sign_settle_failed(*stream);
    co_return out;
}

// A stream that ended without its final step (a refused piece, the caller gone).
asio::awaitable<void> sign_after(std::shared_ptr<SignStream> stream) { co_await sign_settle_failed(*stream); }

// ---------------------------------------------------------------- set-up

asio::awaitable<std::expected<void, EcdsaSignSetupError>> sign_approve(SignSetup& setup) {
    if (!setup.approval) co_return std::expected<void, EcdsaSignSetupError>{};
    auto copy = sign_copy_approval(*setup.approval);
    if (auto approved = co_await setup.steps.approve(std::move(copy)); !approved) {
        co_return std::unexpected(
            core::to_operation_error<EcdsaSignSetupError>(core::ProviderError::internal(std::move(approved.error()))));
    }
    co_return std::expected<void, EcdsaSignSetupError>{};
}

// The set-up failed after approving: the approval is deleted before the error is returned.
asio::awaitable<EcdsaSignSetupError> sign_setup_failed(SignSetup& setup, EcdsaSignSetupError error) {
    co_await sign_discard_approval(setup.approval, setup.steps, *setup.session);
    co_return error;
}

std::expected<bool, EcdsaSignSetupError> sign_weak_hash_allowed(const SessionState& session) {
    auto provider = get_provider_connection(session.internal());
    if (!provider) return std::unexpected(session::sign_setup_error_from_get_connections_error(provider.error()));
    return (*provider)->flags().enable_ecdsa_with_weak_hash;
}

// Streams without digest (`digest` null) or with one.
asio::awaitable<std::expected<EcdsaSignStreams, EcdsaSignSetupError>> sign_open(
    SignSetup& setup, std::optional<core::DigestMechanism> mechanism) {
    if (auto approved = co_await sign_approve(setup); !approved) co_return std::unexpected(std::move(approved.error()));
    PendingBuffer pending = mechanism ? nullptr : make_pending_buffer();

    auto checked = co_await validate_ec_key_for_sign_and_get_prime_length(setup.session, setup.key, setup.io);
    if (!checked) co_return std::unexpected(co_await sign_setup_failed(setup, std::move(checked.error())));

    std::unique_ptr<ExpectedLengthCalculator<EcdsaSignError>> calculator;
    std::shared_ptr<DigestStreams> digest;
    if (mechanism) {
        calculator = std::make_unique<EcdsaSignWithDigestExpectedLengthCalculator>(checked->prime_length);
        auto started = co_await start_digest(setup.session->internal(), *mechanism);
        if (!started) {
            auto error = session::sign_setup_error_from_digest_error(std::move(started.error()));
            co_return std::unexpected(co_await sign_setup_failed(setup, std::move(error)));
        }
        digest = std::make_shared<DigestStreams>(std::move(*started));
    } else {
        calculator = std::make_unique<EcdsaSignWithNoDigestExpectedLengthCalculator>(
            checked->prime_length, kEcdsaSignMaxInputLength, pending);
    }

    const auto weak_hash_allowed = sign_weak_hash_allowed(*setup.session);
    if (!weak_hash_allowed) co_return std::unexpected(co_await sign_setup_failed(setup, weak_hash_allowed.error()));

    auto stream = std::make_shared<SignStream>(SignStream{
        setup.key, setup.session, std::move(setup.approval), std::move(setup.steps), checked->prime_length,
        checked->key_handle, *weak_hash_allowed, setup.io, pending, digest, false});
    UpdateStep<EcdsaSignError> update;
    if (mechanism) {
        update = [stream](StreamBytes piece) { return sign_update_with_digest(stream, std::move(piece)); };
    } else {
        update = [pending](StreamBytes piece) { return ecdsa_sign_no_digest_update(pending, std::move(piece)); };
    }
    const auto executor = co_await asio::this_coro::executor;
    co_return open_message_streams<Signature, EcdsaSignError>(
        executor, std::move(calculator), std::move(update), [stream] { return sign_final(stream); },
        [stream] { return sign_after(stream); });
}

}  // namespace

asio::awaitable<std::expected<PrimeLengthCheck, EcdsaSignSetupError>> validate_ec_key_for_sign_and_get_prime_length(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io) {
    // The key arrives as an HSM key: no other kind of key object can reach this point.
    platform::log(LogLevel::trace, kEcdsaSignLogTarget, "Successfully retrieved HSM key for ECDSA Sign");
    if (auto curve = co_await sign_check_curve(session, key, io); !curve) co_return std::unexpected(curve.error());

    auto availability = co_await update_key_availability(session->internal(), key);
    if (!availability) {
        co_return std::unexpected(session::sign_setup_error_from_get_connections_error(availability.error()));
    }
    if (!availability->enough) {
        co_return std::unexpected(core::to_operation_error<EcdsaSignSetupError>(
            core::KeyUsageError::availability_check_failed(std::to_string(availability->handle),
                                                           kMinimumKeyAvailability)));
    }
    const std::uint64_t key_handle = availability->handle;
    platform::log(LogLevel::trace, kEcdsaSignLogTarget, "HSM key handle is {} for ECDSA Sign", key_handle);

    EcSignKeyCheck check(sign_init_prime_length(session, key, io));
    bool at_init = true;
    {
        auto provider = get_provider_connection(session->internal());
        if (!provider) co_return std::unexpected(session::sign_setup_error_from_get_connections_error(provider.error()));
        at_init = (*provider)->flags().validate_key_at_init;
    }
    if (!at_init) {
        // The check overlaps with the caller's sending; whoever needs the length waits for it.
        const auto executor = co_await asio::this_coro::executor;
        async::spawn_with_log_context(executor, sign_drive_prime(check)).detach();
        co_return PrimeLengthCheck{std::move(check), key_handle};
    }
    const auto prime = co_await sign_await_prime(check);
    if (!prime) co_return std::unexpected(session::sign_setup_error_from_sign_error(prime.error()));
    platform::log(LogLevel::trace, kEcdsaSignLogTarget,
                  "Successfully retrieved the prime length {} for ECDSA sign operation during sign init", *prime);
    co_return PrimeLengthCheck{std::move(check), key_handle};
}

asio::awaitable<std::expected<void, EcdsaSignError>> ecdsa_sign_no_digest_update(PendingBuffer pending,
                                                                                  StreamBytes piece,
                                                                                  std::size_t maximum_input_length) {
    auto guard = co_await pending->lock.write();
    if (!check_data_length(pending->bytes.size() + piece.size(), maximum_input_length)) {
        co_return std::unexpected(sign_data_len_range<EcdsaSignError>());
    }
    pending->bytes.insert(pending->bytes.end(), piece.begin(), piece.end());
    co_return std::expected<void, EcdsaSignError>{};
}

asio::awaitable<std::expected<EcdsaSignStreams, EcdsaSignSetupError>> ecdsa_sign_with_no_digest(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<core::QuorumApproval> approval,
    QuorumSteps steps, const DriverIo& io) {
    SignSetup setup{std::move(session), std::move(key), std::move(approval), std::move(steps), io};
    co_return co_await sign_open(setup, std::nullopt);
}

asio::awaitable<std::expected<EcdsaSignStreams, EcdsaSignSetupError>> ecdsa_sign_with_digest(
    std::shared_ptr<SessionState> session, HsmKey key, core::DigestMechanism mechanism,
    std::optional<core::QuorumApproval> approval, QuorumSteps steps, const DriverIo& io) {
    SignSetup setup{std::move(session), std::move(key), std::move(approval), std::move(steps), io};
    co_return co_await sign_open(setup, mechanism);
}

}  // namespace velmora::session
