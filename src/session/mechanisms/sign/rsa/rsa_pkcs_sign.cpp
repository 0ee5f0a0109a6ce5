/*
 * Signs with RSA PKCS#1 v1.5 on an HSM key, either over the caller's bytes as sent or over a
 * digest computed on the host. rsa_pkcs_sign hands rsa_sign_open to the shared sign flow; that
 * sets up an RsaPkcsSigner and then opens either a gathered stream, which collects pieces in a
 * pending buffer, or a hashed one, which feeds each piece to a digest. Both end in the signer's
 * sign, which looks up the key handle and runs one RsaPkcsSignCommand through the request driver.
 * The length calculators answer size questions beside the stream, the gathered one by reading the
 * same pending buffer.
 */
#include "session/mechanisms/sign/rsa/rsa_pkcs_sign.hpp"

#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "codec/rsa_commands.hpp"
#include "core/operation_error_blocks.hpp"
#include "encoding/digest_info.hpp"
#include "platform/log.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/digest.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_key_checks.hpp"
#include "session/mechanisms/sign/sign_flow.hpp"
#include "session/mechanisms/sign/sign_verify_with_digest.hpp"
#include "session/mechanisms/sign/validate_key_for_sign_verify.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

// The limit is inclusive: with a maximum of 245, 245 bytes pass and 246 are logged and refused.
// The target tells the log which kind of stream refused. Both stream paths here use only the fact
// of the refusal and build their own RsaPkcsSignError from it.
std::expected<void, core::DataError> rsa_pkcs_check_data_length(std::uint64_t total, std::uint64_t maximum,
                                                                std::string_view target) {
    if (total <= maximum) return {};
    platform::log(LogLevel::err, target, "Data length {} for this operation is larger than expected {}", total, maximum);
    return std::unexpected(core::DataError(core::DataErrorKind::DataLenRange));
}

// Named, not anonymous: the flow's templates hold these types.
namespace rsa_pkcs_sign_detail {
// A refused approval is the set-up's own InternalError, not a provider one. The buffer stays
// locked, and keeps its bytes, for the whole request: a calculator asking meanwhile waits
// and then counts them.
struct RsaPkcsSignFamily : SignFamilyDefaults<RsaPkcsSignSetupError, RsaPkcsSignError, StreamBytes> {
    static constexpr SignApprovalTexts kApproval{
        .log_target = kRsaPkcsSignLogTarget,
        .delete_failed = "Quorum token approved for a failed RSA PKCS operation could not be deleted. Error: ",
        .consume_failed = "RSA PKCS signature discarded: its quorum token could not be consumed. Error: ",
    };
    static constexpr bool kSignsUnderInputLock = true;
    static SetupError approve_error(ApproveTokenError error) {
        return core::internal_error<SetupError>(std::move(error));
    }
};

// A stream whose host digests the caller's message.
struct PkcsHashedSign {
    // The digest is shared with the stream's update step, which feeds it, while the final step
    // finishes it through this record. The kind is kept because the DigestInfo has to name the
    // algorithm that produced the digest.
    RsaPkcsSigner signer;
    std::shared_ptr<DigestStreams> digest;
    DigestKind digest_kind;
};
}  // namespace rsa_pkcs_sign_detail
using rsa_pkcs_sign_detail::PkcsHashedSign;
using rsa_pkcs_sign_detail::RsaPkcsSignFamily;

