/*
 * Signs and verifies with an ML-DSA key by gathering the caller's input in locked buffers and
 * sending it to an HSM as one command when the input ends. Signing sets up a shared check that
 * asks for the key's signature length; the length calculator, the sign command and, for
 * ExternalPure, the message limit all read that answer. Verification finds the key handle at
 * set-up and keeps it in its stream record, while signing looks it up when the request is made.
 * The closures handed to the stream openers share the buffers and records, which therefore outlive
 * the set-up coroutines.
 */
#include "session/mechanisms/sign/mldsa/mldsa.hpp"

#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "codec/eddsa_commands.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/mechanisms/sign/mldsa/mldsa_errors.hpp"
#include "session/mechanisms/sign/mldsa/mldsa_length.hpp"
#include "session/mechanisms/sign/sign_flow.hpp"
#include "session/mechanisms/sign/validate_key_for_sign_verify.hpp"
#include "session/records/session_utils.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace mldsa_detail {
// What the sign request needs once set-up has returned. The request closure holds it through a
// shared pointer, and its buffer is the one the input closure fills.
struct MldsaSignStream {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    MldsaSignLengthCheck signature_length;
    codec::MldsaInterface interface = codec::MldsaInterface::ExternalPure;
    DriverIo io;
    PendingBuffer pending;
};
// The verification counterpart: two buffers, as message and signature arrive as separate kinds of
// piece, and no length check, as the signature's own length is used instead.
struct MldsaVerifyStream {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    // Found by mldsa_verify_init and used unchanged by the request.
    std::uint64_t key_handle = 0;
    codec::MldsaInterface interface = codec::MldsaInterface::ExternalPure;
    DriverIo io;
    PendingBuffer data;
    PendingBuffer signature;
};

// The signature uses its approval up; a failed operation deletes it, as every signing family does.
struct MldsaSignFamily : SignFamilyDefaults<MldsaSetupError, MldsaSignError, StreamBytes> {
    static constexpr SignApprovalTexts kApproval{
        .log_target = kMldsaSignCommonLogTarget,
        .delete_failed = "Quorum token approved for a failed ML-DSA operation could not be deleted. Error: ",
    };
    // A failed approval is reported as a set-up error that carries the approval's error as its
    // field.
    static SetupError approve_error(ApproveTokenError error) {
        return MldsaSetupError(MldsaSetupError::Kind::QuorumApproval, {core::Field::value(std::move(error))});
    }
};
}  // namespace mldsa_detail
using mldsa_detail::MldsaSignFamily;
using mldsa_detail::MldsaSignStream;
using mldsa_detail::MldsaVerifyStream;

// A signature and its message together.
constexpr std::size_t kMldsaSignatureAndMessage = 15945;

