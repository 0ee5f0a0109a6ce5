/*
 * Runs RSA PKCS#1 v1.5 sign-recover and verify-recover as streams in front of HSM commands that
 * take their whole input at once. A set-up settles the modulus size, creates one shared pending
 * buffer and starts a detached task; the caller gets the sending end for pieces, the receiving end
 * for results, and a length calculator. An accepted piece is only appended to the buffer, and the
 * HSM does the operation in the final step, once the input has ended. The stream structs keep
 * session, key and buffer alive until then.
 */
#include "session/mechanisms/sign/rsa/rsa_pkcs_recover.hpp"

#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/log_context.hpp"
#include "codec/rsa_commands.hpp"
#include "codec/rsa_secret_answers.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_key_checks.hpp"
#include "session/mechanisms/sign/rsa_init_commands.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/key_validation_errors.hpp"
#include "session/records/session_utils.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using RecoverErr = session::RsaPkcsRecoverError;
using SetupErr = session::RsaPkcsRecoverSetupError;

// Named rather than anonymous: coroutine frames of the templates below hold these types.
namespace rsa_pkcs_recover_detail {

template <class Op>
Op recover_data_len_range() {
    return core::to_operation_error<Op>(core::DataError(core::DataErrorKind::DataLenRange));
}

template <class Op>
Op recover_internal(core::InnerErrorBox inner) {
    return core::to_operation_error<Op>(core::ProviderError::internal(std::move(inner)));
}

// The buffered length plus the announced one, or nothing when it overflows.
asio::awaitable<std::optional<std::size_t>> recover_total(const PendingBuffer& pending, std::size_t input_length) {
    const std::size_t held = co_await pending_length(pending);
    // Comparing against the room that is left avoids doing the addition that could wrap. With 10
    // bytes held and an announced length of the maximum minus 5, the room is 5, 10 is more than
    // that, and the result is empty.
    if (held > std::numeric_limits<std::size_t>::max() - input_length) co_return std::nullopt;
    co_return held + input_length;
}

// What the caller's result carries; recovered data leaves secret memory only here.
inline StreamBytes recover_caller_bytes(StreamBytes bytes) { return bytes; }
// This overload copies out of the secret buffer and leaves the original to its owner. An rvalue
// SecretVec binds here too, so moving the final result in does not avoid the copy.
inline StreamBytes recover_caller_bytes(const secret_alloc::SecretVec& bytes) {
    const auto slice = bytes.as_slice();
    return StreamBytes(slice.begin(), slice.end());
}

// The final step takes no arguments because its closure holds the shared stream state. The stream
// task calls it at most once, after the input has ended without a refused piece.
template <class Out>
using RecoverFinal = std::function<asio::awaitable<std::expected<Out, RecoverErr>>()>;

// One result per piece and one for the end. The first refused piece decides the outcome:
// every later piece is answered with its error unread, and the end delivers it without
// running the final step.
template <class Out>
asio::awaitable<void> recover_run_stream(async::Receiver<StreamBytes> data, async::Sender<RsaPkcsRecoverResult> results,
                                         UpdateStep<RecoverErr> update, RecoverFinal<Out> final_step) {
    // Holds the first refusal for the rest of the stream. If the second of three pieces is
    // refused, the caller receives an empty success, then the error for pieces two and three, then
    // the same error once more for the end: four results in all.
    std::optional<RecoverErr> refused;
    while (auto piece = co_await data.recv()) {
        streaming_detail::log_piece_received();
        // Success without data is the normal answer to a piece, since output exists only after the
        // final step.
        RsaPkcsRecoverResult answer(std::nullopt);
        if (refused) {
            // Copied, not moved: the same error is still needed for later pieces and for the end.
            answer = std::unexpected(*refused);
        } else {
            auto updated = co_await update(std::move(*piece));
            if (!updated) {
                // The copy into refused has to come before the move on the next line, which
                // empties the original.
                refused = updated.error();
                answer = std::unexpected(std::move(updated.error()));
            }
        }
        // A failed send means the receiving end is gone. The task stops there, so neither the
        // remaining pieces nor the final step are processed.
        if (!results.send(std::move(answer))) {
            streaming_detail::log_update_undelivered();
            co_return;
        }
    }
    streaming_detail::log_input_ended();
    // Checked before the final step so that no HSM request is made for a result nobody can
    // receive.
    if (results.is_closed()) {
        streaming_detail::log_final_undelivered();
        co_return;
    }
    if (refused) {
        // This is the last use of the stored refusal, so it can be moved out. Returning afterwards
        // is what keeps the final step from running on a buffer that lacks the refused piece.
        if (!results.send(RsaPkcsRecoverResult(std::unexpect, std::move(*refused)))) {
            streaming_detail::log_final_undelivered();
        }
        co_return;
    }
    auto out = co_await final_step();
    if (!out) {
        if (!results.send(RsaPkcsRecoverResult(std::unexpect, std::move(out.error())))) {
            streaming_detail::log_final_undelivered();
        }
        co_return;
    }
    // Nobody to hand it to: it is dropped where it is.
    if (results.is_closed()) {
        streaming_detail::log_final_undelivered();
        co_return;
    }
    // The overload of recover_caller_bytes follows from Out: signature bytes are passed through,
    // while recovered data is copied out of its SecretVec. The closed check above comes first so
    // that this copy is not made for nobody.
    if (!results.send(RsaPkcsRecoverResult(std::in_place, recover_caller_bytes(std::move(*out))))) {
        streaming_detail::log_final_undelivered();
    }
}

template <class Out>
RsaPkcsRecoverStreams recover_open(const asio::any_io_executor& executor,
                                   std::unique_ptr<ExpectedLengthCalculator<RecoverErr>> calculator, UpdateStep<RecoverErr> update,
                                   RecoverFinal<Out> final_step) {
    // Each channel is split between the task and the caller. The task owns the end that reads
    // pieces and the end that sends results, and the caller gets the opposite ends.
    auto [data_sender, data_receiver] = async::make_channel<StreamBytes>();
    auto [result_sender, result_receiver] = async::make_channel<RsaPkcsRecoverResult>();
    // The task is detached and outlives this call, so everything it uses is moved into its
    // coroutine frame or kept alive by the shared pointers inside the two closures. It ends when
    // the input ends or when a result can no longer be delivered.
    async::spawn_with_log_context(executor, recover_run_stream<Out>(std::move(data_receiver), std::move(result_sender),
                                                                    std::move(update), std::move(final_step)))
        .detach();
    return RsaPkcsRecoverStreams{std::move(data_sender), std::move(result_receiver), std::move(calculator)};
}

template <class Op>
Op recover_availability_failed(std::uint64_t handle) {
    return core::to_operation_error<Op>(
        core::KeyUsageError::availability_check_failed(std::to_string(handle), kMinimumKeyAvailability));
}

// What the final steps share with the set-up.
struct SignRecoverStream {
    // Shared ownership keeps the session alive for the final step, which may run long after the
    // set-up has returned.
    std::shared_ptr<SessionState> session;
    HsmKey key;
    // The same buffer that the update closure fills and the length calculator reads, not a copy of
    // it.
    PendingBuffer pending;
    std::size_t modulus_size = 0;
    // False means that modulus_size is the assumed size and not one reported by the HSM. It then
    // serves as an upper bound only, and a shorter signature is not padded.
    bool modulus_checked = false;
    DriverIo io;
};

struct VerifyRecoverStream {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    PendingBuffer pending;
    std::size_t modulus_size = 0;
    RecoverIo io;
};

// The pointer is taken by value so that this coroutine's frame owns a share of the stream. The
// request below receives references to the session internals and to io, and both must stay valid
// until it completes.
asio::awaitable<std::expected<StreamBytes, RecoverErr>> sign_recover_final(std::shared_ptr<SignRecoverStream> stream) {
    co_return co_await rsa_pkcs_sign_recover_request(stream->session->internal(), stream->key, stream->pending,
                                                     stream->modulus_size, stream->modulus_checked, stream->io);
}

asio::awaitable<std::expected<secret_alloc::SecretVec, RecoverErr>> verify_recover_final(
    std::shared_ptr<VerifyRecoverStream> stream) {
    co_return co_await rsa_pkcs_verify_recover_request(stream->session->internal(), stream->key, stream->pending,
                                                       stream->modulus_size, stream->io);
}

// The verify probe on the connection chosen at set-up: the modulus size the HSM names. No
// metrics are kept for it.
struct VerifyRecoverProbe : RsaVerifyInitCommand {
    using Error = session::RsaPkcsSignError;
    // Unlike the other commands in this file, the probe sets a refusal charge, and sets it to
    // None.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .channel = CommandChannel::Cryptographic,
        .log_target = kRsaPkcsVerifyRecoverLogTarget,
        .sending = "Successfully created RSA Pkcs init HSM request.",
        .received = "Successfully received Rsa Pkcs init response from HSM.",
        .processed = "Successfully processed Rsa Pkcs init response from HSM.",
        .refusal_charge = RefusalCharge::None,
    };

