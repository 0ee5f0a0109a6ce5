/*
 * Computes HMACs on an HSM, for signing and for verification, over input that arrives in pieces.
 * Each set-up creates an HmacStream and shares its pending buffers with a length calculator and an
 * update step. Updates only check limits and append under a lock; the final step takes the
 * collected input, obtains the key's handle and sends one HmacCommand through hmac_request_body.
 * Verification sends the same kind of request as signing and then compares the returned MAC with
 * the caller's.
 */
#include <limits>
#include <type_traits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/command_driver.hpp"
#include "session/mechanisms/sign/mac/mac_conversions.hpp"
#include "session/mechanisms/sign/mac/mac_errors.hpp"
#include "session/mechanisms/sign/mac/mac_streams.hpp"
#include "session/mechanisms/sign/sign_flow.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/session_utils.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace hmac_detail {
// What the final step of a stream needs; shared by the step and the request makers.
struct HmacStream {
    // The final step's closure owns the stream through a shared_ptr, so session and key stay alive
    // as long as that closure does.
    std::shared_ptr<SessionState> session;
    HsmKey key;
    HmacAlgorithm algorithm;
    // Held by value, so the final step does not depend on the reference the caller passed at
    // set-up.
    DriverIo io;
    // The same buffer the update step fills and the length calculator reads; replacing it here
    // would cut the final step off from the input.
    PendingBuffer data;
    PendingBuffer signature;  // verification only
};

// Signing reads a failed connection choice without a line, verification with one. A MAC of
// another length than the algorithm's counts against the HSM, as a refused answer does.
template <class Op>
struct HmacCommand {
    using Error = Op;
    // HMAC is deterministic: the same key and data give the same MAC, so sending the request again
    // changes no result.
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable};

    // hmac_request_body fills these fields by position, so their order is part of the contract
    // with it.
    std::uint64_t key_handle = 0;
    StreamBytes data;
    HmacAlgorithm algorithm{};
    // Both views must refer to text that outlives the command; the callers here pass constants and
    // literals.
    std::string_view target;
    std::string_view line;
    // Must be set before a request runs: answer calls it without a null check as soon as the HSM
    // reports an error. It is what separates the signing and verification readings of a firmware
    // error.
    Op (*from_firmware)(core::FirmwareError) = nullptr;

    // Every attempt sends its own copy.
    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        platform::log(LogLevel::trace, target, "{}", line);
        platform::log(LogLevel::trace, target, "HSM session handle is {}", session_handle);
        return codec::create_hmac_request(session_handle, key_handle, data, algorithm);
    }
    [[nodiscard]] std::expected<StreamBytes, Op> answer(marshaling::HsmResponse response) const {
        auto mac = codec::process_hmac_response(std::move(response));
        if (!mac) {
            platform::log(LogLevel::err, target, "Error from HSM during HMAC operation: {}", mac.error().display());
            return std::unexpected(from_firmware(std::move(mac.error())));
        }
        // For SHA-256 the expected size is 32, so a 20-byte answer becomes an internal provider
        // error. Without this check a verification would report it as an ordinary mismatch,
        // because mac_equals is false for unequal sizes.
        if (const std::size_t expected = codec::hmac_digest_size(algorithm); mac->size() != expected) {
            return std::unexpected(
                core::to_operation_error<Op>(core::ProviderError::internal(session::mac_length_error(mac->size(), expected))));
        }
        return std::move(*mac);
    }
    // Turns each way a request can fail into the operation's own error. A request that could not
    // be built is boxed as an internal provider error, while an error that answer produced passes
    // through unchanged.
    static Op error(CommandFailure<codec::CreateHmacRequestError, Op> failure) {
        return failure.read(
            [](codec::CreateHmacRequestError error) -> Op {
                return core::to_operation_error<Op>(core::ProviderError::internal(std::move(error)));
            },
            [](Op error) -> Op { return error; },
            [](GetHsmConnectionError error) -> Op {
                return get_hsm_connection_error_into_op_error<Op>(error, std::is_same_v<Op, MacVerifyError>);
            },
            standard_connection_error);
    }
};