namespace {

// For data that is missing or too long. It is a template because signing and verification have
// different error types.
template <class Op>
Op mldsa_len_range() {
    return core::to_operation_error<Op>(core::DataError(core::DataErrorKind::DataLenRange));
}

// Kept apart from the data error so the caller can tell which of the two inputs has the wrong
// length.
MldsaVerifyError mldsa_signature_len_range() {
    return core::to_operation_error<MldsaVerifyError>(core::SignatureError(core::SignatureErrorKind::SignatureDataLenRange));
}

// For lengths the HSM itself got wrong: a provider error, not one that blames the caller's data.
// Set-up uses it for an unsupported length, the sign command for a mismatch.
template <class Op>
Op mldsa_internal(session::MldsaSignatureLengthErrorKind kind, std::vector<core::Field> fields) {
    return core::to_operation_error<Op>(
        core::ProviderError::internal(session::MldsaSignatureLengthError(kind, std::move(fields))));
}

// ---------------------------------------------------------------- the key's signature length
asio::awaitable<std::expected<std::uint32_t, MldsaSignValidationError>> mldsa_probe_length(
    std::shared_ptr<SessionState> session, HsmKey key, DriverIo io) {
    // The arguments are taken by value because this coroutine may still be running after set-up
    // has returned; its own shared pointer keeps alive the record that internal() refers to.
    co_return co_await send_mldsa_sign_init_validation_request(session->internal(), key, io);
}

// Takes the check by reference, so the caller must keep it alive until the await ends; the stream
// record and the calculator do so here.
asio::awaitable<std::expected<std::uint32_t, MldsaSignError>> mldsa_await_length(const MldsaSignLengthCheck& check) {
    auto polled = co_await check.poll();
    co_return key_check_answer<MldsaSignError>(std::move(polled), session::mldsa_sign_error_from_sign_validation_error);
}

// Creates the length check and, when the session asks for validation at init, waits for its answer
// so that an unusable key fails the set-up.
asio::awaitable<std::expected<MldsaSignLengthCheck, MldsaSetupError>> mldsa_sign_init(std::shared_ptr<SessionState> session,
                                                                                      HsmKey key, DriverIo io) {
    platform::log(LogLevel::trace, kMldsaSignCommonLogTarget, "Successfully retrieved HSM key for ML-DSA Sign");
    // An asio awaitable does not run until it is awaited or spawned, so no request is sent by this
    // line.
    MldsaSignLengthCheck check(mldsa_probe_length(session, key, io));
    const auto executor = co_await asio::this_coro::executor;
    const auto at_init = key_check_at_init<MldsaSetupError>(
        session->internal(), check, session::mldsa_setup_error_from_get_connections_error, executor);
    if (!at_init) co_return std::unexpected(at_init.error());
    // The length is not awaited here in this case. A probe error then reaches whoever reads the
    // check first: mldsa_sign_body for ExternalPure, otherwise the calculator or the request.
    if (!*at_init) co_return check;
    auto polled = co_await check.poll();
    auto length =
        key_check_answer<MldsaSetupError>(std::move(polled), session::mldsa_setup_error_from_sign_validation_error);
    if (!length) co_return std::unexpected(std::move(length.error()));
    platform::log(LogLevel::trace, kMldsaSignCommonLogTarget,
                  "Successfully retrieved the signature length {} for ML-DSA sign operation during sign init", *length);
    // The length itself is not returned; later readers poll the same check and get the same
    // answer.
    co_return check;
}

}  // namespace

// Named, not anonymous: a coroutine frame of the driver holds the records.
namespace mldsa_detail {

// A signature of another length than the key's counts against the HSM, as a refused answer
// does.
struct MldsaSignCommand {
    using Error = MldsaSignError;
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable};

    // The members are filled by position in mldsa_sign_request_body, so their order matters.
    std::uint64_t key_handle = 0;
    StreamBytes data;
    std::uint32_t signature_length = 0;
    codec::MldsaInterface interface = codec::MldsaInterface::ExternalPure;

    // Being const, it leaves the data in the command, so the request can be built again for
    // another session handle.
    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_mldsa_sign_request(session_handle, key_handle, data, signature_length, interface);
    }
    [[nodiscard]] std::expected<StreamBytes, MldsaSignError> answer(marshaling::HsmResponse response) const {
        auto signature = codec::process_mldsa_sign_response(std::move(response));
        if (!signature) return std::unexpected(session::mldsa_sign_error_from_response_error(std::move(signature.error())));
        // The length was promised to the caller by the calculator, so a different one cannot be
        // passed on. With 3309 expected and 2420 received, the error carries 2420 and 3309, in
        // that order.
        if (signature->size() != signature_length) {
            return std::unexpected(mldsa_internal<MldsaSignError>(session::MldsaSignatureLengthErrorKind::Mismatch,
                                                                  core::payload(signature->size(), signature_length)));
        }
        return std::move(*signature);
    }
    // Reads a failure by its origin: the request's own error is converted, while an error from
    // answer() is already a MldsaSignError and passes through unchanged.
    template <class E>
    static Error error(CommandFailure<E, Error> failure) {
        return failure.read(
            [](E error) -> Error {
                return session::mldsa_sign_error_from_request_error(std::move(error));
            },
            [](Error error) -> Error { return error; },
            logged_choice_error,
            standard_connection_error);
    }
};

