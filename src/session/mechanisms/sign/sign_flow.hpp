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
// and its set-up makes what only it knows (the length rule, the update step and the sign
// step: input, key check, command) and hands it to the flow's SignClosing, which makes the
// streams in the set-up's own frame.
//
// A family that signs an input gathered whole (a digest or the bytes to pad) writes its
// signing once, as a signer (see WholeInputSigner): the stream runner (gathered_opening)
// feeds it the pieces a stream gathered, the one-shot runner (sign_whole_input) the
// caller's input as a stream's one piece, with the same checks and lines.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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
// `convert` makes it (by default an ERROR line of its text, as the command path reports it),
// or KeyUsage(KeyAvailabilityCheckFailed(handle in decimal, 2)).
template <class Op>
struct CommandPathConnectionError {
    Op operator()(const GetHsmConnectionError& error) const {
        return get_hsm_connection_error_into_op_error<Op>(error, true);
    }
};

template <class Op, class Convert = CommandPathConnectionError<Op>>
[[nodiscard]] std::expected<std::uint64_t, Op> sign_key_handle(
    const std::expected<KeyAvailability, GetHsmConnectionError>& availability, Convert convert = {}) {
    if (!availability) return std::unexpected(convert(availability.error()));
    if (!availability->enough) {
        return std::unexpected(core::to_operation_error<Op>(core::KeyUsageError::availability_check_failed(
            std::to_string(availability->handle), kMinimumKeyAvailability)));
    }
    return availability->handle;
}

// Whether the cluster asks for the key check at set-up.
template <class Op, class Convert>
[[nodiscard]] std::expected<bool, Op> sign_checks_key_at_init(const BreltonSessionInternal& session, Convert convert) {
    auto provider = get_provider_connection(session);
    if (!provider) return std::unexpected(convert(provider.error()));
    return (*provider)->flags().validate_key_at_init;
}

// The key check's answer as its future gave it. A check given up half-way (its holder was destroyed) is a failed
// function; its own failure is the family's `convert` of it, or itself where the check
// fails with the caller's own error.
struct SameKeyCheckError {
    template <class E>
    E operator()(E error) const {
        return error;
    }
};

