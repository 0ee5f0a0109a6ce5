/*
 * Verifies RSA PKCS#1 v1.5 signatures by gathering message parts into shared buffers, having an
 * HSM recover the bytes under the signature, and comparing those on the host. rsa_pkcs_verify
 * fixes the length limit from the modulus size, chooses the path with or without a digest, and
 * builds an update step, a final step and a length calculator for the stream. The steps hold
 * handles to the same buffers or digest, so what the update step stores is what the final step
 * consumes. Both final steps end in rsa_pkcs_verify_request_body, which checks key availability
 * before it sends the command.
 */
#include "session/mechanisms/sign/rsa/rsa_pkcs_verify.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "codec/rsa_commands.hpp"
#include "core/operation_error_blocks.hpp"
#include "encoding/digest_info.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/digest.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_key_checks.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

RsaPkcsVerifyError rsa_verify_data_len_range() {
    return core::to_operation_error<RsaPkcsVerifyError>(core::DataError(core::DataErrorKind::DataLenRange));
}

// The signature has its own error kind, so callers can tell an overlong signature from overlong
// data, which goes through core::DataError above.
RsaPkcsVerifyError rsa_verify_signature_len_range() {
    return RsaPkcsVerifyError(RsaPkcsVerifyErrorKind::SignatureDataLenRange);
}

// Everything a buffer holds, leaving it empty.
asio::awaitable<StreamBytes> rsa_verify_take(PendingBuffer buffer) {
    // The write lock covers both the move and the clear, so no other holder of the lock sees a
    // half-emptied buffer.
    auto guard = co_await buffer->lock.write();
    StreamBytes out = std::move(buffer->bytes);
    // A moved-from container is valid but its contents are unspecified, so only the clear makes it
    // certainly empty.
    buffer->bytes.clear();
    co_return out;
}

// A signature part, under the signature buffer's lock held by the caller.
std::expected<void, RsaPkcsVerifyError> rsa_verify_add_signature(PendingBufferState& signature, StreamBytes part,
                                                                 std::uint64_t maximum_length, std::string_view target) {
    platform::log(LogLevel::trace, target, "Updating signature used for Rsa Pkcs signature verification.");
    // The total is checked before anything is appended, so a refused part leaves the buffer as it
    // was. With a maximum of 256 and 200 bytes held, a part of 56 gives 256 and is kept; a part of
    // 57 gives 257 and is refused, leaving 200.
    const std::uint64_t total = std::uint64_t{signature.bytes.size()} + part.size();
    if (auto fits = rsa_pkcs_check_data_length(total, maximum_length, target); !fits) {
        // The length check has already logged the two sizes. The digest path adds a second line
        // with the error's own text, while the path without a digest does not.
        if (target == kRsaPkcsVerifyWithDigestLogTarget) {
            platform::log(LogLevel::err, target, "{}.", fits.error().display());
        }
        // The DataError from the shared check is dropped here, because the overflow concerns the
        // signature and not the data.
        return std::unexpected(rsa_verify_signature_len_range());
    }
    signature.bytes.insert(signature.bytes.end(), part.begin(), part.end());
    return {};
}

// ---------------------------------------------------------------- final steps
asio::awaitable<std::expected<VerifyVerdict, RsaPkcsVerifyError>> rsa_verify_final_no_digest(
    PendingBuffer data, PendingBuffer signature, std::shared_ptr<SessionState> session, HsmKey key, DriverIo io) {
    // Each take releases its lock before the next begins, so this step never holds both buffers
    // and cannot deadlock with an update that locks the two together.
    StreamBytes expected = co_await rsa_verify_take(std::move(data));
    StreamBytes taken = co_await rsa_verify_take(std::move(signature));
    // The body receives the session internals and io by reference. They stay valid across the wait
    // because this coroutine's frame owns the shared session pointer and its own copy of io.
    co_return co_await rsa_pkcs_verify_request_body(session->internal(), key, std::move(expected), std::move(taken), io);
}