// Unlike signing, the answer holds nothing to compare with an expected length, so answer() only
// parses the response.
struct MldsaVerifyCommand {
    using Error = MldsaVerifyError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kMldsaVerifyCommonLogTarget,
        .processed = "Successfully processed ML-DSA Verify response from HSM",
    };

    std::uint64_t key_handle = 0;
    StreamBytes data;
    StreamBytes signature;
    codec::MldsaInterface interface = codec::MldsaInterface::ExternalPure;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_mldsa_verify_request(session_handle, key_handle, data, signature, interface);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_signature_verify_response(std::move(response));
    }
    // Here answer() fails with a plain firmware error, so the mapping to MldsaVerifyError happens
    // in this function and not in answer(), as it does for signing.
    template <class E>
    static Error error(CommandFailure<E, core::FirmwareError> failure) {
        return failure.read(
            [](E error) -> Error {
                return session::mldsa_verify_error_from_request_error(std::move(error));
            },
            [](core::FirmwareError error) -> Error {
                return session::mldsa_verify_error_from_firmware_error(std::move(error));
            },
            logged_choice_error,
            standard_connection_error);
    }
};

}  // namespace mldsa_detail

namespace {

// ---------------------------------------------------------------- the sign request
asio::awaitable<std::expected<StreamBytes, MldsaSignError>> mldsa_sign_request_body(
    std::shared_ptr<MldsaSignStream> stream) {
    // The guard is passed on together with the buffer, so the bytes are taken while the lock is
    // held and no piece can be appended halfway.
    auto data_held = co_await stream->pending->lock.write();
    StreamBytes data = take_sign_input(*stream->pending, std::move(data_held));
    platform::log(LogLevel::trace, kMldsaSignCommonLogTarget, "Total data length for ML-DSA Sign with interface {}: {}",
                  name_of(stream->interface), data.size());
    // Checked before the length is awaited, so empty input gets the data length error whatever the
    // probe answered.
    if (data.empty()) co_return std::unexpected(mldsa_len_range<MldsaSignError>());
    // Comes from the shared check, so it is the same length the calculator reported to the caller.
    const auto length = co_await mldsa_await_length(stream->signature_length);
    if (!length) co_return std::unexpected(length.error());
    platform::log(LogLevel::trace, kMldsaSignCommonLogTarget, "Signature length for ML-DSA Sign with interface {}: {}",
                  name_of(stream->interface), *length);

    const BreltonSessionInternal& record = stream->session->internal();
    // The availability is refreshed now because the caller may have spent a long time sending
    // input since set-up.
    const auto availability = co_await update_key_availability(record, stream->key);
    auto available = sign_key_handle<MldsaSignError>(availability);
    if (!available) co_return std::unexpected(std::move(available.error()));
    RequestTarget target = OneKey{stream->key};
    // The length goes into the command twice over in effect: it is part of the request and the
    // measure for the answer.
    mldsa_detail::MldsaSignCommand command{*available, std::move(data), *length, stream->interface};
    auto signature = co_await run_session_request(record, std::move(target), std::move(command), stream->io);
    if (!signature) co_return std::unexpected(std::move(signature.error()));
    // Only the signature leaves the driver's result; the rest of it is dropped.
    co_return std::move(signature->value);
}

// ---------------------------------------------------------------- verification
asio::awaitable<std::expected<std::uint64_t, MldsaSetupError>> mldsa_verify_init(const BreltonSessionInternal& session,
                                                                                HsmKey key, DriverIo io) {
    platform::log(LogLevel::trace, kMldsaVerifyCommonLogTarget, "Successfully retrieved HSM key for ML-DSA Verify");
    // The handle is needed at set-up even when validation is off, because the stream record stores
    // it for the request.
    const auto availability = co_await update_key_availability(session, key);
    auto available =
        sign_key_handle<MldsaSetupError>(availability, session::mldsa_setup_error_from_get_connections_error);
    if (!available) co_return std::unexpected(std::move(available.error()));
    const std::uint64_t handle = *available;
    platform::log(LogLevel::trace, kMldsaVerifyCommonLogTarget, "HSM key handle is {} for ML-DSA Verify", handle);
    const auto at_init = sign_checks_key_at_init<MldsaSetupError>(session, session::mldsa_setup_error_from_get_connections_error);
    if (!at_init) co_return std::unexpected(at_init.error());
    // Without validation at init the key is not checked here, and an unsuitable one shows up only
    // when the verify request is answered.
    if (!*at_init) co_return handle;
    auto checked = co_await validate_key_for_mldsa_verify(session, key, handle, io);
    if (!checked) co_return std::unexpected(session::mldsa_setup_error_from_validation_error(std::move(checked.error())));
    platform::log(LogLevel::trace, kMldsaVerifyCommonLogTarget, "Successfully validated ML-DSA key for verify with cluster retry");
    platform::log(LogLevel::trace, kMldsaVerifyCommonLogTarget,
                  "Successfully validated ML-DSA key for verify operation during verify init");
    co_return handle;
}

// Each buffer is capped at the most any ML-DSA key takes; a refused piece is not kept.
asio::awaitable<std::expected<void, MldsaVerifyError>> mldsa_verify_update(PendingBuffer data, PendingBuffer signature,
                                                                           VerifyMessage message) {
    // Pieces of the two kinds may come in any order, as each goes to its own buffer. Any kind
    // other than Signature counts as data.
    const bool is_signature = message.kind == VerifyMessage::Kind::Signature;
    const PendingBuffer& buffer = is_signature ? signature : data;
    // Held across both the size check and the insert; otherwise two pieces could each fit alone
    // and together exceed the cap.
    auto guard = co_await buffer->lock.write();
    // With 4000 signature bytes held, 627 more make 4627 and are kept, while 628 are refused. The
    // tighter limit for the actual signature length is applied in mldsa_verify_request_body, when
    // both inputs are complete.
    if (buffer->bytes.size() + message.bytes.size() > (is_signature ? kMldsaLongestSignature : kMldsaLongestData)) {
        co_return std::unexpected(is_signature ? mldsa_signature_len_range() : mldsa_len_range<MldsaVerifyError>());
    }
    buffer->bytes.insert(buffer->bytes.end(), message.bytes.begin(), message.bytes.end());
    co_return std::expected<void, MldsaVerifyError>{};
}

asio::awaitable<std::expected<VerifyVerdict, MldsaVerifyError>> mldsa_verify_request_body(
    std::shared_ptr<MldsaVerifyStream> stream) {
    auto data_held = co_await stream->data->lock.write();
    StreamBytes data = take_sign_input(*stream->data, std::move(data_held));
    auto signature_held = co_await stream->signature->lock.write();
    StreamBytes signature = take_sign_input(*stream->signature, std::move(signature_held));
    platform::log(LogLevel::trace, kMldsaVerifyCommonLogTarget,
                  "ML-DSA Verify with interface {}: data length {}, signature length {}", name_of(stream->interface),
                  data.size(), signature.size());
    // A missing signature also gives the data length error, not the signature one.
    if (data.empty() || signature.empty()) co_return std::unexpected(mldsa_len_range<MldsaVerifyError>());
    // The combined limit is for the message itself, so the other interfaces go to the HSM with
    // only the buffer caps applied.
    if (stream->interface == codec::MldsaInterface::ExternalPure) {
        // Verification never asks the HSM for the key's length, so the limit follows from the
        // signature supplied: one of 3309 bytes allows 12636 bytes of data, and 12637 are refused.
        const auto longest = mldsa_max_message_length(signature.size());
        if (!longest) {
            platform::log(LogLevel::err, kMldsaVerifyWithLogTarget,
                          "ML-DSA signature length {} is not supported. Valid lengths are 2420 (ML-DSA-44), 3309 "
                          "(ML-DSA-65), or 4627 (ML-DSA-87)",
                          signature.size());
            co_return std::unexpected(mldsa_signature_len_range());
        }
        if (data.size() > *longest) co_return std::unexpected(mldsa_len_range<MldsaVerifyError>());
    }
    RequestTarget target = OneKey{stream->key};
    mldsa_detail::MldsaVerifyCommand command{stream->key_handle, std::move(data), std::move(signature),
                                             stream->interface};
    auto verified = co_await run_session_request(stream->session->internal(), std::move(target), std::move(command), stream->io);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    // A rejected signature has already left as an error above, so reaching this line means the HSM
    // accepted it.
    co_return VerifyVerdict{0};
}

}  // namespace

