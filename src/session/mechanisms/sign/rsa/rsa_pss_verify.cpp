/*
 * Verifies an RSA-PSS signature on the HSMs from pieces the caller streams in. Set-up starts the
 * key check, picks the size limits and opens the streams with a length calculator, an update step
 * and a final step that share the same buffers. Updates add signature bytes to one buffer and put
 * message bytes either in a second buffer or in a running host digest. The final step empties
 * these, settles the key check and the exact lengths, then makes one verify request through the
 * session's driver. Update and final steps touch buffers and digest only under their locks.
 */
#include "session/mechanisms/sign/rsa/rsa_pss_verify.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "async/join.hpp"
#include "async/log_context.hpp"
#include "codec/rsa_commands.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "provider/cluster_routines.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/metrics.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_streams.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_length_checks.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_sign.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_verify_conversions.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_verify_errors.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using provider::RsaSignError;

// What the stream task holds, shared by its steps (a coroutine frame may not hold a
// file-local type).
namespace rsa_pss_verify_detail {
// Exactly one of `data` and `digest` is set: set-up leaves the other null, and the final step
// tests `digest` to learn which way the stream works. Set-up fills the struct by position, so the
// order of the fields matters.
struct RsaPssVerifyStream {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    RsaPssVerifyInitShared check;
    std::optional<std::uint64_t> checked_modulus;  // the set-up waited for the check
    std::uint64_t salt_length;
    PssHash hash;
    DriverIo io;
    PendingBuffer data;             // the digest, without a digest step
    RsaPssVerifyDigestSlot digest;  // the host's digest, with one
    PendingBuffer signature;
};
}  // namespace rsa_pss_verify_detail
using rsa_pss_verify_detail::RsaPssVerifyStream;