asio::awaitable<std::expected<VerifyVerdict, RsaPkcsVerifyError>> rsa_verify_final_with_digest(
    std::shared_ptr<DigestStreams> digest_streams, DigestKind kind, PendingBuffer signature,
    std::uint64_t maximum_length, std::shared_ptr<SessionState> session, HsmKey key, DriverIo io) {
    // The digest is finished first; if that fails, the signature buffer has not been touched and
    // nothing is sent.
    auto digest = co_await finalize_digest(std::move(digest_streams));
    if (!digest) {
        co_return std::unexpected(session::rsa_pkcs_error_from_digest_error<RsaPkcsVerifyError>(std::move(digest.error())));
    }
    StreamBytes taken = co_await rsa_verify_take(std::move(signature));
    // The cast carries the enumerator's number over unchanged, so DigestKind and DigestSelector
    // must number their digests alike. A mismatch would put the wrong algorithm into the
    // DigestInfo, and good signatures would then fail the comparison.
    auto digest_info = encoding::encode_pkcs1_v15_digest_info(*digest, static_cast<encoding::DigestSelector>(kind));
    if (!digest_info) {
        co_return std::unexpected(session::rsa_pkcs_verify_error_from_encoding_error(std::move(digest_info.error())));
    }
    // The whole signature is held to the same limit as its parts were on arrival, before a request
    // is spent on it.
    if (auto fits = rsa_pkcs_check_data_length(taken.size(), maximum_length, kRsaPkcsVerifyWithDigestLogTarget); !fits) {
        platform::log(LogLevel::err, kRsaPkcsVerifyWithDigestLogTarget, "{}.", fits.error().display());
        co_return std::unexpected(rsa_verify_signature_len_range());
    }
    StreamBytes expected(digest_info->begin(), digest_info->end());
    co_return co_await rsa_pkcs_verify_request_body(session->internal(), key, std::move(expected), std::move(taken), io);
}

// ---------------------------------------------------------------- set-up
asio::awaitable<std::expected<std::uint64_t, RsaPkcsVerifySetupError>> rsa_verify_modulus(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io) {
    bool at_init = true;
    {
        // The enclosing block ends the provider connection's lifetime before the co_await below,
        // so it is not held while the coroutine is suspended. Only the flag is carried out.
        auto provider = get_provider_connection(session);
        if (!provider) {
            co_return std::unexpected(get_hsm_connection_error_into_op_error<RsaPkcsVerifySetupError>(provider.error(), false));
        }
        at_init = (*provider)->flags().validate_key_at_init;
    }
    // This value stands when the key is not checked at set-up. For a key with a 256-byte modulus,
    // a 300-byte signature would then pass the length limits here, whereas a checked key would
    // have it refused at 256.
    std::uint64_t maximum = kRsaPkcsAssumedModulusSize;
    if (at_init) {
        auto checked = co_await validate_rsa_pkcs_key_for_verify_and_get_modulus_size(session, key, io);
        if (!checked) co_return std::unexpected(rsa_pkcs_error_into<RsaPkcsVerifySetupError>(std::move(checked.error())));
        maximum = *checked;
    }
    platform::log(LogLevel::trace, kRsaPkcsVerifyLogTarget, "Successfully retrieved the modulus size for verify operation.");
    co_return maximum;
}

// Plain functions, so that no closure type lives in a coroutine frame.
UpdateStep<RsaPkcsVerifyError, VerifyMessage> rsa_verify_no_digest_step(PendingBuffer data, PendingBuffer signature,
                                                                        std::uint64_t maximum) {
    // The closure passes copies of its handles on every call, since the step runs once for each
    // message part. Moving them out would leave the second call with empty handles. The update
    // coroutine takes them by value, so its frame does not refer back to the closure.
    return [data = std::move(data), signature = std::move(signature), maximum](VerifyMessage message) {
        return rsa_pkcs_verify_no_digest_update(std::move(message), data, signature, maximum);
    };
}