    template <class E>
    static Error error(CommandFailure<E, codec::RsaPkcsVerifyInitError> failure) {
        // A request that could not be built becomes Provider(InternalError) holding the builder's
        // error. A refusal by the HSM takes the same signing conversion that the separate key
        // checks use.
        return failure.read(
            [](E error) -> Error {
                return recover_internal<Error>(core::InnerErrorBox(std::move(error)));
            },
            [](codec::RsaPkcsVerifyInitError error) -> Error {
                return session::rsa_pkcs_error_from_request_error(session::sign_probe_failure_of(std::move(error)));
            },
            standard_choice_error,
            // The set-up found the connection's session a moment ago; one gone since is the same failure.
            [](core::HsmConnectionError error, ConnectionStep step) -> Error {
                if (step == ConnectionStep::SessionHandle) {
                    return core::to_operation_error<Error>(core::DeviceError(core::DeviceErrorKind::Disconnected));
                }
                return session::rsa_pkcs_error_from_hsm_connection_error(std::move(error));
            });
    }
};

// The final request; the recovered data is read in secret memory and must leave room for
// the padding.
struct VerifyRecoverCommand {
    using Error = RecoverErr;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .channel = CommandChannel::Cryptographic,
        .log_target = kRsaPkcsVerifyRecoverLogTarget,
        .sending = "Successfully created RSA Pkcs VerifyRecover HSM request.",
        .received = "Successfully received Rsa Pkcs VerifyRecover response from HSM.",
        .processed = "Successfully processed Rsa Pkcs VerifyRecover response from HSM.",
    };

    std::uint64_t key_handle = 0;
    marshaling::Bytes signature;
    // Must be at least the padding overhead, because answer() subtracts the overhead without
    // checking. verify_recover refuses a smaller modulus before a stream exists.
    std::size_t modulus_size = 0;

    // Const and without moves, so the command keeps its fields and a request can be built from it
    // again with another session handle.
    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_rsa_pkcs_verify_request(session_handle, key_handle, signature);
    }
    [[nodiscard]] std::expected<secret_alloc::SecretVec, RecoverErr> answer(marshaling::SecretHsmResponse response) const {
        auto recovered = codec::process_rsa_pkcs_secret_response(std::move(response));
        if (!recovered) {
            return std::unexpected(session::rsa_pkcs_error_from_firmware_error(session::RsaPkcsRecoverMember::VerifyRecover,
                                                                               std::move(recovered.error())));
        }
        // The largest plaintext that fits: the modulus size less the bytes the padding takes up.
        const std::size_t maximum = modulus_size - kRsaPkcsPaddingOverhead;
        // Too much recovered data is the fault of the answer and not of the caller's input. It is
        // therefore reported as an internal provider error carrying both lengths, where an
        // oversized input gets DataLenRange.
        if (recovered->size() > maximum) {
            return std::unexpected(
                recover_internal<RecoverErr>(core::InnerErrorBox(session::recovered_data_too_long(recovered->size(), maximum))));
        }
        // Moving hands the SecretVec on as it is, so the plaintext is not copied into ordinary
        // memory at this point.
        return std::move(*recovered);
    }
    static Error error(CommandFailure<codec::RsaPkcsVerifyRequestError, Error> failure) {
        // Errors from answer() already have the caller's type and pass through unchanged; only the
        // builder's, the choice's and the connection's errors need converting.
        return failure.read(
            [](codec::RsaPkcsVerifyRequestError error) -> Error {
                return session::rsa_pkcs_verify_recover_error_from_request_error(std::move(error));
            },
            [](Error error) -> Error { return error; },
            standard_choice_error, standard_connection_error);
    }
};

}  // namespace rsa_pkcs_recover_detail