namespace {

using VerifyAnswer = std::expected<VerifyVerdict, RsaPssVerifyError>;

// The text of a key check whose run was abandoned half-way (the runtime went down).
constexpr std::string_view kRsaPssVerifyCheckAbandoned =
    "UX000: No response was received for init operation when one was expected.";

// The cast goes by number, so both enumerations must number the hashes alike, 0 for Sha1 up to 4
// for Sha512. Reordering either one would make the host hash with another function than the one
// named in the verify request.
core::DigestMechanism rsa_pss_verify_digest_mechanism(PssHash hash) {
    return static_cast<core::DigestMechanism>(static_cast<std::uint8_t>(hash));
}

// A signature piece, under the signature buffer's lock held by the caller.
std::expected<void, RsaPssVerifyError> rsa_pss_verify_add_signature(PendingBufferState& signature,
                                                                    const StreamBytes& piece, std::uint64_t maximum,
                                                                    std::string_view target) {
    // The sum is tested before anything is appended, so a refused piece leaves the buffer as it
    // was. With a limit of 256 and 200 bytes held, 56 more are kept and 57 are refused.
    const std::uint64_t total = std::uint64_t{signature.bytes.size()} + piece.size();
    if (auto fits = session::check_request_payload_length(total, maximum); !fits) return fits;
    platform::log(LogLevel::trace, target, "Updating signature used for Rsa Pkcs Pss signature verification.");
    signature.bytes.insert(signature.bytes.end(), piece.begin(), piece.end());
    return {};
}

// Empties the buffer instead of copying it, hence the write lock. The handle comes by reference,
// so its owner must outlive the await; the final step sees to that by holding the stream.
asio::awaitable<StreamBytes> rsa_pss_verify_take(const PendingBuffer& buffer) {
    auto guard = co_await buffer->lock.write();
    co_return std::exchange(buffer->bytes, StreamBytes{});
}

// Folds two ways of failing into one: a run that ended without an outcome becomes an
// unexpected-failure error, and an outcome that did arrive is passed on, be it a modulus size or
// an error. The detached task, the set-up and the final step may each poll the same check.
asio::awaitable<RsaPssVerifyInitOutcome> rsa_pss_verify_poll_check(RsaPssVerifyInitShared check) {
    auto outcome = co_await check.poll();
    if (!outcome) co_return std::unexpected(session::rsa_pss_verify_init_unexpected(std::string(kRsaPssVerifyCheckAbandoned)));
    co_return std::move(*outcome);
}

// Runs the check to its end whatever becomes of the set-up and the stream.
asio::awaitable<void> rsa_pss_verify_drive_check(RsaPssVerifyInitShared check) { (void)co_await check.poll(); }

// ---------------------------------------------------------------- final steps
asio::awaitable<VerifyAnswer> rsa_pss_verify_decide(std::shared_ptr<RsaPssVerifyStream> stream, StreamBytes digest,
                                                    StreamBytes signature) {
    // A value here means the set-up has already seen the check succeed, so there is nothing left
    // to wait for.
    if (!stream->checked_modulus) {
        // The check the set-up did not wait for decides first: a key it refused, or a
        // signature of the wrong length, would only cost a verify command.
        auto checked = co_await rsa_pss_verify_poll_check(stream->check);
        if (!checked) co_return std::unexpected(session::rsa_pss_verify_error_from_init_error(std::move(checked.error())));
        stream->checked_modulus = *checked;
    }
    // Updates enforce only an upper limit, so the exact length is tested once the true modulus
    // size is known. If 512 was assumed and the key turns out to have 256, a 300-byte signature
    // passes the updates and stops here, as does one of 255 bytes.
    if (auto fits = session::check_pss_signature_length(signature.size(), *stream->checked_modulus); !fits) {
        co_return std::unexpected(std::move(fits.error()));
    }
    // The session goes in by reference; the `stream` parameter in this coroutine's frame keeps it
    // alive until the request has ended.
    co_return co_await rsa_pss_verify_request_body(stream->session->internal(), stream->key, std::move(digest), std::move(signature),
                                                   stream->salt_length, stream->hash, stream->io);
}

// Takes the collected input out of the stream and hands it on for the decision. The lock on the
// message side is released before the signature's is taken, so this step never holds two locks and
// cannot deadlock with an update, which holds both.
asio::awaitable<VerifyAnswer> rsa_pss_verify_final(std::shared_ptr<RsaPssVerifyStream> stream) {
    StreamBytes digest;
    if (stream->digest) {
        // The swap needs a valid context to leave in the slot, so one is made before the lock is
        // taken. Finishing the digest likewise waits until the lock is released.
        ClientDigestContext taken = ClientDigestContext::create(rsa_pss_verify_digest_mechanism(stream->hash));
        {
            // A fresh context stays behind; nobody uses it afterwards.
            auto guard = co_await stream->digest->lock.lock();
            std::swap(taken, stream->digest->context);
        }
        digest = client_digest_finalize(std::move(taken));
    } else {
        digest = co_await rsa_pss_verify_take(stream->data);
    }
    StreamBytes signature = co_await rsa_pss_verify_take(stream->signature);
    if (!stream->digest) {
        // The caller's own digest may be too short, because updates only cap it. For Sha256, 20
        // bytes pass the updates and are refused here, before the key check is awaited and before
        // a verify command is sent.
        if (auto fits = session::check_buffer_length_matches(digest.size(), stream->hash); !fits) {
            co_return std::unexpected(std::move(fits.error()));
        }
    }
    co_return co_await rsa_pss_verify_decide(std::move(stream), std::move(digest), std::move(signature));
}

}  // namespace

// ---------------------------------------------------------------- the verify request
namespace rsa_pss_verify_detail {

// A transport failure is read this operation's way.
struct RsaPssVerifyCommand {
    using Error = RsaPssVerifyError;
    // Verifying the same bytes again creates nothing on the HSM, so a repeat does no harm. For a
    // repeat to work, `request` must stay const and leave the stored bytes in place; moving them
    // out would give the next attempt empty input.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = session::kRsaPssVerifyCommonLogTarget,
        .processed = "Successfully processed Rsa Pkcs Pss verify response from HSM.",
    };

    // Fixed when the command is built, whereas the session handle arrives anew with each call of
    // `request`.
    std::uint64_t key_handle = 0;
    StreamBytes digest;
    StreamBytes signature;
    PssHash hash{};
    std::uint64_t salt_length = 0;