std::optional<std::size_t> mldsa_max_message_length(std::size_t signature_length) noexcept {
    // Tested before the subtraction, which is unsigned and would wrap for a length above the
    // combined limit.
    if (signature_length != 2420 && signature_length != 3309 && signature_length != 4627) return std::nullopt;
    // For example, 15945 - 2420 = 13525, which is also kMldsaLongestData, and 15945 - 4627 =
    // 11318.
    return kMldsaSignatureAndMessage - signature_length;
}

// The names used in log lines. Two differ from their enumerators: Internal reads InternalMsg and
// MsgExternalMu reads ExternalMu.
std::string_view name_of(codec::MldsaInterface interface) noexcept {
    switch (interface) {
        case codec::MldsaInterface::ExternalPure: return "ExternalPure";
        case codec::MldsaInterface::ExternalCustomPrehash: return "ExternalCustomPrehash";
        case codec::MldsaInterface::Internal: return "InternalMsg";
        case codec::MldsaInterface::MsgExternalMu: return "ExternalMu";
    }
    // Reached only by a value that is none of the enumerators above; the switch has no default.
    return "Unknown";
}

// A fixed text: it does not tell whether the length has been answered yet.
std::string MlDsaSignExpectedLengthCalculator::debug() const {
    return "MlDsaSignExpectedLengthCalculator { validate_mldsa_key_for_sign_and_get_signature_length_future: "
           "SharableMaybeDoneFuture }";
}