namespace {

RsaPkcsSignError rsa_sign_data_len_range() {
    return core::to_operation_error<RsaPkcsSignError>(core::DataError(core::DataErrorKind::DataLenRange));
}

// Fixes the log target so that the check has the shape a SignInputLimit takes; the signer's limit
// and the update step both use it, so they refuse at the same length.
std::expected<void, core::DataError> rsa_sign_input_fits(std::size_t total, std::size_t most) {
    return rsa_pkcs_check_data_length(total, most, kRsaPkcsSignNoDigestLogTarget);
}

// ---------------------------------------------------------------- the stream
// The DigestInfo of the host's digest, bounded by the modulus itself: the HSM refuses what
// leaves no room for the padding.
asio::awaitable<std::expected<StreamBytes, RsaPkcsSignError>> rsa_sign_host_digest(std::shared_ptr<PkcsHashedSign> stream) {
    // The digest is closed first, as its value is only known once the last piece is in. The shared
    // pointer in this frame keeps the signer and digest alive across both awaits.
    auto digest = co_await finalize_digest(stream->digest);
    if (!digest) co_return std::unexpected(session::rsa_pkcs_sign_error_from_digest_step_error(std::move(digest.error())));
    // The cast carries the number over unchanged, so DigestKind and DigestSelector must give each
    // algorithm the same value; otherwise the DigestInfo would name the wrong algorithm.
    const auto selector = static_cast<encoding::DigestSelector>(stream->digest_kind);
    auto digest_info = encoding::encode_pkcs1_v15_digest_info(*digest, selector);
    if (!digest_info) {
        co_return std::unexpected(session::rsa_pkcs_sign_error_from_encoding_error(std::move(digest_info.error())));
    }
    // A SHA-256 DigestInfo is 51 bytes, 19 of prefix and 32 of digest, and so passes for a
    // 256-byte modulus.
    if (!rsa_pkcs_check_data_length(digest_info->size(), stream->signer.modulus().size,
                                    kRsaPkcsSignWithDigestLogTarget)) {
        co_return std::unexpected(rsa_sign_data_len_range());
    }
    co_return co_await stream->signer.sign(StreamBytes(digest_info->begin(), digest_info->end()));
}

// ---------------------------------------------------------------- set-up
// With `gathered` the input is the bytes as sent, which the modulus must leave room to pad.
asio::awaitable<std::expected<RsaPkcsSigner, RsaPkcsSignSetupError>> rsa_sign_set_up(
    std::shared_ptr<SessionState> session, HsmKey key, bool gathered, const DriverIo& io) {
    auto convert = [](const GetHsmConnectionError& error) {
        return get_hsm_connection_error_into_op_error<RsaPkcsSignSetupError>(error, false);
    };
    // Two answers are nested here: an empty result is a failure of the lookup, while a held false
    // means only that no key check is wanted at set-up. Testing the object alone would confuse the
    // two.
    const auto at_init = sign_checks_key_at_init<RsaPkcsSignSetupError>(session->internal(), convert);
    if (!at_init) co_return std::unexpected(at_init.error());
    RsaPkcsModulus modulus;
    if (*at_init) {
        auto checked = co_await validate_rsa_pkcs_key_for_sign_and_get_modulus_size(session->internal(), key, io);
        if (!checked) co_return std::unexpected(rsa_pkcs_error_into<RsaPkcsSignSetupError>(std::move(checked.error())));
        // The flag marks the size as reported by the key check. Without a check the default record
        // goes on instead, and the limits below are computed from its size.
        modulus = RsaPkcsModulus{*checked, true};
    }
    platform::log(LogLevel::trace, kRsaPkcsSignLogTarget, "Successfully retrieved the modulus size for sign operation.");
    std::uint64_t most = 0;
    if (gathered) {
        // The sizes are unsigned, so this test has to come before the subtraction: a modulus
        // shorter than the padding would otherwise wrap round to a huge limit. With 11 bytes of
        // padding, a 256-byte modulus leaves 245 for the input.
        if (modulus.size < kRsaPkcsPaddingOverhead) {
            co_return std::unexpected(session::rsa_pkcs_modulus_too_small(modulus.size));
        }
        most = modulus.size - kRsaPkcsPaddingOverhead;
    }
    // For a hashed stream the limit stays 0. That does not block it, because sign itself does not
    // look at the limit and rsa_sign_host_digest checks the DigestInfo against the modulus.
    co_return RsaPkcsSigner(std::move(session), std::move(key), modulus, most, io);
}

// Called by the sign flow, which supplies the closing that turns an opening into the caller's
// streams. Without a digest kind the input is gathered, with one it is hashed.
asio::awaitable<std::expected<RsaPkcsSignStreams, RsaPkcsSignSetupError>> rsa_sign_open(
    SignClosing<RsaPkcsSignFamily> closing, std::shared_ptr<SessionState> session, HsmKey key,
    std::optional<DigestKind> digest_kind, std::reference_wrapper<const DriverIo> io) {
    // Session and key are passed as copies, since the calculator and the digest start below still
    // need them.
    auto signer = co_await rsa_sign_set_up(session, key, !digest_kind, io);
    if (!signer) co_return std::unexpected(std::move(signer.error()));
    // Read before the signer is moved into its stream; the same goes for the limit below.
    const std::uint64_t modulus_size = signer->modulus().size;
    if (!digest_kind) {
        const std::uint64_t most = signer->input_limit().most;
        auto stream = std::make_shared<GatheredSign<RsaPkcsSigner>>(std::move(*signer));
        // The calculator shares the stream's pending buffer, so its answers count the pieces
        // already accepted. It also takes its own copy of the io, as it is used after set-up has
        // returned.
        auto calculator = std::make_unique<RsaPkcsSignExpectedLengthCalculator>(pending_of(stream), session, key,
                                                                                modulus_size, most, io);
        const auto executor = co_await asio::this_coro::executor;
        co_return closing.streams(gathered_opening<RsaPkcsSignFamily>(stream, std::move(calculator)), executor);
    }
    // Started only after the key has passed set-up, so a refused key never opens a digest.
    auto started = co_await start_digest(session->internal(), *digest_kind);
    if (!started) co_return std::unexpected(session::rsa_pkcs_sign_setup_error_from_digest_error(std::move(started.error())));
    auto digest = std::make_shared<DigestStreams>(std::move(*started));
    auto stream = std::make_shared<PkcsHashedSign>(PkcsHashedSign{std::move(*signer), digest, *digest_kind});
    // The step captures the shared digest, the same object the final step closes, so every piece
    // has to go through here before rsa_sign_host_digest runs.
    UpdateStep<RsaPkcsSignError> update = [digest](StreamBytes piece) {
        return update_sign_digest<RsaPkcsSignError>(digest, std::move(piece),
                                                    session::rsa_pkcs_sign_error_from_digest_step_error);
    };
    const auto executor = co_await asio::this_coro::executor;
    co_return closing.streams(
        SignOpening<RsaPkcsSignFamily>{std::make_unique<RsaPkcsSignWithDigestExpectedLengthCalculator>(modulus_size),
                                       std::move(update), [stream] { return rsa_sign_host_digest(stream); }},
        executor);
}

}  // namespace