namespace rrd = rsa_pkcs_recover_detail;

// ---------------------------------------------------------------- length calculators
std::string RsaPkcsSignRecoverExpectedLengthCalculator::debug() const {
    return fmt::format(
        "RsaPkcsSignRecoverExpectedLengthCalculator {{ private_key_modulus_size: {}, maximum_input_length: {}, "
        "pending_buffer: {} }}",
        private_key_modulus_size_, maximum_input_length_, pending_debug(pending_buffer_));
}

asio::awaitable<std::expected<std::size_t, RecoverErr>> RsaPkcsSignRecoverExpectedLengthCalculator::expected_output_length(
    std::size_t input_length, bool is_final) {
    // The query counts what is already buffered plus the announced input, but adds nothing to the
    // buffer, so asking repeatedly has no effect on the stream.
    const auto total = co_await rrd::recover_total(pending_buffer_, input_length);
    if (!total) co_return std::unexpected(rrd::recover_data_len_range<RecoverErr>());
    // The limit is the one the update step applies, so an input that is too long is refused here
    // in the same way as when it is sent.
    if (!check_data_length(*total, maximum_input_length_)) co_return std::unexpected(rrd::recover_data_len_range<RecoverErr>());
    // Pieces before the end produce no output, hence 0. For a 256-byte modulus the answer is 0
    // while is_final is false and 256 once it is true.
    const std::size_t expected = is_final ? private_key_modulus_size_ : 0;
    platform::log(LogLevel::trace, kRsaPkcsSignRecoverLogTarget,
                  "Expected signature length: {}, Expected Input Length: {}, is_final: {}", expected, input_length,
                  is_final);
    co_return expected;
}