UpdateStep<RsaPkcsVerifyError, VerifyMessage> rsa_verify_with_digest_step(std::shared_ptr<DigestStreams> digest,
                                                                          PendingBuffer signature,
                                                                          std::uint64_t maximum) {
    return [digest = std::move(digest), signature = std::move(signature), maximum](VerifyMessage message) {
        return rsa_pkcs_verify_with_digest_update(std::move(message), digest, signature, maximum);
    };
}

FinalStep<VerifyVerdict, RsaPkcsVerifyError> rsa_verify_no_digest_final(PendingBuffer data, PendingBuffer signature,
                                                                        std::shared_ptr<SessionState> session,
                                                                        HsmKey key, DriverIo io) {
    // Everything is captured by copy because this runs long after set-up has returned. The shared
    // pointer keeps the session alive until then, and the copied io does not depend on the
    // reference given to rsa_pkcs_verify.
    return [=] { return rsa_verify_final_no_digest(data, signature, session, key, io); };
}

FinalStep<VerifyVerdict, RsaPkcsVerifyError> rsa_verify_with_digest_final(std::shared_ptr<DigestStreams> digest,
                                                                          DigestKind kind, PendingBuffer signature,
                                                                          std::uint64_t maximum,
                                                                          std::shared_ptr<SessionState> session,
                                                                          HsmKey key, DriverIo io) {
    // The kind is kept beside the digest streams because the DigestInfo names its algorithm, and
    // the finished digest is passed to the encoder as bytes alone.
    return [=] { return rsa_verify_final_with_digest(digest, kind, signature, maximum, session, key, io); };
}

}  // namespace

// ---------------------------------------------------------------- the verify request
// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace rsa_pkcs_verify_detail {

// What run_session_request needs for this command: how to build the request, read the answer and
// turn each kind of failure into a verify error.
struct RsaPkcsVerifyCommand {
    using Error = RsaPkcsVerifyError;
    // Repeatable fits because the public-key operation on the same signature and key gives the
    // same bytes each time and creates nothing on the HSM.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kRsaPkcsVerifyLogTarget,
        .processed = "Successfully processed Rsa Pkcs verify response from HSM.",
    };

    // The command is built with positional braces, so the handle must stay declared before the
    // signature.
    std::uint64_t key_handle = 0;
    StreamBytes signature;

    // Being const, this leaves the members intact, so the request can be built again for another
    // session handle.
    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_rsa_pkcs_verify_request(session_handle, key_handle, signature);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_rsa_pkcs_response(std::move(response));
    }
    template <class E>
    static Error error(CommandFailure<E, codec::RsaPkcsResponseError> failure) {
        // One reader for each source of failure: building the request (E is the builder's error
        // type), the HSM's answer, the connection lookup, and the remaining connection errors,
        // which take the standard mapping.
        return failure.read(
            [](E error) -> Error {
                return session::rsa_pkcs_verify_error_from_request_creation(std::move(error));
            },
            [](codec::RsaPkcsResponseError error) -> Error {
                return session::rsa_pkcs_verify_error_from_firmware_error(std::move(error));
            },
            [](GetHsmConnectionError error) -> Error {
                return session::rsa_pkcs_verify_error_from_connection_lookup(error);
            },
            standard_connection_error);
    }
};

}  // namespace rsa_pkcs_verify_detail