    // Every attempt builds from its own copies of the digest and the signature.
    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_rsa_pss_verify_request(session_handle, key_handle, digest, signature, hash, salt_length);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_rsa_pss_verify_response(std::move(response));
    }
    // One handler for each source of failure: building the request, the firmware's answer,
    // choosing a connection, and the connection itself. The last ignores the step, so a given
    // connection error reads the same wherever it struck.
    static Error error(CommandFailure<codec::CreateRsaPssVerifyRequestError, core::FirmwareError> failure) {
        return failure.read(
            [](codec::CreateRsaPssVerifyRequestError error) -> Error {
                return session::rsa_pss_verify_error_from(std::move(error));
            },
            [](core::FirmwareError error) -> Error {
                return session::rsa_pss_verify_error_from_firmware_error(std::move(error));
            },
            [](GetHsmConnectionError error) -> Error {
                return session::rsa_pss_verify_error_from_get_hsm_connection_error(error);
            },
            [](core::HsmConnectionError error, ConnectionStep) -> Error {
                return session::rsa_verify_error_from_connection_error(std::move(error));
            });
    }
};

}  // namespace rsa_pss_verify_detail

// The availability lookup comes first because it also yields the handle that the command needs.
// Each failure returns at once, so the code after the two tests can rely on that handle.
asio::awaitable<VerifyAnswer> rsa_pss_verify_request_body(const BreltonSessionInternal& session, HsmKey key,
                                                          StreamBytes digest, StreamBytes signature,
                                                          std::uint64_t salt_length, PssHash hash, DriverIo io) {
    platform::log(LogLevel::trace, session::kRsaPssVerifyCommonLogTarget, "Successfully retrieved HSM key");
    auto available = co_await update_key_availability(session, key);
    if (!available) {
        co_return std::unexpected(session::rsa_pss_verify_error_from_get_hsm_connection_error(available.error()));
    }
    // The lookup can succeed and still report too little availability. That is a key usage error
    // carrying the handle and the required minimum, and no verify command is sent.
    if (!available->enough) {
        co_return std::unexpected(core::to_operation_error<RsaPssVerifyError>(
            core::KeyUsageError::availability_check_failed(std::to_string(available->handle), kMinimumKeyAvailability)));
    }
    platform::log(LogLevel::trace, session::kRsaPssVerifyCommonLogTarget, "HSM key handle is {}", available->handle);

    // The key moves into the target, so it must not be read after this point; the command carries
    // only the numeric handle.
    RequestTarget target = OneKey{std::move(key)};
    rsa_pss_verify_detail::RsaPssVerifyCommand command{available->handle, std::move(digest), std::move(signature), hash,
                                                      salt_length};
    auto verified = co_await run_session_request(session, std::move(target), std::move(command), io);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    // Nothing is read from the answer: success already means the signature was accepted, since a
    // refused one comes back as an error.
    co_return VerifyVerdict{0};
}

// ---------------------------------------------------------------- stream steps
asio::awaitable<std::expected<void, RsaPssVerifyError>> rsa_pss_verify_update_no_digest(
    PendingBuffer data, PendingBuffer signature, VerifyMessage message, std::uint64_t maximum_data_length,
    std::uint64_t maximum_signature_length) {
    // Holding the guards to the end makes the size test and the append one action. Otherwise two
    // updates could each fit under the limit and together exceed it.
    auto data_guard = co_await data->lock.write();
    auto signature_guard = co_await signature->lock.write();
    if (message.kind == VerifyMessage::Kind::Signature) {
        co_return rsa_pss_verify_add_signature(*signature, message.bytes, maximum_signature_length,
                                               kRsaPssVerifyNoDigestLogTarget);
    }
    // For Sha256 the limit is 32: with 20 bytes held, a piece of 12 is kept and a piece of 13 is
    // refused whole.
    const std::uint64_t total = std::uint64_t{data->bytes.size()} + message.bytes.size();
    if (auto fits = session::check_request_data_length(total, maximum_data_length); !fits) co_return fits;
    platform::log(LogLevel::trace, kRsaPssVerifyNoDigestLogTarget, "Updating the plaintext with additional message data.");
    data->bytes.insert(data->bytes.end(), message.bytes.begin(), message.bytes.end());
    co_return std::expected<void, RsaPssVerifyError>{};
}