template <class Op, class V, class E, class Convert = SameKeyCheckError>
[[nodiscard]] std::expected<V, Op> key_check_answer(std::optional<std::expected<V, E>> answer, Convert convert = {}) {
    if (!answer) {
        return std::unexpected(core::to_operation_error<Op>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
    }
    if (!*answer) return std::unexpected(convert(std::move(answer->error())));
    return std::move(**answer);
}

// A key check as a signer holds it: the answer itself where the set-up waited for it, or
// the check running beside the caller's sending, whose future a calculator shares.
template <class Answer>
class SignKeyCheck {
public:
    using Check = async::SharableMaybeDoneFuture<Answer>;
    // The answer when it is known (empty inside: the check was given up half-way).
    using Polled = std::optional<std::optional<Answer>>;

    explicit SignKeyCheck(Answer answer) : held_(std::in_place_index<0>, std::move(answer)) {}
    explicit SignKeyCheck(Check check) : held_(std::in_place_index<1>, std::move(check)) {}

    // For a calculator: an answer held becomes a check that has ended.
    [[nodiscard]] Check shared() const {
        if (const auto* answer = std::get_if<0>(&held_)) return Check(std::in_place, *answer);
        return std::get<1>(held_);
    }
    // The answer: the one held, or the check's once it has run; in a frame of its own, so
    // that a signing step does not carry the check's wait in the frame every signature takes.
    [[nodiscard]] boost::asio::awaitable<Polled> answer() const {
        if (const auto* held = std::get_if<0>(&held_)) co_return Polled(std::in_place, *held);
        co_return Polled(co_await std::get<1>(held_).poll());
    }

private:
    std::variant<Answer, Check> held_;
};

namespace sign_flow_detail {
template <class Check>
boost::asio::awaitable<void> drive_key_check(Check check) {
    (void)co_await check.poll();
}
}  // namespace sign_flow_detail

// Whether the set-up awaits the key check: with the cluster's validate_key_at_init it does;
// otherwise the check is started in the background on `executor`, overlapping with the
// caller's sending, and whoever needs its answer waits for it.
template <class Op, class Check, class Convert>
[[nodiscard]] std::expected<bool, Op> key_check_at_init(const BreltonSessionInternal& session, const Check& check,
                                                        Convert convert, const boost::asio::any_io_executor& executor) {
    const auto at_init = sign_checks_key_at_init<Op>(session, convert);
    if (!at_init) return std::unexpected(at_init.error());
    if (!*at_init) async::spawn_with_log_context(executor, sign_flow_detail::drive_key_check(check)).detach();
    return *at_init;
}

// How much of the caller's input a stream holds before it refuses a piece: `most` bytes,
// judged by `check` (which says why it refuses), or without a word where `check` is null.
struct SignInputLimit {
    std::size_t most = 0;
    std::expected<void, core::DataError> (*check)(std::size_t total, std::size_t most) = nullptr;

    [[nodiscard]] bool admits(std::size_t total) const {
        return check != nullptr ? check(total, most).has_value() : total <= most;
    }
};

// A refused piece is never kept: the check and the append are one step under the lock.
template <class Op>
[[nodiscard]] boost::asio::awaitable<std::expected<void, Op>> append_sign_input(PendingBuffer pending,
                                                                                StreamBytes piece,
                                                                                SignInputLimit limit) {
    const auto guard = co_await pending->lock.write();
    const std::size_t total = pending->bytes.size() + piece.size();
    if (!limit.admits(total)) {
        co_return std::unexpected(core::to_operation_error<Op>(core::DataError(core::DataErrorKind::DataLenRange)));
    }
    // The first piece becomes the buffer, with no copy (a hash is usually the only one).
    if (pending->bytes.empty()) {
        pending->bytes = std::move(piece);
    } else {
        pending->bytes.insert(pending->bytes.end(), piece.begin(), piece.end());
    }
    co_return std::expected<void, Op>{};
}

// The whole input held so far, under the buffer's lock, which goes with the call; the
// buffer is left empty. The caller takes the lock.
[[nodiscard]] StreamBytes take_sign_input(PendingBufferState& pending, async::WriteGuard held);

// A piece into the host's digest, a failure as the family's `convert` makes it.
template <class Op, class Convert>
[[nodiscard]] boost::asio::awaitable<std::expected<void, Op>> update_sign_digest(std::shared_ptr<DigestStreams> digest,
                                                                                 StreamBytes piece, Convert convert) {
    auto updated = co_await update_digest(std::move(digest), std::move(piece));
    if (!updated) co_return std::unexpected(convert(std::move(updated.error())));
    co_return std::expected<void, Op>{};
}

// A family's signing of an input gathered whole, its set-up done: how much input it takes
// and the signature of all of it, with the lines and checks of a stream's final step.
template <class S>
concept WholeInputSigner = requires(S& signer, const S& held, StreamBytes input) {
    typename S::Output;
    typename S::Error;
    { held.input_limit() } -> std::same_as<SignInputLimit>;
    {
        signer.sign(std::move(input))
    } -> std::same_as<boost::asio::awaitable<std::expected<typename S::Output, typename S::Error>>>;
};

namespace sign_flow_detail {
template <class Out, class Op>
boost::asio::awaitable<std::expected<Out, Op>> refused_unsent(Op error) {
    co_return std::unexpected(std::move(error));
}
}  // namespace sign_flow_detail

// The one-shot runner: the caller's whole input as a stream's one piece and its end, in
// the caller's frame, without the stream's task and channels. A plain call, awaited at once:
// the piece's lines are written as it is called, and the signer's own step is the only frame
// (an input refused unsent takes one of its own).
template <WholeInputSigner S>
[[nodiscard]] boost::asio::awaitable<std::expected<typename S::Output, typename S::Error>> sign_whole_input(
    S& signer, StreamBytes input) {
    streaming_detail::log_piece_received();
    if (!signer.input_limit().admits(input.size())) {
        return sign_flow_detail::refused_unsent<typename S::Output>(
            core::to_operation_error<typename S::Error>(core::DataError(core::DataErrorKind::DataLenRange)));
    }
    streaming_detail::log_input_ended();
    return signer.sign(std::move(input));
}

// The one-shot runner given up unfed: nothing is signed or sent; the lines of a stream whose
// task finds its input ended and nobody waiting for the result.
template <WholeInputSigner S>
void give_up_whole_input(const S& /*signer*/) {
    streaming_detail::log_input_ended();
    streaming_detail::log_final_undelivered();
}

// What most families share in their record: a failure after approving deletes the
// approval, and a quorum failure is a provider InternalError wrapping it.
template <class SetupErrorT, class ErrorT, class OutputT>
struct SignFamilyDefaults {
    using SetupError = SetupErrorT;
    using Error = ErrorT;
    using Output = OutputT;
    static constexpr bool kDeletesFailedApproval = true;
    // Whether a gathered stream's input stays locked, and kept, while it is signed (a
    // calculator asking meanwhile waits and then counts it); otherwise it is taken.
    static constexpr bool kSignsUnderInputLock = false;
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

template <SignFamily M>
using SignStreams = MessageStreams<typename M::Output, typename M::Error>;

namespace sign_flow_detail {
// What the flow holds while the family's set-up runs: the session and the approval, or its
// steps, to settle.
struct SignHold {
    std::shared_ptr<SessionState> session;
    SignApproval approval;
};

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

// The end of a family's set-up: its opening becomes the streams, the family's sign step
// followed by the approval's settling when the operation brought one. Handed to the body
// by the flow; without an approval or steps it holds nothing.
template <SignFamily M>
class SignClosing {
public:
    // Made by the flow only: null where it holds nothing.
    explicit SignClosing(sign_flow_detail::SignHold* hold) noexcept : hold_(hold) {}

    [[nodiscard]] SignStreams<M> streams(SignOpening<M> opened, const boost::asio::any_io_executor& executor) {
        using Out = typename M::Output;
        using Err = typename M::Error;
        if (hold_ == nullptr) {
            // Neither an approval nor steps to keep: the family's own step is the final step.
            return open_message_streams<Out, Err>(executor, std::move(opened.calculator), std::move(opened.update),
                                                  std::move(opened.sign));
        }
        const bool approved = hold_->approval.holds();
        // The approval goes with the stream: the set-up has nothing left to delete.
        auto run = std::make_shared<sign_flow_detail::SignRun<M>>(sign_flow_detail::SignRun<M>{
            hold_->session, std::exchange(hold_->approval, SignApproval(std::nullopt, {})), std::move(opened.sign)});
        FinalStep<Out, Err> final_step;
        AfterStream after;
        // Without an approval a stream that ends early has nothing to delete: no after step.
        if (M::kDeletesFailedApproval && approved) after = [run] { return sign_flow_detail::sign_after<M>(run); };
        // Without an approval to settle, the family's own step is the final step.
        if (approved) {
            final_step = [run] { return sign_flow_detail::sign_final<M>(run); };
        } else {
            final_step = [run] { return run->sign(); };
        }
        return open_message_streams<Out, Err>(executor, std::move(opened.calculator), std::move(opened.update),
                                              std::move(final_step), std::move(after));
    }

private:
    sign_flow_detail::SignHold* hold_;
};

// The stream runner of a whole-input signer: the pieces gathered in the stream's own block
// up to the signer's limit, then signed whole by the final step.
template <WholeInputSigner S>
struct GatheredSign {
    explicit GatheredSign(S s) : signer(std::move(s)) {}
    S signer;
    PendingBufferState pending;
};

namespace sign_flow_detail {
// The buffer's lock is usually free here: the caller's length query is over.
template <SignFamily M, WholeInputSigner S>
boost::asio::awaitable<std::expected<typename M::Output, typename M::Error>> sign_gathered(
    std::shared_ptr<GatheredSign<S>> stream) {
    auto held = co_await stream->pending.lock.write();
    if constexpr (M::kSignsUnderInputLock) {
        StreamBytes input = stream->pending.bytes;
        co_return co_await stream->signer.sign(std::move(input));
    } else {
        StreamBytes input = take_sign_input(stream->pending, std::move(held));
        co_return co_await stream->signer.sign(std::move(input));
    }
}
}  // namespace sign_flow_detail

// The stream's opening for a signer the set-up made; `calculator` reads the buffer `pending_of`
// gives it.
template <SignFamily M, WholeInputSigner S>
[[nodiscard]] SignOpening<M> gathered_opening(std::shared_ptr<GatheredSign<S>> stream,
                                              std::unique_ptr<ExpectedLengthCalculator<typename M::Error>> calculator) {
    const PendingBuffer pending(stream, &stream->pending);
    UpdateStep<typename M::Error> update = [pending, limit = stream->signer.input_limit()](StreamBytes piece) {
        return append_sign_input<typename M::Error>(pending, std::move(piece), limit);
    };
    return SignOpening<M>{std::move(calculator), std::move(update),
                          [stream] { return sign_flow_detail::sign_gathered<M>(stream); }};
}

// The buffer a gathered stream's calculator reads.
template <WholeInputSigner S>
[[nodiscard]] PendingBuffer pending_of(const std::shared_ptr<GatheredSign<S>>& stream) {
    return PendingBuffer(stream, &stream->pending);
}

// The flow with an approval or steps to keep: the approval, then the family's `open`; a set-up
// that fails after approving deletes the approval before its error is returned, when the
// family deletes failed approvals. The set-up's arguments wait in this frame.
template <SignFamily M, class Open, class... Args>
[[nodiscard]] boost::asio::awaitable<std::expected<SignStreams<M>, typename M::SetupError>> open_approved_sign_flow(
    std::shared_ptr<SessionState> session, SignApproval approval, Open open, Args... args) {
    sign_flow_detail::SignHold hold{std::move(session), std::move(approval)};
    if (hold.approval.holds()) {
        if (auto approved = co_await hold.approval.approve(); !approved) {
            co_return std::unexpected(M::approve_error(std::move(approved.error())));
        }
    }
    auto streams = co_await open(SignClosing<M>(&hold), std::move(args)...);
    if (!streams && M::kDeletesFailedApproval && hold.approval.holds()) {
        co_await hold.approval.discard(*hold.session, M::kApproval);
    }
    co_return streams;
}

// The set-up of every signing family: `open(closing, args...)`, the family's own steps (key
// check, digest or pending buffer, length rule) ending in `closing.streams(...)`. A plain
// call: without an approval or steps the flow adds nothing, and the set-up's own frame makes
// the streams.
template <SignFamily M, class Open, class... Args>
[[nodiscard]] boost::asio::awaitable<std::expected<SignStreams<M>, typename M::SetupError>> open_sign_flow(
    std::shared_ptr<SessionState> session, SignApproval approval, Open open, Args... args) {
    if (!approval.holds() && !approval.has_steps()) return open(SignClosing<M>(nullptr), std::move(args)...);
    return open_approved_sign_flow<M>(std::move(session), std::move(approval), std::move(open), std::move(args)...);
}

}  // namespace velmora::session