// Session and io are taken by reference, so the caller must keep both alive until the returned
// awaitable completes. The byte buffers are owned by this frame.
asio::awaitable<std::expected<VerifyVerdict, RsaPkcsVerifyError>> rsa_pkcs_verify_request_body(
    const BreltonSessionInternal& session, HsmKey key, StreamBytes expected, StreamBytes signature,
    const DriverIo& io) {
    // This comes first because it also supplies the key handle that the command needs. With too
    // little availability the call ends here and no verify request is sent.
    auto available = co_await update_key_availability(session, key);
    if (!available) co_return std::unexpected(session::rsa_pkcs_verify_error_from_connection_lookup(available.error()));
    if (!available->enough) {
        co_return std::unexpected(core::to_operation_error<RsaPkcsVerifyError>(
            core::KeyUsageError::availability_check_failed(std::to_string(available->handle), kMinimumKeyAvailability)));
    }
    // Named, not temporaries: GCC 12 destroys temporaries of a co_await's arguments twice.
    RequestTarget target = OneKey{std::move(key)};
    // The handle is the one the availability update reported; the key itself has already been
    // moved into the target.
    rsa_pkcs_verify_detail::RsaPkcsVerifyCommand command{available->handle, std::move(signature)};
    auto recovered = co_await run_session_request(session, std::move(target), std::move(command), io);
    if (!recovered) co_return std::unexpected(std::move(recovered.error()));
    // Bytes of another length are not compared.
    if (recovered->value.size() != expected.size() ||
        !std::equal(recovered->value.begin(), recovered->value.end(), expected.begin())) {
        // The size test must come first: this form of std::equal reads as many bytes from expected
        // as the HSM returned, so a longer answer would run past its end. For SHA-256 the
        // DigestInfo is 19 + 32 = 51 bytes; an answer of 50 bytes fails on size, and one of 51
        // with a single differing byte fails in the comparison.
        co_return std::unexpected(RsaPkcsVerifyError(RsaPkcsVerifyErrorKind::SignatureInvalid));
    }
    co_return VerifyVerdict{0};
}

// ---------------------------------------------------------------- stream steps
asio::awaitable<std::expected<void, RsaPkcsVerifyError>> rsa_pkcs_verify_no_digest_update(VerifyMessage message,
                                                                                         PendingBuffer data,
                                                                                         PendingBuffer signature,
                                                                                         std::uint64_t maximum_length) {
    // Any new code that holds both locks must take them in this order, or two coroutines could
    // each wait for the other. The data lock is taken even when the part turns out to be a
    // signature.
    auto data_guard = co_await data->lock.write();
    auto signature_guard = co_await signature->lock.write();
    if (message.kind == VerifyMessage::Kind::Signature) {
        co_return rsa_verify_add_signature(*signature, std::move(message.bytes), maximum_length,
                                           kRsaPkcsVerifyNoDigestLogTarget);
    }
    platform::log(LogLevel::trace, kRsaPkcsVerifyNoDigestLogTarget, "Updating the plaintext with additional message data.");
    // The limit is the full modulus size, without deducting the padding. With 256, data of 246 to
    // 256 bytes is accepted here, though a padded block carries at most 256 - 11 = 245 and so
    // cannot match it.
    const std::uint64_t total = std::uint64_t{data->bytes.size()} + message.bytes.size();
    if (!rsa_pkcs_check_data_length(total, maximum_length, kRsaPkcsVerifyNoDigestLogTarget)) {
        co_return std::unexpected(rsa_verify_data_len_range());
    }
    data->bytes.insert(data->bytes.end(), message.bytes.begin(), message.bytes.end());
    co_return std::expected<void, RsaPkcsVerifyError>{};
}

asio::awaitable<std::expected<void, RsaPkcsVerifyError>> rsa_pkcs_verify_with_digest_update(
    VerifyMessage message, std::shared_ptr<DigestStreams> digest, PendingBuffer signature, std::uint64_t maximum_length) {
    // The lock is held across the digest update as well, so two steps on this stream cannot feed
    // the digest at the same time.
    auto signature_guard = co_await signature->lock.write();
    if (message.kind == VerifyMessage::Kind::Signature) {
        co_return rsa_verify_add_signature(*signature, std::move(message.bytes), maximum_length,
                                           kRsaPkcsVerifyWithDigestLogTarget);
    }
    // Message data is hashed and not buffered, so maximum_length does not apply to it. The move
    // gives up only this frame's copy of the pointer; the step's closure keeps its own for later
    // parts.
    auto updated = co_await update_digest(std::move(digest), std::move(message.bytes));
    if (!updated) {
        co_return std::unexpected(session::rsa_pkcs_error_from_digest_error<RsaPkcsVerifyError>(std::move(updated.error())));
    }
    co_return std::expected<void, RsaPkcsVerifyError>{};
}