asio::awaitable<std::expected<void, RsaPssVerifyError>> rsa_pss_verify_update_with_digest(
    RsaPssVerifyDigestSlot digest, PendingBuffer signature, VerifyMessage message,
    std::uint64_t maximum_signature_length) {
    // Taken even for a signature piece, which keeps one lock order for both kinds of message. It
    // also lets message pieces into the hash one at a time.
    auto digest_guard = co_await digest->lock.lock();
    auto signature_guard = co_await signature->lock.write();
    if (message.kind == VerifyMessage::Kind::Signature) {
        co_return rsa_pss_verify_add_signature(*signature, message.bytes, maximum_signature_length,
                                               kRsaPssVerifyWithDigestLogTarget);
    }
    platform::log(LogLevel::trace, kRsaPssVerifyWithDigestLogTarget, "Updating digest with additional message.");
    // Message bytes are hashed and not stored, so unlike signature bytes they need no limit.
    digest->context.update(message.bytes);
    co_return std::expected<void, RsaPssVerifyError>{};
}

asio::awaitable<std::pair<RsaPssVerifyInitOutcome, VerifyAnswer>> rsa_pss_verify_join(
    RsaPssVerifyInitShared check, asio::awaitable<VerifyAnswer> request) {
    // An Asio awaitable does not run until it is awaited, so nothing starts on this line. The pair
    // keeps both outcomes even when one is a failure, leaving the choice between them to the
    // caller.
    auto checking = rsa_pss_verify_poll_check(std::move(check));
    auto [checked, verified] = co_await async::join(std::move(checking), std::move(request));
    co_return std::pair<RsaPssVerifyInitOutcome, VerifyAnswer>(std::move(checked), std::move(verified));
}

// ---------------------------------------------------------------- calculators
std::string RsaPkcsPssVerifyExpectedLengthCalculator::debug() const {
    return fmt::format(
        "RsaPkcsPssVerifyExpectedLengthCalculator {{ private_key_modulus_size: {}, maximum_input_length: {}, "
        "pending_message: {} }}",
        private_key_modulus_size_, maximum_input_length_, pending_debug(pending_message_));
}

// Judges an announced length without reserving room for it; the update step tests again when the
// bytes arrive. `is_final` is logged and does not change the answer.
asio::awaitable<std::expected<std::size_t, RsaPssVerifyError>>
RsaPkcsPssVerifyExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    const std::uint64_t buffered = co_await pending_length(pending_message_);
    // Rules out wrap-around before the addition below. With 20 bytes buffered and an input length
    // of 2^64 - 1, the sum would wrap to 19 and pass a limit of 32.
    if (buffered > std::numeric_limits<std::uint64_t>::max() - input_length) {
        co_return std::unexpected(
            core::to_operation_error<RsaPssVerifyError>(core::DataError(core::DataErrorKind::DataLenRange)));
    }
    if (auto fits = session::check_request_data_length(buffered + input_length, maximum_input_length_); !fits) {
        platform::log(LogLevel::err, kRsaPssVerifyNoDigestLogTarget, "{}", fits.error().display());
        co_return std::unexpected(std::move(fits.error()));
    }
    platform::log(LogLevel::trace, kRsaPssVerifyNoDigestLogTarget,
                  "Expected signature length: {}, Expected Input Length: {}, is_final: {}", 0, input_length, is_final);
    co_return std::size_t{0};
}

std::string RsaPkcsPssVerifyWithDigestExpectedLengthCalculator::debug() const {
    return "RsaPkcsPssVerifyExpectedLengthCalculator";
}

// The result type allows an error because the shared interface asks for it; no path here returns
// one.
asio::awaitable<std::expected<std::size_t, RsaPssVerifyError>>
RsaPkcsPssVerifyWithDigestExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    platform::log(LogLevel::trace, kRsaPssVerifyWithDigestLogTarget,
                  "Expected signature length: {}, Expected Input Length: {}, is_final: {}", 0, input_length, is_final);
    co_return std::size_t{0};
}

// ---------------------------------------------------------------- set-up
namespace {

// The lambda is not a coroutine itself: it copies its captured handles into the parameters of the
// one it starts. A running update therefore keeps its buffers alive even if the lambda is
// destroyed, and the lambda can be called again.
UpdateStep<RsaPssVerifyError, VerifyMessage> rsa_pss_verify_no_digest_step(PendingBuffer data, PendingBuffer signature,
                                                                           std::uint64_t maximum_data,
                                                                           std::uint64_t maximum_signature) {
    return [data = std::move(data), signature = std::move(signature), maximum_data,
            maximum_signature](VerifyMessage message) {
        return rsa_pss_verify_update_no_digest(data, signature, std::move(message), maximum_data, maximum_signature);
    };
}

UpdateStep<RsaPssVerifyError, VerifyMessage> rsa_pss_verify_with_digest_step(RsaPssVerifyDigestSlot digest,
                                                                             PendingBuffer signature,
                                                                             std::uint64_t maximum_signature) {
    return [digest = std::move(digest), signature = std::move(signature), maximum_signature](VerifyMessage message) {
        return rsa_pss_verify_update_with_digest(digest, signature, std::move(message), maximum_signature);
    };
}

}  // namespace