// A MAC is never made under a quorum approval: the flow only makes its streams.
struct HmacSignFamily : SignFamilyDefaults<MacStreamError, MacStreamError, StreamBytes> {
    static constexpr SignApprovalTexts kApproval{.log_target = kHmacSignLogTarget, .delete_failed = {}};
};

}  // namespace hmac_detail
using hmac_detail::HmacCommand;
using hmac_detail::HmacSignFamily;
using hmac_detail::HmacStream;

namespace {

// Shared by the length queries and the update steps, so a message that is too long gives the same
// error whether it is announced or actually delivered.
template <class Op>
Op hmac_data_len_range() {
    return core::to_operation_error<Op>(core::DataError(core::DataErrorKind::DataLenRange));
}

// Kept apart from the message's length error so that a caller can tell which of the two inputs had
// the wrong size.
MacVerifyError hmac_signature_len_range() { return MacVerifyError(session::MacVerifyErrorKind::SignatureDataLenRange); }

// The announced total against the limit: 0 or `final_length` when it fits.
template <class Op>
asio::awaitable<std::expected<std::size_t, Op>> hmac_expected_length(const PendingBuffer& pending,
                                                                    std::size_t max_length, std::size_t input_length,
                                                                    bool is_final, std::size_t final_length,
                                                                    std::string_view target) {
    // A snapshot: pieces may still arrive after this read, which is why the update steps check the
    // limit again under the lock.
    const std::size_t held = co_await pending_length(pending);
    // Tests for overflow by subtraction, before adding. With 10 bytes held and an input_length 5
    // below the maximum, 10 is more than the 5 left, so it is refused; the plain sum would wrap to
    // 4 and pass the limit.
    if (held > std::numeric_limits<std::size_t>::max() - input_length) co_return std::unexpected(hmac_data_len_range<Op>());
    if (!check_data_length(held + input_length, max_length)) co_return std::unexpected(hmac_data_len_range<Op>());
    const std::size_t out = is_final ? final_length : 0;
    platform::log(LogLevel::trace, target, "Expected signature length: {}, Expected Input Length: {}, is_final: {}", out,
                  input_length, is_final);
    co_return out;
}

// ---------------------------------------------------------------- the request
// The HSM's MAC over `data`, which must have the algorithm's length.
template <class Op>
asio::awaitable<std::expected<StreamBytes, Op>> hmac_request_body(HmacStream& stream, std::uint64_t key_handle,
                                                                  StreamBytes data, Op (*from_firmware)(core::FirmwareError),
                                                                  std::string_view target, std::string_view line) {
    platform::log(LogLevel::trace, target, "HSM key handle is {}", key_handle);
    // The request is bound to this stream's key, the same one whose handle the final step has just
    // looked up.
    RequestTarget request_target = OneKey{stream.key};
    HmacCommand<Op> command{key_handle, std::move(data), stream.algorithm, target, line, from_firmware};
    // The data moves into the command, which keeps it for the whole run so that a further attempt
    // can build its request from it.
    auto mac = co_await run_session_request(stream.session->internal(), std::move(request_target), std::move(command), stream.io);
    if (!mac) co_return std::unexpected(std::move(mac.error()));
    co_return std::move(mac->value);
}

// ---------------------------------------------------------------- signing
asio::awaitable<std::expected<void, MacStreamError>> hmac_sign_update(PendingBuffer pending, std::size_t max_length,
                                                                      StreamBytes piece) {
    // Held from the size check to the append, so two concurrent pieces cannot both be measured
    // against the same old size and together pass the limit.
    auto guard = co_await pending->lock.write();
    const std::size_t total = pending->bytes.size() + piece.size();
    // A refused piece leaves the buffer as it was. For SHA-384 the limit is 16224: with 16000
    // bytes held, a piece of 300 makes 16300 and is refused, and the 16000 stay.
    if (!check_data_length(total, max_length)) co_return std::unexpected(hmac_data_len_range<MacStreamError>());
    pending->bytes.insert(pending->bytes.end(), piece.begin(), piece.end());
    platform::log(LogLevel::trace, kHmacSignLogTarget, "Added chunk, total size of buffer is now {}.", total);
    co_return std::expected<void, MacStreamError>{};
}

// Takes the input out of the buffer, checks that the key is available, then requests the MAC. An
// empty message is not refused here; it goes to the request like any other.
asio::awaitable<std::expected<StreamBytes, MacStreamError>> hmac_sign_final(std::shared_ptr<HmacStream> stream) {
    platform::log(LogLevel::trace, kHmacSignLogTarget, "Finalizing HMAC");
    // The lock is not held across the HSM's answer: a length query meanwhile sees an empty buffer.
    auto data_held = co_await stream->data->lock.write();
    StreamBytes data = take_sign_input(*stream->data, std::move(data_held));
    // The input has already left the buffer, so a failure from here on does not put it back for
    // another try.
    auto handle = co_await require_key_available<MacStreamError>(stream->session->internal(), stream->key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    auto mac = co_await hmac_request_body<MacStreamError>(*stream, *handle, std::move(data), &session::hmac_sign_error_from,
                                                          kHmacSignLogTarget,
                                                          "Sending HMAC sign request to HSM");
    if (mac) platform::log(LogLevel::trace, kHmacSignLogTarget, "Successfully processed HMAC sign response");
    co_return mac;
}

// ---------------------------------------------------------------- verification
asio::awaitable<std::expected<void, MacVerifyError>> hmac_verify_update(PendingBuffer data, PendingBuffer signature,
                                                                        std::size_t max_length, std::size_t mac_length,
                                                                        VerifyMessage message) {
    // Both locks are taken for either kind of piece, and always data before signature. Keeping
    // that one order stops two concurrent updates from each waiting for the lock the other holds.
    auto data_guard = co_await data->lock.write();
    auto signature_guard = co_await signature->lock.write();
    if (message.kind == VerifyMessage::Kind::Signature) {
        platform::log(LogLevel::trace, kHmacVerifyLogTarget, "Updating signature used for HMAC signature verification.");
        const std::size_t total = signature->bytes.size() + message.bytes.size();
        // Bounds the MAC only from above, as it may come in pieces. For a 32-byte MAC, 30 bytes
        // held and a piece of 3 make 33, which is refused with the 30 kept.
        if (!check_data_length(total, mac_length)) co_return std::unexpected(hmac_signature_len_range());
        signature->bytes.insert(signature->bytes.end(), message.bytes.begin(), message.bytes.end());
        co_return std::expected<void, MacVerifyError>{};
    }
    platform::log(LogLevel::trace, kHmacVerifyLogTarget, "Updating the plaintext with additional message data.");
    const std::size_t total = data->bytes.size() + message.bytes.size();
    // Message pieces count against the message limit alone; the MAC bytes held in the other buffer
    // take nothing from it.
    if (!check_data_length(total, max_length)) co_return std::unexpected(hmac_data_len_range<MacVerifyError>());
    data->bytes.insert(data->bytes.end(), message.bytes.begin(), message.bytes.end());
    co_return std::expected<void, MacVerifyError>{};
}

// Empties both buffers, checks the MAC's length and the key, then has the HSM compute the MAC to
// compare with. A wrong MAC of the right length is a verdict, while a wrong length, an unavailable
// key or a failed request is an error.
asio::awaitable<std::expected<VerifyVerdict, MacVerifyError>> hmac_verify_final(std::shared_ptr<HmacStream> stream) {
    auto data_held = co_await stream->data->lock.write();
    StreamBytes data = take_sign_input(*stream->data, std::move(data_held));
    auto signature_held = co_await stream->signature->lock.write();
    StreamBytes signature = take_sign_input(*stream->signature, std::move(signature_held));
    // A missing or short MAC is refused before anything is sent.
    if (signature.size() != codec::hmac_digest_size(stream->algorithm)) {
        co_return std::unexpected(hmac_signature_len_range());
    }
    const auto availability = co_await update_key_availability(stream->session->internal(), stream->key);
    // Reads the availability result as either the handle to send or a MacVerifyError.
    auto available = sign_key_handle<MacVerifyError>(availability);
    if (!available) co_return std::unexpected(std::move(available.error()));
    auto mac = co_await hmac_request_body<MacVerifyError>(*stream, *available, std::move(data),
                                                          &session::hmac_verify_error_from, kHmacVerifyLogTarget,
                                                          "Sending HMAC verify request to HSM");
    if (!mac) co_return std::unexpected(std::move(mac.error()));
    platform::log(LogLevel::trace, kHmacVerifyLogTarget, "Successfully processed HMAC verify response");
    // Must come before the wipe below, which overwrites the bytes being compared.
    const bool equal = mac_equals(*mac, signature);
    // The HSM's MAC is the right answer for this data: it is no caller's to find in freed memory.
    OPENSSL_cleanse(mac->data(), mac->size());
    // Equal MACs give 0 and different ones kMacMismatch, which is 1.
    co_return equal ? VerifyVerdict{0} : kMacMismatch;
}

asio::awaitable<std::expected<HmacSignStreams, MacStreamError>> hmac_sign_open(SignClosing<HmacSignFamily> closing,
                                                                              std::shared_ptr<SessionState> session,
                                                                              HsmKey key, HmacAlgorithm algorithm,
                                                                              const DriverIo& io) {
    platform::log(LogLevel::trace, kHmacSignLogTarget, "Successfully retrieved HSM key for HMAC Sign");
    auto pending = make_pending_buffer();
    const std::size_t max_length = hmac_max_message_length(algorithm);
    // The signature buffer stays empty, as signing never touches it. The pending buffer is shared
    // with the update step and the calculator below.
    auto stream =
        std::make_shared<HmacStream>(HmacStream{std::move(session), std::move(key), algorithm, io, pending, {}});
    // Captures only the buffer and the limit, so the update step does not itself keep the session
    // or key alive.
    UpdateStep<MacStreamError> update = [pending, max_length](StreamBytes piece) {
        return hmac_sign_update(pending, max_length, std::move(piece));
    };
    const auto executor = co_await asio::this_coro::executor;
    // The three parts work on one buffer: the calculator measures it, the update step fills it and
    // the final step empties it.
    SignOpening<HmacSignFamily> opened{std::make_unique<HmacSignExpectedLengthCalculator>(algorithm, pending),
                                       std::move(update), [stream] { return hmac_sign_final(stream); }};
    co_return closing.streams(std::move(opened), executor);
}

}  // namespace


// ---------------------------------------------------------------- lengths
std::size_t hmac_max_message_length(HmacAlgorithm algorithm) noexcept {
    // Has no default case, so a compiler that warns about unhandled enumerators can point here
    // when an algorithm is added.
    switch (algorithm) {
        case HmacAlgorithm::Sha1:
        case HmacAlgorithm::Sha256: return 16288;
        case HmacAlgorithm::Sha224: return 16256;
        case HmacAlgorithm::Sha384:
        case HmacAlgorithm::Sha512: return 16224;
    }
    // Reached only by a value outside the enumerators; a limit of 0 then leaves no room for
    // message bytes.
    return 0;
}

// The size test comes first because CRYPTO_memcmp reads the same number of bytes from both sides.
// Two empty inputs count as equal, so a caller has to check the length beforehand, as
// hmac_verify_final does.
bool mac_equals(const StreamBytes& mac, const StreamBytes& expected) noexcept {
    return mac.size() == expected.size() && CRYPTO_memcmp(mac.data(), expected.data(), mac.size()) == 0;
}

std::string HmacSignExpectedLengthCalculator::debug() const {
    return fmt::format("HmacSignExpectedLengthCalculator {{ algorithm: {}, max_length: {}, pending_buffer: {} }}",
                       codec::name_of(algorithm_), max_length_, pending_debug(pending_buffer_));
}

asio::awaitable<std::expected<std::size_t, MacStreamError>> HmacSignExpectedLengthCalculator::expected_output_length(
    std::size_t input_length, bool is_final) {
    platform::log(LogLevel::trace, kHmacSignLogTarget, "Computing Sign Length. Expected Input Length: {}, is_final: {}",
                  input_length, is_final);
    // The final length is the algorithm's digest size, for example 32 for SHA-256 and 64 for
    // SHA-512.
    co_return co_await hmac_expected_length<MacStreamError>(pending_buffer_, max_length_, input_length, is_final,
                                                            codec::hmac_digest_size(algorithm_), kHmacSignLogTarget);
}

std::string HmacVerifyExpectedLengthCalculator::debug() const {
    return fmt::format("HmacVerifyExpectedLengthCalculator {{ max_length: {}, pending_buffer: {} }}", max_length_,
                       pending_debug(pending_buffer_));
}

asio::awaitable<std::expected<std::size_t, MacVerifyError>> HmacVerifyExpectedLengthCalculator::expected_output_length(
    std::size_t input_length, bool is_final) {
    platform::log(LogLevel::trace, kHmacVerifyLogTarget,
                  "Computing Verify Length. Expected Input Length: {}, is_final: {}", input_length, is_final);
    // With a final length of 0 the result is 0 or an error. Only the message buffer is consulted,
    // so MAC bytes already held do not count.
    co_return co_await hmac_expected_length<MacVerifyError>(pending_buffer_, max_length_, input_length, is_final, 0,
                                                            kHmacVerifyLogTarget);
}

// ---------------------------------------------------------------- set-ups
// Without an approval the flow keeps no session.
asio::awaitable<std::expected<HmacSignStreams, MacStreamError>> hmac_sign(std::shared_ptr<SessionState> session,
                                                                         HsmKey key, HmacAlgorithm algorithm,
                                                                         const DriverIo& io) {
    // Not a coroutine itself: it passes on the flow's awaitable. The driver I/O travels by
    // reference until hmac_sign_open copies it into the stream, so it has to stay valid until
    // then.
    return open_sign_flow<HmacSignFamily>(nullptr, SignApproval(std::nullopt, {}), &hmac_sign_open, std::move(session),
                                          std::move(key), algorithm, std::cref(io));
}

asio::awaitable<std::expected<HmacVerifyStreams, MacVerifyError>> hmac_verify(std::shared_ptr<SessionState> session,
                                                                             HsmKey key, HmacAlgorithm algorithm,
                                                                             const DriverIo& io) {
    auto data = make_pending_buffer();
    auto signature = make_pending_buffer();
    const std::size_t max_length = hmac_max_message_length(algorithm);
    const std::size_t mac_length = codec::hmac_digest_size(algorithm);
    // Copies of both buffers go into the stream while the originals serve the closures below, so
    // updates and the final step see the same bytes.
    auto stream =
        std::make_shared<HmacStream>(HmacStream{std::move(session), std::move(key), algorithm, io, data, signature});
    const auto executor = co_await asio::this_coro::executor;
    // The calculator gets only the message buffer, whereas the update step gets both buffers with
    // a limit for each.
    co_return open_message_streams<VerifyVerdict, MacVerifyError, VerifyMessage>(
        executor, std::make_unique<HmacVerifyExpectedLengthCalculator>(max_length, data),
        [data, signature, max_length, mac_length](VerifyMessage message) {
            return hmac_verify_update(data, signature, max_length, mac_length, std::move(message));
        },
        [stream] { return hmac_verify_final(stream); });
}

}  // namespace velmora::session