std::string RsaPkcsVerifyRecoverExpectedLengthCalculator::debug() const {
    return fmt::format(
        "RsaPkcsVerifyRecoverExpectedLengthCalculator {{ maximum_input_length: {}, maximum_output_length: {}, "
        "pending_buffer: {} }}",
        maximum_input_length_, maximum_output_length_, pending_debug(pending_buffer_));
}

asio::awaitable<std::expected<std::size_t, RecoverErr>> RsaPkcsVerifyRecoverExpectedLengthCalculator::expected_output_length(
    std::size_t input_length, bool is_final) {
    const auto total = co_await rrd::recover_total(pending_buffer_, input_length);
    if (!total) co_return std::unexpected(rrd::recover_data_len_range<RecoverErr>());
    if (!check_data_length(*total, maximum_input_length_)) co_return std::unexpected(rrd::recover_data_len_range<RecoverErr>());
    // An upper bound, not an exact length: the size of the recovered data is known only once the
    // HSM has answered.
    const std::size_t expected = is_final ? maximum_output_length_ : 0;
    platform::log(LogLevel::trace, kRsaPkcsVerifyRecoverLogTarget,
                  "Max expected plaintext length: {}, Expected Input Length: {}, is_final: {}", expected, input_length,
                  is_final);
    co_return expected;
}

// ---------------------------------------------------------------- steps
asio::awaitable<std::expected<void, RecoverErr>> rsa_pkcs_recover_append_data(PendingBuffer pending, StreamBytes chunk,
                                                                      std::size_t maximum) {
    // The lock is held over both the check and the insert. If it were released between them,
    // another writer could add bytes after the check and push the buffer past its maximum.
    auto guard = co_await pending->lock.write();
    const std::size_t held = pending->bytes.size();
    // A sum that overflows is past any limit.
    if (chunk.size() > std::numeric_limits<std::size_t>::max() - held ||
        !check_data_length(held + chunk.size(), maximum)) {
        co_return std::unexpected(rrd::recover_data_len_range<RecoverErr>());
    }
    // A piece is appended whole or not at all. With a maximum of 200 and 150 bytes held, a piece
    // of 60 makes 210 and is refused, and the buffer still holds 150.
    pending->bytes.insert(pending->bytes.end(), chunk.begin(), chunk.end());
    co_return std::expected<void, RecoverErr>{};
}