// ---------------------------------------------------------------- the sign request
// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace rsa_pkcs_sign_detail {

// The answer is cut to the modulus here: a signature that does not fit counts against the
// HSM that gave it, as a refused answer does.
struct RsaPkcsSignCommand {
    using Error = RsaPkcsSignError;
    // Repeatable lets the driver send the command again after a failed attempt. PKCS#1 v1.5
    // signing is deterministic, so a second signature over the same data and key is the same
    // bytes.
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable};

    std::uint64_t key_handle = 0;
    StreamBytes data;
    RsaPkcsModulus modulus;

    // Every attempt builds from its own copy: the data outlives the attempts.
    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_rsa_pkcs_sign_request(session_handle, key_handle, data, modulus.size);
    }
    // Unwraps the HSM's payload, then fits it to the modulus. The whole modulus record is passed,
    // not just the size, so the fitting also knows whether a key check reported it.
    [[nodiscard]] std::expected<StreamBytes, RsaPkcsSignError> answer(marshaling::HsmResponse response) const {
        auto payload = codec::process_rsa_pkcs_response(std::move(response));
        if (!payload) return std::unexpected(session::rsa_pkcs_sign_error_from_firmware_error(std::move(payload.error())));
        platform::log(LogLevel::trace, kRsaPkcsSignLogTarget, "Successfully processed Rsa Pkcs sign response from HSM.");
        return fit_signature_to_modulus<RsaPkcsSignError>(StreamBytes(payload->begin(), payload->end()), modulus,
                                                          session::rsa_pkcs_signature_longer_than_modulus);
    }
    template <class E>
    static Error error(CommandFailure<E, Error> failure) {
        // One handler for each way a command can fail: the request could not be built, the answer
        // was already refused as an RsaPkcsSignError and passes unchanged, no connection was
        // found, or the connection itself failed.
        return failure.read(
            [](E error) -> Error {
                return session::rsa_pkcs_sign_error_from_request_creation(std::move(error));
            },
            [](Error error) -> Error { return error; },
            [](GetHsmConnectionError error) -> Error {
                return session::rsa_pkcs_sign_error_from_connection_lookup(error);
            },
            standard_connection_error);
    }
};

}  // namespace rsa_pkcs_sign_detail