// The input length is ignored because the signature's size depends on the key alone.
asio::awaitable<std::expected<std::size_t, MldsaSignError>> MlDsaSignExpectedLengthCalculator::expected_output_length(
    std::size_t /*input_length*/, bool is_final) {
    // Awaited on calls that are not final too, so a failed probe is reported there and not hidden
    // behind a 0.
    const auto length = co_await mldsa_await_length(check_);
    if (!length) co_return std::unexpected(length.error());
    // For a 3309-byte key this gives 0 until the final call and 3309 on it.
    const std::size_t out = is_final ? std::size_t{*length} : 0;
    platform::log(LogLevel::trace, kMldsaSignLogTarget, "Expected signature length: {}, is_final: {}", out, is_final);
    co_return out;
}

namespace {

// The family's own set-up: the key's probe and, for the pure interface, the longest message
// its signature length leaves room for.
asio::awaitable<std::expected<MldsaSignStreams, MldsaSetupError>> mldsa_sign_body(
    SignClosing<MldsaSignFamily> closing, std::shared_ptr<SessionState> session, HsmKey key,
    codec::MldsaInterface interface, DriverIo io) {
    // One buffer, shared by the input closure and the stream record; the request must read what
    // the closure appended.
    auto pending = make_pending_buffer();
    auto checked = co_await mldsa_sign_init(session, key, io);
    if (!checked) co_return std::unexpected(std::move(checked.error()));

    // External mu data is checked by the request; the buffer still holds no more than any key takes.
    std::size_t limit = kMldsaLongestData;
    // Only this interface has to wait for the length during set-up, even if the session does not
    // validate at init, since the limit must be known before the first piece arrives.
    if (interface == codec::MldsaInterface::ExternalPure) {
        auto polled = co_await checked->poll();
        auto length =
            key_check_answer<MldsaSetupError>(std::move(polled), session::mldsa_setup_error_from_sign_validation_error);
        if (!length) co_return std::unexpected(std::move(length.error()));
        const auto longest = mldsa_max_message_length(*length);
        // A length from the HSM that matches no ML-DSA size leaves no limit to compute, so set-up
        // fails with an internal error.
        if (!longest) {
            co_return std::unexpected(mldsa_internal<MldsaSetupError>(session::MldsaSignatureLengthErrorKind::Unsupported,
                                                                      core::payload(*length)));
        }
        limit = *longest;
    }
    // The calculator and the stream record get copies of the same check, so both see one answer to
    // one probe.
    auto calculator = std::make_unique<MlDsaSignExpectedLengthCalculator>(*checked);
    // The session, key and io are moved only now, after mldsa_sign_init has taken its copies.
    auto stream = std::make_shared<MldsaSignStream>(
        MldsaSignStream{std::move(session), std::move(key), *checked, interface, std::move(io), pending});
    const auto executor = co_await asio::this_coro::executor;
    // The first closure runs for input pieces and the second makes the request at the end. The
    // second owns the stream record, which keeps the session and key alive until the signature is
    // made.
    co_return closing.streams(SignOpening<MldsaSignFamily>{std::move(calculator),
                                                           [pending, limit](StreamBytes piece) {
                                                               // A piece that would pass the limit is refused while
                                                               // sending, before any sign command is built.
                                                               return append_sign_input<MldsaSignError>(
                                                                   pending, std::move(piece), {limit, nullptr});
                                                           },
                                                           [stream] { return mldsa_sign_request_body(stream); }},
                              executor);
}

}  // namespace