// With a checked size of 256, a signature of 254 bytes gets two zero bytes in front, one of 256 is
// returned as it is, and one of 257 is an internal provider error. With the size unchecked, the
// 254 bytes stay 254.
std::expected<StreamBytes, RecoverErr> fit_signature_to_modulus(StreamBytes signature, std::size_t modulus_size,
                                                         bool modulus_checked) {
    if (signature.size() > modulus_size) {
        return std::unexpected(
            rrd::recover_internal<RecoverErr>(core::InnerErrorBox(session::signature_too_long(signature.size(), modulus_size))));
    }
    // An HSM may leave out leading zero bytes; the signature is the modulus's length. With
    // the size unchecked only the bound is known, and nothing is added.
    if (modulus_checked && signature.size() < modulus_size) {
        signature.insert(signature.begin(), modulus_size - signature.size(), std::uint8_t{0});
    }
    return signature;
}

namespace rsa_pkcs_recover_detail {

// A signature longer than the modulus counts against the HSM, as a refused answer does.
struct SignRecoverCommand {
    using Error = RecoverErr;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kRsaPkcsSignRecoverLogTarget,
        .processed = "Successfully processed Rsa Pkcs SignRecover response from HSM.",
    };

    std::uint64_t key_handle = 0;
    StreamBytes data;
    // Used twice: the request builder receives it together with the data, and the answer is
    // measured against it.
    std::size_t modulus_size = 0;
    bool modulus_checked = false;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_rsa_pkcs_sign_request(session_handle, key_handle, data, modulus_size);
    }
    [[nodiscard]] std::expected<StreamBytes, RecoverErr> answer(marshaling::HsmResponse response) const {
        auto signature = codec::process_rsa_pkcs_response(std::move(response));
        if (!signature) {
            return std::unexpected(session::rsa_pkcs_error_from_firmware_error(session::RsaPkcsRecoverMember::SignRecover,
                                                                               std::move(signature.error())));
        }
        // Fitting happens while the answer is being processed, so a signature that is too long
        // fails the command itself instead of surfacing after the command has counted as a
        // success.
        return fit_signature_to_modulus(std::move(*signature), modulus_size, modulus_checked);
    }
    template <class E>
    static Error error(CommandFailure<E, Error> failure) {
        return failure.read(
            [](E error) -> Error {
                return session::rsa_pkcs_sign_recover_error_from_request_error(std::move(error));
            },
            [](Error error) -> Error { return error; },
            [](GetHsmConnectionError error) -> Error {
                return session::rsa_pkcs_sign_recover_error_from_get_hsm_connection_error(std::move(error));
            },
            standard_connection_error);
    }
};

}  // namespace rsa_pkcs_recover_detail

asio::awaitable<std::expected<StreamBytes, RecoverErr>> rsa_pkcs_sign_recover_request(const BreltonSessionInternal& session,
                                                                               HsmKey key, PendingBuffer pending,
                                                                               std::size_t modulus_size,
                                                                               bool modulus_checked, const DriverIo& io) {
    // Availability is looked up at the end of the stream even if the set-up probed the key, since
    // time has passed while pieces arrived. When the set-up skipped the probe, this is the first
    // time the stream checks it.
    auto availability = co_await update_key_availability(session, key);
    if (!availability) {
        co_return std::unexpected(session::rsa_pkcs_sign_recover_error_from_get_hsm_connection_error(availability.error()));
    }
    // Refused before the buffer is copied and before a sign request is built.
    if (!availability->enough) co_return std::unexpected(rrd::recover_availability_failed<RecoverErr>(availability->handle));
    const std::uint64_t key_handle = availability->handle;
    platform::log(LogLevel::trace, kRsaPkcsSignRecoverLogTarget, "HSM key handle is {}", key_handle);

    // The stream has ended: nothing changes the buffer any more.
    StreamBytes data;
    {
        // The inner scope releases the lock before the HSM request starts. The bytes are copied
        // and not moved, so the calculator, which shares this buffer, still sees the full length.
        auto guard = co_await pending->lock.write();
        data = pending->bytes;
    }
    // Named, not temporaries: GCC 12 destroys temporaries of a co_await's arguments twice.
    RequestTarget target = OneKey{std::move(key)};
    rrd::SignRecoverCommand command{key_handle, std::move(data), modulus_size, modulus_checked};
    auto signature = co_await run_session_request(session, std::move(target), std::move(command), io);
    if (!signature) co_return std::unexpected(std::move(signature.error()));
    co_return std::move(signature->value);
}