// The checks that can refuse come before the buffers are made, so a refusal leaves behind only the
// detached key check, which runs on. Failures here are `RsaSignError`, while those met during
// streaming are `RsaPssVerifyError`.
asio::awaitable<std::expected<RsaPssVerifyStreams, RsaSignError>> rsa_pss_verify(std::shared_ptr<SessionState> session,
                                                                                  HsmKey key, std::uint64_t salt_length,
                                                                                  PssHash hash, bool with_digest,
                                                                                  DriverIo io) {
    const auto executor = co_await asio::this_coro::executor;
    RsaPssVerifyInitShared check = rsa_pss_verify_init_shared(session, key, io);
    // Started before the provider is looked up, so that the check can progress while the caller
    // streams if the set-up does not wait for it.
    async::spawn_with_log_context(executor, rsa_pss_verify_drive_check(check)).detach();

    bool at_init = true;
    {
        // The inner block drops the provider handle before the wait below; only the flag is kept.
        auto provider = get_provider_connection(session->internal());
        if (!provider) co_return std::unexpected(provider::get_hsm_connection_error_into_rsa_error(provider.error()));
        at_init = (*provider)->flags().validate_key_at_init;
    }
    std::optional<std::uint64_t> checked_modulus;
    // When the check is awaited, a refused key ends the set-up and no stream is opened. Otherwise
    // the same refusal surfaces from the final step.
    if (at_init) {
        auto checked = co_await rsa_pss_verify_poll_check(check);
        if (!checked) co_return std::unexpected(session::rsa_sign_error_from_verify_init_error(std::move(checked.error())));
        checked_modulus = *checked;
    }
    // Serves as the cap on buffered signature bytes, not as proof of the key's size. When the size
    // is assumed, `checked_modulus` stays empty, which tells the final step to wait for the real
    // one.
    const std::uint64_t modulus = checked_modulus.value_or(kRsaPkcsAssumedModulusSize);
    platform::log(LogLevel::trace, session::kRsaPssVerifyCommonLogTarget,
                  "Successfully retrieved the modulus size for verify operation.");

    PendingBuffer signature = make_pending_buffer();
    PendingBuffer data;
    RsaPssVerifyDigestSlot digest;
    std::unique_ptr<ExpectedLengthCalculator<RsaPssVerifyError>> calculator;
    UpdateStep<RsaPssVerifyError, VerifyMessage> update;
    if (with_digest) {
        digest = std::make_shared<RsaPssVerifyDigestSlotState>(
            ClientDigestContext::create(rsa_pss_verify_digest_mechanism(hash)));
        calculator = std::make_unique<RsaPkcsPssVerifyWithDigestExpectedLengthCalculator>();
        update = rsa_pss_verify_with_digest_step(digest, signature, modulus);
    } else {
        const std::uint64_t maximum = pss_digest_length(hash);
        data = make_pending_buffer();
        calculator = std::make_unique<RsaPkcsPssVerifyExpectedLengthCalculator>(modulus, maximum, data);
        // Both limits are plain 64-bit numbers, data first here, while the calculator takes the
        // modulus first. Swapped arguments would compile and misjudge both lengths.
        update = rsa_pss_verify_no_digest_step(data, signature, maximum, modulus);
    }
    // `data`, `digest` and `signature` are copied as handles, not moved, so the final step takes
    // exactly what the update step wrote.
    auto stream = std::make_shared<RsaPssVerifyStream>(RsaPssVerifyStream{std::move(session), std::move(key),
                                                                          std::move(check), checked_modulus, salt_length,
                                                                          hash, std::move(io), data, digest, signature});
    // The lambda owns a share of the stream record, so session, key and buffers last as long as
    // the final step can still be called.
    co_return open_message_streams<VerifyVerdict, RsaPssVerifyError, VerifyMessage>(
        executor, std::move(calculator), std::move(update), [stream] { return rsa_pss_verify_final(stream); });
}

}  // namespace velmora::session