asio::awaitable<std::expected<StreamBytes, RsaPkcsSignError>> rsa_pkcs_sign_request_body(
    const BreltonSessionInternal& session, HsmKey key, StreamBytes data, RsaPkcsModulus modulus,
    const DriverIo& io) {
    // The lookup comes first because the command needs the handle it yields; if it gives none,
    // nothing is sent. The key is still needed afterwards, so it is moved into the target only
    // after this await.
    const auto availability = co_await update_key_availability(session, key);
    auto available =
        sign_key_handle<RsaPkcsSignError>(availability, session::rsa_pkcs_sign_error_from_connection_lookup);
    if (!available) co_return std::unexpected(std::move(available.error()));
    // Named, not temporaries: GCC 12 destroys temporaries of a co_await's arguments twice.
    RequestTarget target = OneKey{std::move(key)};
    rsa_pkcs_sign_detail::RsaPkcsSignCommand command{*available, std::move(data), modulus};
    auto signature = co_await run_session_request(session, std::move(target), std::move(command), io);
    if (!signature) co_return std::unexpected(std::move(signature.error()));
    // The driver's result is a record around the signature; only its value goes back to the
    // stream.
    co_return std::move(signature->value);
}

// ---------------------------------------------------------------- the signer
RsaPkcsSigner::RsaPkcsSigner(std::shared_ptr<SessionState> session, HsmKey key, RsaPkcsModulus modulus,
                             std::uint64_t maximum_input_length, const DriverIo& io)
    : session_(std::move(session)),
      key_(std::move(key)),
      modulus_(modulus),
      maximum_input_length_(maximum_input_length),
      io_(io) {}

// Pairs the limit fixed at set-up with its check, for whoever gathers input on the signer's
// behalf.
SignInputLimit RsaPkcsSigner::input_limit() const { return {maximum_input_length_, rsa_sign_input_fits}; }

// A plain call: the request's frame is the only one.
asio::awaitable<std::expected<StreamBytes, RsaPkcsSignError>> RsaPkcsSigner::sign(StreamBytes data) {
    // Key and data are copied or moved into the request's frame, but session and io go in by
    // reference, so the signer must stay alive until the awaitable has finished.
    return rsa_pkcs_sign_request_body(session_->internal(), key_, std::move(data), modulus_, io_);
}

// Opens no stream. Asking for the gathered set-up gives the signer a real input limit, and refuses
// a modulus too small for the padding before anything is signed.
asio::awaitable<std::expected<RsaPkcsSigner, RsaPkcsSignSetupError>> rsa_pkcs_signer(std::shared_ptr<SessionState> session,
                                                                                    HsmKey key, const DriverIo& io) {
    return rsa_sign_set_up(std::move(session), std::move(key), true, io);
}

// ---------------------------------------------------------------- stream steps
asio::awaitable<std::expected<void, RsaPkcsSignError>> rsa_pkcs_sign_no_digest_update(PendingBuffer pending,
                                                                                      StreamBytes piece,
                                                                                      std::uint64_t maximum_input_length) {
    // The limit is built from the argument, so the caller must pass the one the signer was given
    // for the update step and the calculator to agree.
    co_return co_await append_sign_input<RsaPkcsSignError>(std::move(pending), std::move(piece),
                                                           {maximum_input_length, rsa_sign_input_fits});
}

// ---------------------------------------------------------------- calculators
RsaPkcsSignExpectedLengthCalculator::RsaPkcsSignExpectedLengthCalculator(
    PendingBuffer pending_buffer, std::shared_ptr<SessionState> brelton_session, HsmKey key,
    std::uint64_t private_key_modulus_size, std::uint64_t maximum_input_length, DriverIo io)
    : pending_buffer_(std::move(pending_buffer)),
      brelton_session_(std::move(brelton_session)),
      key_(std::move(key)),
      private_key_modulus_size_(private_key_modulus_size),
      maximum_input_length_(maximum_input_length),
      io_(std::move(io)) {}