asio::awaitable<std::expected<secret_alloc::SecretVec, RecoverErr>> rsa_pkcs_verify_recover_request(
    const BreltonSessionInternal& session, HsmKey key, PendingBuffer pending, std::size_t modulus_size,
    const RecoverIo& io) {
    // This guard lives until the function returns, so the buffer stays locked during the
    // connection choice and the HSM request. The sign request, by contrast, lets go of the lock
    // after copying.
    auto guard = co_await pending->lock.write();
    marshaling::Bytes signature = pending->bytes;
    // The connection and its session handle as they are now, not as they were at set-up.
    auto chosen = co_await choose_connection_for_key(session, key);
    if (!chosen) co_return std::unexpected(session::rsa_pkcs_sign_recover_error_from_get_hsm_connection_error(chosen.error()));
    // Availability is not refreshed here, unlike in the sign request; verify_recover did that
    // before it opened the stream.
    rrd::VerifyRecoverCommand command{key.handle(), std::move(signature), modulus_size};
    co_return co_await run_command_on(**chosen, std::move(command), {}, io);
}

// ---------------------------------------------------------------- set-ups
asio::awaitable<std::expected<RsaPkcsRecoverStreams, SetupErr>> sign_recover(std::shared_ptr<SessionState> session,
                                                                             HsmKey key, const DriverIo& io) {
    // The scope ends the use of the provider connection before the probe is awaited; only the flag
    // is carried out of it.
    bool at_init = true;
    {
        auto provider = get_provider_connection(session->internal());
        if (!provider) {
            co_return std::unexpected(session::rsa_pkcs_recover_setup_error_from_get_hsm_connection_error(provider.error()));
        }
        at_init = (*provider)->flags().validate_key_at_init;
    }
    // Stands in for the real size when the provider is configured not to validate keys at set-up.
    // The input limit and the length the calculator reports then follow from this assumption.
    std::size_t modulus_size = kRsaPkcsAssumedModulusSize;
    if (at_init) {
        auto checked = co_await validate_rsa_pkcs_key_for_sign_and_get_modulus_size(session->internal(), key, io);
        // Kinds the set-up error also has keep their name and payload; the others end up inside
        // Provider(InternalError).
        if (!checked) co_return std::unexpected(rsa_pkcs_error_into<SetupErr>(std::move(checked.error())));
        modulus_size = *checked;
    }
    platform::log(LogLevel::trace, kRsaPkcsSignRecoverLogTarget,
                  "Successfully retrieved the modulus size for SignRecover operation.");
    // Must come before the subtraction below. The sizes are unsigned, so a modulus smaller than
    // the overhead would wrap to a huge maximum and the length checks would let nearly any input
    // through.
    if (modulus_size < kRsaPkcsPaddingOverhead) co_return std::unexpected(session::modulus_too_small(modulus_size));

    const std::size_t maximum_input_length = modulus_size - kRsaPkcsPaddingOverhead;
    auto pending = make_pending_buffer();
    auto calculator =
        std::make_unique<RsaPkcsSignRecoverExpectedLengthCalculator>(modulus_size, maximum_input_length, pending);
    // The session and key are moved into the stream here and must not be used below this line.
    // at_init becomes modulus_checked, which decides whether a short signature is padded.
    auto stream = std::make_shared<rrd::SignRecoverStream>(
        rrd::SignRecoverStream{std::move(session), std::move(key), pending, modulus_size, at_init, io});
    // Captures its own share of the buffer, since the closure is called from the detached task
    // after this function has returned. Sign input is limited to the modulus size less the
    // padding.
    UpdateStep<RecoverErr> update = [pending, maximum_input_length](StreamBytes piece) {
        return rsa_pkcs_recover_append_data(pending, std::move(piece), maximum_input_length);
    };
    rrd::RecoverFinal<StreamBytes> final_step = [stream] { return rrd::sign_recover_final(stream); };
    // The stream task is started on the executor this set-up runs on.
    const auto executor = co_await asio::this_coro::executor;
    co_return rrd::recover_open<StreamBytes>(executor, std::move(calculator), std::move(update), std::move(final_step));
}

