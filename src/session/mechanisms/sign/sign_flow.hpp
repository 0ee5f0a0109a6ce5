#pragma once
// The flow the signing families share around their HSM commands: the operation's own
// quorum approval (made at set-up, used up by the signature, deleted when the operation
// fails after making it), whether the key is checked at set-up, the key's availability,
// the input a stream holds (pending bytes up to a limit, or the host's digest), and the
// stream whose final step is followed by the approval's settling.
//
// A family describes itself in a record `M` (SignFamilyDefaults gives the usual members):
//   SetupError, Error, Output          the set-up's and the stream's error, the signature
//   kApproval                          the texts of its approval's warnings
//   kDeletesFailedApproval             whether a failure after approving deletes the token
//   approve_error(ApproveTokenError)   a refused approval as a set-up error
//   consume_error(DeleteTokenError)    a used token the HSMs kept, as a stream error
// and its set-up body returns what only it knows: the length rule, the update step and
// the sign step (input, key check, command).

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/log_context.hpp"
#include "async/once_result.hpp"
#include "core/operation_error_blocks.hpp"
#include "core/quorum_approval.hpp"
#include "session/availability/key_availability.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/sign/sign_verify_with_digest.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/message_streams.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

// What a family's approval says when a token stays on the HSMs; `consume_failed` empty
// says nothing.
struct SignApprovalTexts {
    std::string_view log_target;
    std::string_view delete_failed;
    std::string_view consume_failed{};
};

// The approval an operation brought, if any. Settled once: used by the signature or
// deleted after a failure, whichever comes first.
class SignApproval {
public:
    SignApproval(std::optional<core::QuorumApproval> approval, QuorumSteps steps)
        : approval_(std::move(approval)), steps_(std::move(steps)) {}

    // Whether the operation brought an approval: without one, approving, using and
    // deleting it do nothing, and a caller spares their frames.
    [[nodiscard]] bool holds() const noexcept { return approval_.has_value(); }
    // Whether it was given steps to settle an approval with: the stream keeps them to its end.
    [[nodiscard]] bool has_steps() const noexcept {
        return static_cast<bool>(steps_.approve) || static_cast<bool>(steps_.delete_token);
    }
    // Has the HSMs accept a copy of the approval; nothing without one.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, ApproveTokenError>> approve() const;
    // The operation failed: the token goes, and the session forgets its key-use approval.
    [[nodiscard]] boost::asio::awaitable<void> discard(SessionState& session, const SignApprovalTexts& texts);
    // The signature used the approval: the session forgets it and its token goes. A
    // signature that brought none leaves the session's approvals alone.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, DeleteTokenError>> consume(SessionState& session,
                                                                                        const SignApprovalTexts& texts);

private:
    std::optional<core::QuorumApproval> approval_;
    QuorumSteps steps_;
    bool settled_ = false;
};

// The key's HSM handle once enough HSMs hold it: a connection failure as the family's
// `convert` makes it, or KeyUsage(KeyAvailabilityCheckFailed(handle in decimal, 2)).
template <class Op, class Convert>
[[nodiscard]] std::expected<std::uint64_t, Op> sign_key_handle_of(
    const std::expected<KeyAvailability, GetHsmConnectionError>& availability, Convert convert) {
    if (!availability) return std::unexpected(convert(availability.error()));
    if (!availability->enough) {
        return std::unexpected(core::to_operation_error<Op>(core::KeyUsageError::availability_check_failed(
            std::to_string(availability->handle), kMinimumKeyAvailability)));
    }
    return availability->handle;
}

template <class Op, class Convert>
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, Op>> sign_key_handle(
    const BreltonSessionInternal& session, HsmKey key, Convert convert) {
    const auto availability = co_await update_key_availability(session, key);
    co_return sign_key_handle_of<Op>(availability, convert);
}