std::string RsaPkcsSignExpectedLengthCalculator::debug() const {
    return fmt::format(
        "RsaPkcsSignExpectedLengthCalculator {{ pending_buffer: {}, brelton_session: {}, key: {}, "
        "private_key_modulus_size: {}, maximum_input_length: {} }}",
        pending_debug(pending_buffer_), brelton_session_->debug(), key_.debug(), private_key_modulus_size_,
        maximum_input_length_);
}

// Predicts the result of sending input_length more bytes without keeping them. With a 256-byte
// modulus, a limit of 245 and 200 bytes buffered, 45 more give 256 for the final call and 0 for
// any other, while 50 more are refused.
asio::awaitable<std::expected<std::size_t, RsaPkcsSignError>> RsaPkcsSignExpectedLengthCalculator::expected_output_length(
    std::size_t input_length, bool is_final) {
    // Reading the length may have to wait for the buffer's lock, which a running sign request
    // holds until it ends.
    const std::uint64_t buffered = co_await pending_length(pending_buffer_);
    // Checked before adding: a sum that wrapped round would look small and pass the limit below.
    if (buffered > std::numeric_limits<std::uint64_t>::max() - input_length) {
        co_return std::unexpected(rsa_sign_data_len_range());
    }
    if (!rsa_pkcs_check_data_length(buffered + input_length, maximum_input_length_, kRsaPkcsSignNoDigestLogTarget)) {
        co_return std::unexpected(rsa_sign_data_len_range());
    }
    const std::uint64_t length = is_final ? private_key_modulus_size_ : 0;
    platform::log(LogLevel::trace, kRsaPkcsSignNoDigestLogTarget,
                  "Expected signature length: {}, Expected Input Length: {}, is_final: {}", length, input_length,
                  is_final);
    co_return length;
}

asio::awaitable<std::expected<std::size_t, RsaPkcsSignError>>
RsaPkcsSignExpectedLengthCalculator::expected_output_length_for_sent_data(bool is_final) {
    // Unlike the prediction above, this takes no length and does not read the pending buffer; the
    // answer comes from a validation request made with the session and key.
    co_return co_await send_rsa_pkcs_sign_validation_request(brelton_session_->internal(), key_, is_final, io_);
}

std::string RsaPkcsSignWithDigestExpectedLengthCalculator::debug() const {
    return fmt::format("RsaPkcsSignExpectedLengthCalculator {{ private_key_modulus_size: {} }}",
                       private_key_modulus_size_);
}

// Applies no limit to the input: the message goes into a digest of fixed length, so its size does
// not affect what is signed. Only the final call yields output, as long as the modulus.
asio::awaitable<std::expected<std::size_t, RsaPkcsSignError>>
RsaPkcsSignWithDigestExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    const std::uint64_t length = is_final ? private_key_modulus_size_ : 0;
    platform::log(LogLevel::trace, kRsaPkcsSignWithDigestLogTarget,
                  "Expected signature length: {}, . Expected Input Length: {}, is_final: {}", length, input_length,
                  is_final);
    co_return length;
}

// ---------------------------------------------------------------- set-up
asio::awaitable<std::expected<RsaPkcsSignStreams, RsaPkcsSignSetupError>> rsa_pkcs_sign(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<DigestKind> digest,
    std::optional<core::QuorumApproval> approval, QuorumSteps steps, const DriverIo& io) {
    // A second owner is needed because the session is also moved into the same call, and the order
    // in which arguments are evaluated is not fixed. The io travels as a reference, so the
    // caller's object has to outlive the set-up.
    auto held = session;
    return open_sign_flow<RsaPkcsSignFamily>(std::move(held), SignApproval(std::move(approval), std::move(steps)),
                                             &rsa_sign_open, std::move(session), std::move(key), digest,
                                             std::cref(io));
}

}  // namespace velmora::session