asio::awaitable<std::expected<RsaPkcsRecoverStreams, SetupErr>> verify_recover(std::shared_ptr<SessionState> session,
                                                                               HsmKey key, const RecoverIo& io) {
    // A reference into the session object. That object survives the later move of the pointer,
    // because the stream takes over the ownership.
    const auto& internal = session->internal();
    // Done whether or not the key is probed. In sign_recover, the set-up leaves availability to
    // the probe, or to the final request when there is no probe.
    auto availability = co_await update_key_availability(internal, key);
    if (!availability) {
        co_return std::unexpected(session::rsa_pkcs_recover_setup_error_from_get_hsm_connection_error(availability.error()));
    }
    if (!availability->enough) co_return std::unexpected(rrd::recover_availability_failed<SetupErr>(availability->handle));
    const std::uint64_t key_handle = availability->handle;
    platform::log(LogLevel::trace, kRsaPkcsVerifyRecoverLogTarget, "HSM key handle is {}", key_handle);

    // One connection is chosen for the session check and the probe, so the probe runs on the
    // connection that was just examined. The final request makes its own choice again.
    auto chosen = co_await choose_connection_for_key(internal, key);
    if (!chosen) co_return std::unexpected(session::rsa_pkcs_recover_setup_error_from_get_hsm_connection_error(chosen.error()));
    // The chosen connection must have its session, probed or not.
    auto session_handle = (*chosen)->get_session_handle();
    if (!session_handle) {
        co_return std::unexpected(core::to_operation_error<SetupErr>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    bool at_init = true;
    {
        auto provider = get_provider_connection(internal);
        if (!provider) {
            co_return std::unexpected(session::rsa_pkcs_recover_setup_error_from_get_hsm_connection_error(provider.error()));
        }
        at_init = (*provider)->flags().validate_key_at_init;
    }
    std::size_t modulus_size = kRsaPkcsAssumedModulusSize;
    if (at_init) {
        // The outer braces initialise the probe and the inner ones its RsaVerifyInitCommand base,
        // whose first member takes the handle.
        rrd::VerifyRecoverProbe probe{{key_handle}};
        auto probed = co_await run_command_on(**chosen, std::move(probe), {}, io);
        if (!probed) co_return std::unexpected(session::rsa_pkcs_recover_setup_error_from_key_check(probed.error()));
        modulus_size = *probed;
    }
    platform::log(LogLevel::trace, kRsaPkcsVerifyRecoverLogTarget,
                  "Successfully retrieved the modulus size for VerifyRecover operation.");
    // Guards the unsigned subtraction for the calculator below and the one in the final command's
    // answer(). A modulus that is too small is reported as DataLenRange here, where sign_recover
    // has an error of its own.
    if (modulus_size < kRsaPkcsPaddingOverhead) co_return std::unexpected(rrd::recover_data_len_range<SetupErr>());

    auto pending = make_pending_buffer();
    // The two limits differ because the input is a signature, which may be as long as the modulus,
    // while the output is the data inside the padding and so is shorter by the overhead.
    auto calculator = std::make_unique<RsaPkcsVerifyRecoverExpectedLengthCalculator>(
        modulus_size, modulus_size - kRsaPkcsPaddingOverhead, pending);
    auto stream =
        std::make_shared<rrd::VerifyRecoverStream>(rrd::VerifyRecoverStream{std::move(session), std::move(key), pending, modulus_size, io});
    // The limit is the full modulus size, without the deduction made for sign input, since the
    // pieces add up to a signature.
    UpdateStep<RecoverErr> update = [pending, modulus_size](StreamBytes piece) {
        return rsa_pkcs_recover_append_data(pending, std::move(piece), modulus_size);
    };
    // The result type is SecretVec, so the recovered data stays in secret memory until the stream
    // task has checked that somebody is still there to receive it.
    rrd::RecoverFinal<secret_alloc::SecretVec> final_step = [stream] { return rrd::verify_recover_final(stream); };
    const auto executor = co_await asio::this_coro::executor;
    co_return rrd::recover_open<secret_alloc::SecretVec>(executor, std::move(calculator), std::move(update),
                                                    std::move(final_step));
}

}  // namespace velmora::session