// The same with the connection failure as the command path reports it (an ERROR line of
// its text).
template <class Op>
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, Op>> sign_key_handle(
    const BreltonSessionInternal& session, HsmKey key) {
    auto convert = [](const GetHsmConnectionError& error) {
        return get_hsm_connection_error_into_op_error<Op>(error, true);
    };
    co_return co_await sign_key_handle<Op>(session, std::move(key), convert);
}

// Whether the cluster asks for the key check at set-up.
template <class Op, class Convert>
[[nodiscard]] std::expected<bool, Op> sign_checks_key_at_init(const BreltonSessionInternal& session, Convert convert) {
    auto provider = get_provider_connection(session);
    if (!provider) return std::unexpected(convert(provider.error()));
    return (*provider)->flags().validate_key_at_init;
}

// The key check's answer. A check given up half-way (its holder was destroyed) is a failed
// function; its own failure is the family's `convert` of it.
template <class Op, class V, class E, class Convert>
[[nodiscard]] boost::asio::awaitable<std::expected<V, Op>> await_key_check(
    const async::SharableMaybeDoneFuture<std::expected<V, E>>& check, Convert convert) {
    auto answer = co_await check.poll();
    if (!answer) {
        co_return std::unexpected(core::to_operation_error<Op>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
    }
    if (!*answer) co_return std::unexpected(convert(std::move(answer->error())));
    co_return std::move(**answer);
}

// The same where the check fails with the caller's own error.
template <class Op, class V>
[[nodiscard]] std::expected<V, Op> key_check_answer(std::optional<std::expected<V, Op>> answer) {
    if (!answer) {
        return std::unexpected(core::to_operation_error<Op>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
    }
    return std::move(*answer);
}

template <class Op, class V>
[[nodiscard]] boost::asio::awaitable<std::expected<V, Op>> await_key_check(
    const async::SharableMaybeDoneFuture<std::expected<V, Op>>& check) {
    auto answer = co_await check.poll();
    co_return key_check_answer<Op, V>(std::move(answer));
}

// The check's answer without a frame once it has ended (at the final step it usually has:
// it ran at set-up or beside the caller's sending); nothing while it holds or runs.
template <class Op, class V>
[[nodiscard]] std::optional<std::expected<V, Op>> key_check_at_once(
    const async::SharableMaybeDoneFuture<std::expected<V, Op>>& check) {
    auto answer = check.try_poll();
    if (!answer) return std::nullopt;
    return key_check_answer<Op, V>(std::move(*answer));
}

namespace sign_flow_detail {
template <class Check>
boost::asio::awaitable<void> drive_key_check(Check check) {
    (void)co_await check.poll();
}
}  // namespace sign_flow_detail

// Whether the set-up awaits the key check: with the cluster's validate_key_at_init it does;
// otherwise the check is started in the background, overlapping with the caller's sending,
// and whoever needs its answer waits for it.
// The same on the caller's executor, without a frame of its own.
template <class Op, class Check, class Convert>
[[nodiscard]] std::expected<bool, Op> key_check_at_init(const BreltonSessionInternal& session, const Check& check,
                                                        Convert convert, const boost::asio::any_io_executor& executor) {
    const auto at_init = sign_checks_key_at_init<Op>(session, convert);
    if (!at_init) return std::unexpected(at_init.error());
    if (!*at_init) async::spawn_with_log_context(executor, sign_flow_detail::drive_key_check(check)).detach();
    return *at_init;
}

template <class Op, class Check, class Convert>
[[nodiscard]] boost::asio::awaitable<std::expected<bool, Op>> key_check_awaited_at_init(
    const BreltonSessionInternal& session, const Check& check, Convert convert) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return key_check_at_init<Op>(session, check, convert, executor);
}

// How much of the caller's input a stream holds before it refuses a piece: `most` bytes,
// judged by `check` (which says why it refuses), or without a word where `check` is null.
struct SignInputLimit {
    std::size_t most = 0;
    std::expected<void, core::DataError> (*check)(std::size_t total, std::size_t most) = nullptr;
};

// A refused piece is never kept: the check and the append are one step under the lock.
template <class Op>
[[nodiscard]] boost::asio::awaitable<std::expected<void, Op>> append_sign_input(PendingBuffer pending,
                                                                                StreamBytes piece,
                                                                                SignInputLimit limit) {
    auto guard = pending->lock.try_write();
    if (!guard) guard.emplace(co_await pending->lock.write());
    const std::size_t total = pending->bytes.size() + piece.size();
    const bool fits = limit.check != nullptr ? limit.check(total, limit.most).has_value() : total <= limit.most;
    if (!fits) co_return std::unexpected(core::to_operation_error<Op>(core::DataError(core::DataErrorKind::DataLenRange)));
    // The first piece becomes the buffer, with no copy (a hash is usually the only one).
    if (pending->bytes.empty()) {
        pending->bytes = std::move(piece);
    } else {
        pending->bytes.insert(pending->bytes.end(), piece.begin(), piece.end());
    }
    co_return std::expected<void, Op>{};
}

// The whole input held so far; the buffer is left empty.
[[nodiscard]] boost::asio::awaitable<StreamBytes> take_sign_input(PendingBufferState& pending);
// The same without waiting; nothing while the buffer's lock is held or waited for.
[[nodiscard]] std::optional<StreamBytes> try_take_sign_input(PendingBufferState& pending);
[[nodiscard]] inline boost::asio::awaitable<StreamBytes> take_sign_input(const PendingBuffer& pending) {
    return take_sign_input(*pending);
}
[[nodiscard]] inline std::optional<StreamBytes> try_take_sign_input(const PendingBuffer& pending) {
    return try_take_sign_input(*pending);
}

// A piece into the host's digest, a failure as the family's `convert` makes it.
template <class Op, class Convert>
[[nodiscard]] boost::asio::awaitable<std::expected<void, Op>> update_sign_digest(std::shared_ptr<DigestStreams> digest,
                                                                                 StreamBytes piece, Convert convert) {
    auto updated = co_await update_digest(std::move(digest), std::move(piece));
    if (!updated) co_return std::unexpected(convert(std::move(updated.error())));
    co_return std::expected<void, Op>{};
}

// What most families share in their record: a failure after approving deletes the
// approval, and a quorum failure is a provider InternalError wrapping it.
template <class SetupErrorT, class ErrorT, class OutputT>
struct SignFamilyDefaults {
    using SetupError = SetupErrorT;
    using Error = ErrorT;
    using Output = OutputT;
    static constexpr bool kDeletesFailedApproval = true;
    static SetupError approve_error(ApproveTokenError error) {
        return core::to_operation_error<SetupError>(core::ProviderError::internal(std::move(error)));
    }
    static Error consume_error(DeleteTokenError error) {
        return core::to_operation_error<Error>(core::ProviderError::internal(std::move(error)));
    }
};

template <class M>
concept SignFamily = requires(ApproveTokenError approve, DeleteTokenError consume) {
    typename M::SetupError;
    typename M::Error;
    typename M::Output;
    { M::kApproval } -> std::convertible_to<SignApprovalTexts>;
    { M::kDeletesFailedApproval } -> std::convertible_to<bool>;
    { M::approve_error(std::move(approve)) } -> std::same_as<typename M::SetupError>;
    { M::consume_error(std::move(consume)) } -> std::same_as<typename M::Error>;
};

// What a family's set-up body hands to the stream.
template <SignFamily M>
struct SignOpening {
    std::unique_ptr<ExpectedLengthCalculator<typename M::Error>> calculator;
    UpdateStep<typename M::Error> update;
    FinalStep<typename M::Output, typename M::Error> sign;  // up to the HSM's signature
};

// The streams of an opening with neither an approval nor steps to keep: the family's own
// step is the final step, and there is no after step.
template <SignFamily M>
[[nodiscard]] MessageStreams<typename M::Output, typename M::Error> streams_of_opening(
    SignOpening<M> opened, const boost::asio::any_io_executor& executor) {
    return open_message_streams<typename M::Output, typename M::Error>(
        executor, std::move(opened.calculator), std::move(opened.update), std::move(opened.sign));
}

namespace sign_flow_detail {
// One stream's share of the flow, held by its final and after steps.
template <SignFamily M>
struct SignRun {
    std::shared_ptr<SessionState> session;
    SignApproval approval;
    FinalStep<typename M::Output, typename M::Error> sign;
};

// A failure is delivered only once the approval it leaves behind is gone.
template <SignFamily M>
boost::asio::awaitable<std::expected<typename M::Output, typename M::Error>> sign_final(
    std::shared_ptr<SignRun<M>> run) {
    auto out = co_await run->sign();
    if (!run->approval.holds()) co_return out;
    if (out) {
        auto consumed = co_await run->approval.consume(*run->session, M::kApproval);
        if (!consumed) out = std::unexpected(M::consume_error(std::move(consumed.error())));
    }
    if (!out && M::kDeletesFailedApproval) co_await run->approval.discard(*run->session, M::kApproval);
    co_return out;
}

// A stream that ended without its final step (a refused piece, the caller gone).
template <SignFamily M>
boost::asio::awaitable<void> sign_after(std::shared_ptr<SignRun<M>> run) {
    co_await run->approval.discard(*run->session, M::kApproval);
}
}  // namespace sign_flow_detail

// The family's own steps of the set-up (key check, digest or pending buffer, length rule). A
// function object, not a lambda's own type: a coroutine frame may not hold a local type.
template <SignFamily M>
using SignSetupBody =
    std::function<boost::asio::awaitable<std::expected<SignOpening<M>, typename M::SetupError>>()>;

// The set-up: the approval, then the family's `body`; a body that fails after approving
// deletes the approval before its error is returned, when the family deletes failed
// approvals.
// `Body` is SignSetupBody<M> or a named function object of the same call.
template <SignFamily M, class Body = SignSetupBody<M>>
[[nodiscard]] boost::asio::awaitable<
    std::expected<MessageStreams<typename M::Output, typename M::Error>, typename M::SetupError>>
open_sign_flow(std::shared_ptr<SessionState> session, SignApproval approval, Body body) {
    using Streams = MessageStreams<typename M::Output, typename M::Error>;
    if (approval.holds()) {
        if (auto approved = co_await approval.approve(); !approved) {
            co_return std::unexpected(M::approve_error(std::move(approved.error())));
        }
    }
    std::expected<SignOpening<M>, typename M::SetupError> opened = co_await body();
    if (!opened) {
        if (M::kDeletesFailedApproval && approval.holds()) co_await approval.discard(*session, M::kApproval);
        co_return std::unexpected(std::move(opened.error()));
    }
    const bool approved = approval.holds();
    FinalStep<typename M::Output, typename M::Error> final_step;
    AfterStream after;
    if (approved || approval.has_steps()) {
        auto run = std::make_shared<sign_flow_detail::SignRun<M>>(
            sign_flow_detail::SignRun<M>{std::move(session), std::move(approval), std::move(opened->sign)});
        // Without an approval a stream that ends early has nothing to delete: no after step.
        if (M::kDeletesFailedApproval && approved) after = [run] { return sign_flow_detail::sign_after<M>(run); };
        // Without an approval to settle, the family's own step is the final step.
        if (approved) {
            final_step = [run] { return sign_flow_detail::sign_final<M>(run); };
        } else {
            final_step = [run] { return run->sign(); };
        }
    } else {
        // Neither an approval nor steps to keep: no run to share, the family's own step is
        // the final step.
        final_step = std::move(opened->sign);
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return Streams(open_message_streams<typename M::Output, typename M::Error>(
        executor, std::move(opened->calculator), std::move(opened->update), std::move(final_step), std::move(after)));
}

}  // namespace velmora::session