asio::awaitable<std::expected<MldsaSignStreams, MldsaSetupError>> mldsa_sign(std::shared_ptr<SessionState> session,
                                                                            HsmKey key,
                                                                            std::optional<core::QuorumApproval> approval,
                                                                            QuorumSteps steps,
                                                                            codec::MldsaInterface interface,
                                                                            const DriverIo& io) {
    // Checked before the approval is handed to the flow, so a cluster without the feature leaves
    // the approval unused.
    if (auto allowed = check_server_feature<MldsaSetupError>(session->internal(), cluster::Feature::AllowMldsa,
                                                             "MlDsa Sign not available");
        !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    // The flow and the sign body each need an owner of the session. Copying first matters:
    // argument evaluation order is not fixed, so copying and moving the same pointer within one
    // call could pass on a null one.
    auto held = session;
    // The arguments after the function pointer match the parameters of mldsa_sign_body that follow
    // its closing object.
    co_return co_await open_sign_flow<MldsaSignFamily>(std::move(held), SignApproval(std::move(approval), std::move(steps)),
                                                       &mldsa_sign_body, std::move(session), std::move(key), interface,
                                                       DriverIo(io));
}

asio::awaitable<std::expected<MldsaVerifyStreams, MldsaSetupError>> mldsa_verify(std::shared_ptr<SessionState> session,
                                                                                HsmKey key,
                                                                                codec::MldsaInterface interface,
                                                                                const DriverIo& io) {
    // Comes before the buffers and the key lookup, so an unsupported cluster costs no request for
    // the key.
    if (auto allowed = check_server_feature<MldsaSetupError>(session->internal(), cluster::Feature::AllowMldsa,
                                                             "MlDsa Verify not available");
        !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    auto data = make_pending_buffer();
    auto signature = make_pending_buffer();
    // Receives a reference into the session, so the shared pointer must stay here until this await
    // ends; it is moved into the record only afterwards.
    auto handle = co_await mldsa_verify_init(session->internal(), key, io);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    // The fields are set by position, with data before signature; both have the same type, so
    // swapping them would still compile.
    auto stream = std::make_shared<MldsaVerifyStream>(
        MldsaVerifyStream{std::move(session), std::move(key), *handle, interface, io, data, signature});
    const auto executor = co_await asio::this_coro::executor;
    // The update closure shares the buffers with the record and the request closure owns the
    // record, so neither depends on this coroutine's frame.
    co_return open_message_streams<VerifyVerdict, MldsaVerifyError, VerifyMessage>(
        executor, std::make_unique<MlDsaVerifyExpectedLengthCalculator>(),
        [data, signature](VerifyMessage message) { return mldsa_verify_update(data, signature, std::move(message)); },
        [stream] { return mldsa_verify_request_body(stream); });
}

}  // namespace velmora::session