// ---------------------------------------------------------------- calculators
std::string RsaPkcsVerifyExpectedLengthCalculator::debug() const {
    return fmt::format("RsaPkcsVerifyExpectedLengthCalculator {{ maximum_input_length: {}, pending_buffer: {} }}",
                       maximum_input_length_, pending_debug(pending_buffer_));
}

asio::awaitable<std::expected<std::size_t, RsaPkcsVerifyError>>
RsaPkcsVerifyExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    const std::uint64_t buffered = co_await pending_length(pending_buffer_);
    // Comparing against the remaining room avoids a sum that wraps. With 10 bytes buffered and an
    // input of 2^64 - 5, the room is 4 and the input is refused, while the wrapped sum would be 5
    // and pass.
    if (buffered > std::numeric_limits<std::uint64_t>::max() - input_length) {
        co_return std::unexpected(rsa_verify_data_len_range());
    }
    // This applies the update step's data limit in advance and reserves nothing, so the update
    // still makes its own check. is_final has no effect beyond the log line.
    if (!rsa_pkcs_check_data_length(buffered + input_length, maximum_input_length_, kRsaPkcsVerifyNoDigestLogTarget)) {
        co_return std::unexpected(rsa_verify_data_len_range());
    }
    platform::log(LogLevel::trace, kRsaPkcsVerifyNoDigestLogTarget,
                  "Expected verify length: {}, Expected Input Length: {}, is_final: {}", 0, input_length, is_final);
    co_return std::size_t{0};
}

std::string RsaPkcsVerifyWithDigestExpectedLengthCalculator::debug() const {
    return "RsaPkcsVerifyExpectedLengthCalculator";
}

asio::awaitable<std::expected<std::size_t, RsaPkcsVerifyError>>
RsaPkcsVerifyWithDigestExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    platform::log(LogLevel::trace, kRsaPkcsVerifyWithDigestLogTarget,
                  "Expected signature length: {}, Expected Input Length: {}, is_final: {}", 0, input_length, is_final);
    // No limit is tested, because the message is hashed as it arrives and its length does not bear
    // on the modulus.
    co_return std::size_t{0};
}

// ---------------------------------------------------------------- set-up
asio::awaitable<std::expected<RsaPkcsVerifyStreams, RsaPkcsVerifySetupError>> rsa_pkcs_verify(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<DigestKind> digest, const DriverIo& io) {
    // The modulus comes before the digest, so a key that fails its check leaves no digest started.
    auto maximum = co_await rsa_verify_modulus(session->internal(), key, io);
    if (!maximum) co_return std::unexpected(std::move(maximum.error()));
    const auto executor = co_await asio::this_coro::executor;
    // One signature buffer serves both paths; the update and final steps receive handles to it.
    PendingBuffer signature = make_pending_buffer();
    if (digest) {
        auto started = co_await start_digest(session->internal(), *digest);
        if (!started) {
            co_return std::unexpected(session::rsa_pkcs_verify_setup_error_from_digest_error(std::move(started.error())));
        }
        // The digest is shared because the update step feeds it and the final step finishes it.
        auto streams = std::make_shared<DigestStreams>(std::move(*started));
        auto calculator = std::make_unique<RsaPkcsVerifyWithDigestExpectedLengthCalculator>();
        co_return open_message_streams<VerifyVerdict, RsaPkcsVerifyError, VerifyMessage>(
            executor, std::move(calculator), rsa_verify_with_digest_step(streams, signature, *maximum),
            rsa_verify_with_digest_final(streams, *digest, signature, *maximum, session, key, io));
    }
    // Three holders share this buffer: the calculator reads its length, the update step appends to
    // it and the final step empties it. Giving any of them a separate buffer would break the limit
    // or the comparison.
    PendingBuffer data = make_pending_buffer();
    auto calculator = std::make_unique<RsaPkcsVerifyExpectedLengthCalculator>(*maximum, data);
    co_return open_message_streams<VerifyVerdict, RsaPkcsVerifyError, VerifyMessage>(
        executor, std::move(calculator), rsa_verify_no_digest_step(data, signature, *maximum),
        rsa_verify_no_digest_final(data, signature, session, key, io));
}

}  // namespace velmora::session
