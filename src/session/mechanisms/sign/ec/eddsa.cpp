/*
 * Signs and verifies with Ed25519 keys on an HSM, over a plain message, a SHA-512 hash given by
 * the caller, or a message hashed while it arrives. Opening a stream checks the cluster feature,
 * then the digest mechanism, then the key, and last sets up an update callback, a final callback
 * and a length calculator. The callbacks share pending buffers or a running digest: updates fill
 * them, and the final step empties them, checks the length and sends a single command through
 * `run_session_request`. Signing also passes through the quorum approval flow, which verification
 * does not use. Length errors are found before the command is sent.
 */
#include "session/mechanisms/sign/ec/eddsa.hpp"

#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/ec/ec_lengths.hpp"
#include "session/mechanisms/sign/ec/ecdsa_conversions.hpp"
#include "session/mechanisms/sign/ec/eddsa_conversions.hpp"
#include "session/mechanisms/sign/sign_flow.hpp"
#include "session/mechanisms/sign/sign_verify_with_digest.hpp"
#include "session/mechanisms/sign/validate_key_for_sign_verify.hpp"
#include "session/records/session_utils.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using EddsaSignature = codec::Ark1EddsaSignature;

namespace eddsa_detail {
// Pure: the message itself. NoDigest: the caller's SHA-512 of it. WithDigest: the message,
// hashed here with SHA-512 as it arrives.
enum class EddsaForm : std::uint8_t { Pure, NoDigest, WithDigest };

// State of one open sign stream, owned by its final callback. `pending` and `digest` are the same
// objects the update callback fills, so the final step sees the pieces that were accepted. Exactly
// one of the two is set, depending on `form`; the other is null and must not be touched.
struct EddsaSignStream {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    // Holds the key probe, not a plain number. If init did not wait for the probe, the final steps
    // are where its answer, or its failure, is first read.
    EcSignKeyCheck prime_length;
    DriverIo io;
    PendingBuffer pending;                  // Pure and NoDigest
    std::shared_ptr<DigestStreams> digest;  // WithDigest
    EddsaForm form = EddsaForm::Pure;
};
// State of one open verify stream. Message and signature pieces may come interleaved, so they
// gather in separate buffers. `signature` is set in all three forms, while `data` is null when
// `digest` is set.
struct EddsaVerifyStream {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    // Found once while opening and used again by the final step, unlike signing, which looks its
    // handle up anew just before the request.
    std::uint64_t key_handle = 0;
    DriverIo io;
    PendingBuffer data;                     // Pure and NoDigest
    PendingBuffer signature;
    std::shared_ptr<DigestStreams> digest;  // WithDigest
    EddsaForm form = EddsaForm::Pure;
};

// A signature for another curve size than the key announced counts against the HSM, as a
// refused answer does.
struct EddsaSignCommand {
    using Error = EcdsaSignError;
    // `request()` is const and moves nothing out of the command, so the same command can be built
    // again for another attempt. Keep it that way as long as this is marked repeatable.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kEddsaSignCommonLogTarget,
        .received = "Successfully received EdDSA Sign response from HSM",
        .processed = "Successfully processed EdDSA Sign response from HSM",
    };

    std::uint64_t key_handle = 0;
    StreamBytes data;
    // Used twice: it goes out in the request, and `answer` compares the returned signature with
    // it.
    std::uint16_t prime_length = 0;
    // The codec's variant value. It differs between Pure and the two prehashed forms, but does not
    // tell those two apart.
    std::uint32_t prehash = 0;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_eddsa_sign_request(session_handle, key_handle, data, prime_length, prehash);
    }
    // Converts a refused answer to the sign error at once, so `error` below can pass it through
    // unchanged. A signature that was parsed is still turned down unless its prime length equals
    // the one the key announced.
    [[nodiscard]] std::expected<EddsaSignature, EcdsaSignError> answer(marshaling::HsmResponse response) const {
        auto signature = codec::process_eddsa_sign_response(std::move(response));
        if (!signature) return std::unexpected(session::eddsa_sign_error_from_response_error(std::move(signature.error())));
        if (signature->prime_length() != prime_length) {
            // The payload names the received length first and the announced one second: an answer
            // of 31 against an announced 32 carries (31, 32).
            return std::unexpected(core::to_operation_error<EcdsaSignError>(core::ProviderError::internal(
                codec::Ark1EddsaSignatureError(codec::Ark1EddsaSignatureErrorKind::HalfTooShort,
                                               core::payload(signature->prime_length(), prime_length)))));
        }
        return std::move(*signature);
    }
    // Folds four sources of failure into the one error type of the sign stream: building the
    // request, the HSM's answer, the choice of a connection, and the connection itself. `E` is
    // whatever error the request builder reports, hence the template.
    template <class E>
    static Error error(CommandFailure<E, Error> failure) {
        return failure.read(
            [](E error) -> Error {
                return session::eddsa_sign_error_from_request_error(std::move(error));
            },
            [](Error error) -> Error { return error; },
            logged_choice_error,
            standard_connection_error);
    }
};

// A policy refusal says the HSM lacks the mechanism, not that it failed: it comes back as
// the answer `false`, counted against nobody.
struct EddsaVerifyCommand {
    using Error = EcdsaVerifyError;
    // There is no `processed` text here, because an answer of `false` also counts as an answer.
    // `eddsa_verify_final` writes that line itself once it knows the signature verified.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kEddsaVerifyCommonLogTarget,
        .received = "Successfully received EdDSA Verify response from HSM",
    };

    std::uint64_t key_handle = 0;
    StreamBytes message;
    StreamBytes r;
    StreamBytes s;
    std::uint32_t prehash = 0;

    // The prime length is the fixed Ed25519 one, as verification never asks the key for it; `r`
    // and `s` were cut to that length by `eddsa_verify_final`.
    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_eddsa_verify_request(session_handle, key_handle, message, r, s, kEd25519PrimeLength, prehash);
    }
    // Three outcomes: `true` for a verified signature, `false` for a policy refusal, and the
    // firmware error for the rest, a signature that does not match included. So `false` must not
    // be read as "wrong signature".
    [[nodiscard]] static std::expected<bool, core::FirmwareError> answer(marshaling::HsmResponse response) {
        auto verified = codec::process_signature_verify_response(std::move(response));
        if (verified) return true;
        if (verified.error().kind() == core::FirmwareErrorKind::Policy) {
            // The firmware code is logged here because it is lost afterwards: the caller receives
            // only `false`.
            platform::log(LogLevel::err, kEddsaVerifyCommonLogTarget, "HSM does not support EdDSA verify. Inner code: {}",
                          verified.error().code());
            return false;
        }
        return std::unexpected(std::move(verified.error()));
    }
    // Unlike the sign command, `answer` hands over the raw firmware error, so that it can look at
    // its kind first; the conversion to the verify error happens here.
    template <class E>
    static Error error(CommandFailure<E, core::FirmwareError> failure) {
        return failure.read(
            [](E error) -> Error {
                return session::eddsa_verify_error_from_request_error(std::move(error));
            },
            [](core::FirmwareError error) -> Error {
                return session::eddsa_verify_error_from_firmware_error(std::move(error));
            },
            logged_choice_error,
            standard_connection_error);
    }
};

// Ties the shared sign flow to this signature type and its two error types: the set-up error while
// a stream is being opened, the sign error once it is open.
struct EddsaSignFamily : SignFamilyDefaults<EcdsaSignSetupError, EcdsaSignError, EddsaSignature> {
    static constexpr SignApprovalTexts kApproval{
        .log_target = kEddsaSignCommonLogTarget,
        .delete_failed = "Quorum token approved for a failed EdDSA operation could not be deleted. Error: ",
    };
};

}  // namespace eddsa_detail
using eddsa_detail::EddsaForm;
using eddsa_detail::EddsaSignFamily;
using eddsa_detail::EddsaSignCommand;
using eddsa_detail::EddsaVerifyCommand;
using eddsa_detail::EddsaSignStream;
using eddsa_detail::EddsaVerifyStream;

// These variants go to the key checks and the log lines. The sign and verify commands carry the
// codec's own prehash value instead, so a change of form has to be made in both places.
constexpr core::Ed25519Variant kEddsaPure = core::Ed25519Variant::Ed25519;
constexpr core::Ed25519Variant kEddsaPrehash = core::Ed25519Variant::Ed25519ph;
// The SHA-512 hash an Ed25519ph signature is made over.
constexpr std::size_t kEd25519phHashLength = 64;

inline constexpr std::string_view kEddsaSignNoDigestLogTarget =
    "velmora_provider::ark1::session::eddsa::sign::sign_with_no_digest";
inline constexpr std::string_view kEddsaSignWithDigestLogTarget =
    "velmora_provider::ark1::session::eddsa::sign::sign_with_digest";
inline constexpr std::string_view kEddsaVerifyNoDigestLogTarget =
    "velmora_provider::ark1::session::eddsa::verify::verify_with_no_digest";
inline constexpr std::string_view kEddsaVerifyWithDigestLogTarget =
    "velmora_provider::ark1::session::eddsa::verify::verify_with_digest";

namespace {

// A template because opening and using a stream, and signing and verifying, have distinct error
// types; the data error inside is the same for all of them.
template <class Op>
Op eddsa_len_range() {
    return core::to_operation_error<Op>(core::DataError(core::DataErrorKind::DataLenRange));
}

// Kept apart from `eddsa_len_range` so that a caller can tell a signature of the wrong length from
// a message of the wrong length.
EcdsaVerifyError eddsa_signature_len_range() {
    return core::to_operation_error<EcdsaVerifyError>(core::SignatureError(core::SignatureErrorKind::SignatureDataLenRange));
}

// ---------------------------------------------------------------- the key's prime length
asio::awaitable<std::expected<std::uint16_t, EcdsaSignError>> eddsa_probe_prime(std::shared_ptr<SessionState> session,
                                                                                HsmKey key, core::Ed25519Variant variant,
                                                                                DriverIo io) {
    // The arguments are taken by value on purpose. This coroutine is stored in the key check and
    // may finish long after `eddsa_sign_init` has returned, so its frame must own the session, key
    // and settings it uses.
    auto prime = co_await send_eddsa_sign_init_validation_request(session->internal(), key, variant, io);
    if (!prime) co_return std::unexpected(session::ec_sign_error_from_operation_error(std::move(prime.error())));
    co_return *prime;
}

// Looks the key up, then prepares the probe for its prime length and perhaps waits for it. It
// returns the check and not the number, since the number may not be known yet.
asio::awaitable<std::expected<EcSignKeyCheck, EcdsaSignSetupError>> eddsa_sign_init(std::shared_ptr<SessionState> session,
                                                                                    HsmKey key, core::Ed25519Variant variant,
                                                                                    DriverIo io) {
    platform::log(LogLevel::trace, kEddsaSignCommonLogTarget, "Successfully retrieved HSM key for EdDSA Sign with type {}",
                  core::name_of(variant));
    // The handle found here is only logged; `eddsa_sign_request` looks it up again. The lookup
    // still matters at this point, because an unavailable key is refused before the probe is
    // prepared.
    const auto availability = co_await update_key_availability(session->internal(), key);
    auto available =
        sign_key_handle<EcdsaSignSetupError>(availability, session::eddsa_sign_setup_error_from_get_connections_error);
    if (!available) co_return std::unexpected(std::move(available.error()));
    platform::log(LogLevel::trace, kEddsaSignCommonLogTarget, "HSM key handle is {} for EdDSA Sign with type {}",
                  *available, core::name_of(variant));

    // Wraps the probe without awaiting it. Whether opening the stream has to wait for the answer
    // is decided by the next call.
    EcSignKeyCheck check(eddsa_probe_prime(session, key, variant, io));
    const auto executor = co_await asio::this_coro::executor;
    const auto at_init = key_check_at_init<EcdsaSignSetupError>(
        session->internal(), check, session::eddsa_sign_setup_error_from_get_connections_error, executor);
    if (!at_init) co_return std::unexpected(at_init.error());
    // On `false` the stream opens without waiting for the probe. A key the HSM refuses then
    // surfaces in `eddsa_sign_final_steps`, as a sign error and not as a set-up error.
    if (!*at_init) co_return check;
    auto polled = co_await check.poll();
    const auto prime = key_check_answer<EcdsaSignError>(std::move(polled));
    // The probe reports a sign error because it may be read after opening. Here the stream is
    // still being opened, so the error is turned into the set-up type.
    if (!prime) co_return std::unexpected(session::sign_setup_error_from_sign_error(prime.error()));
    platform::log(LogLevel::trace, kEddsaSignCommonLogTarget,
                  "Successfully retrieved the prime length {} for EdDSA sign operation during sign init with type {}",
                  *prime, core::name_of(variant));
    // Returned although it was polled already. The final steps poll it again, so the answer has to
    // stay readable after a first poll.
    co_return check;
}

// ---------------------------------------------------------------- the sign request
asio::awaitable<std::expected<EddsaSignature, EcdsaSignError>> eddsa_sign_request(EddsaSignStream& stream, StreamBytes data,
                                                                            std::uint16_t prime_length) {
    // NoDigest and WithDigest send the same value: by now both hold a 64-byte hash, and the HSM is
    // not told who computed it.
    const std::uint32_t prehash =
        stream.form == EddsaForm::Pure ? codec::kEddsaVariantPure : codec::kEddsaVariantPrehash;
    // This reference, like `stream` itself, stays valid across the awaits below because the frame
    // of `eddsa_sign_final_steps` holds the shared stream until this call returns.
    const BreltonSessionInternal& record = stream.session->internal();
    // Looked up again and not carried over from init, since any amount of time may have passed
    // while the caller was sending pieces.
    const auto availability = co_await update_key_availability(record, stream.key);
    auto available = sign_key_handle<EcdsaSignError>(availability);
    if (!available) co_return std::unexpected(std::move(available.error()));
    RequestTarget target = OneKey{stream.key};
    EddsaSignCommand command{*available, std::move(data), prime_length, prehash};
    auto signature = co_await run_session_request(record, std::move(target), std::move(command), stream.io);
    if (!signature) co_return std::unexpected(std::move(signature.error()));
    co_return std::move(signature->value);
}

// ---------------------------------------------------------------- the sign stream
// What the HSM signs: the message, or the 64-byte hash of the prehashed forms.
asio::awaitable<std::expected<StreamBytes, EcdsaSignError>> eddsa_sign_input(EddsaSignStream& stream) {
    // In this form `stream.pending` is null, so the branch has to return before the buffer code
    // below.
    if (stream.form == EddsaForm::WithDigest) {
        auto digest = co_await finalize_digest(stream.digest);
        if (!digest) co_return std::unexpected(session::ecdsa_sign_error_from_digest_error(std::move(digest.error())));
        platform::log(LogLevel::trace, kEddsaSignWithDigestLogTarget,
                      "Total data length for EdDSA Sign with digest (Ed25519ph with SHA512) {}", digest->size());
        // The hash goes out under the prehash variant, so its length is confirmed before it is
        // handed on as the data to sign.
        if (digest->size() != kEd25519phHashLength) {
            platform::log(LogLevel::err, kEddsaSignWithDigestLogTarget,
                          "SHA512 digest should be exactly {} bytes for Ed25519ph, but got {} bytes", kEd25519phHashLength,
                          digest->size());
            co_return std::unexpected(eddsa_len_range<EcdsaSignError>());
        }
        co_return std::move(*digest);
    }
    // Waiting for the write lock lets an append that is under way finish before the bytes are
    // taken. The guard is handed over together with the buffer.
    auto data_held = co_await stream.pending->lock.write();
    StreamBytes data = take_sign_input(*stream.pending, std::move(data_held));
    if (stream.form == EddsaForm::NoDigest) {
        platform::log(LogLevel::trace, kEddsaSignNoDigestLogTarget,
                      "Total data length for EdDSA Sign with no digest (Ed25519ph pre-hash) {}", data.size());
        // The update step caps the input at 64 bytes, but a hash that is too short can only be
        // recognised once the input has ended: a total of 40 bytes, or none at all, is refused
        // here.
        if (data.size() != kEd25519phHashLength) {
            platform::log(LogLevel::err, kEddsaSignNoDigestLogTarget,
                          "Ed25519ph requires exactly {} bytes (SHA512 hash), but got {} bytes", kEd25519phHashLength,
                          data.size());
            co_return std::unexpected(eddsa_len_range<EcdsaSignError>());
        }
        co_return data;
    }
    platform::log(LogLevel::trace, kEddsaSignPureLogTarget, "Total data length for Pure EdDSA Sign: {}", data.size());
    // The bound is inclusive: 16000 bytes pass and 16001 do not. An empty message is not refused
    // here.
    if (data.size() > kPureEddsaMaxMessageLength) {
        platform::log(LogLevel::err, kEddsaSignPureLogTarget, "Pure Ed25519 message length {} exceeds maximum of {} bytes",
                      data.size(), kPureEddsaMaxMessageLength);
        co_return std::unexpected(eddsa_len_range<EcdsaSignError>());
    }
    co_return data;
}

// Takes the stream by shared pointer so that it outlives the callback that started this coroutine.
// The input is settled before the key's answer is read, so a wrong length is reported ahead of a
// refused key, and neither case sends a sign request.
asio::awaitable<std::expected<EddsaSignature, EcdsaSignError>> eddsa_sign_final_steps(
    std::shared_ptr<EddsaSignStream> shared) {
    EddsaSignStream& stream = *shared;
    auto input = co_await eddsa_sign_input(stream);
    if (!input) co_return std::unexpected(std::move(input.error()));
    StreamBytes message = std::move(*input);
    // If opening did not wait for the probe, this is where the stream waits for it. Without a
    // prime length there is nothing to build the request with or to compare the signature against.
    auto polled = co_await stream.prime_length.poll();
    const auto prime = key_check_answer<EcdsaSignError>(std::move(polled));
    if (!prime) co_return std::unexpected(prime.error());
    switch (stream.form) {
        case EddsaForm::Pure:
            platform::log(LogLevel::trace, kEddsaSignPureLogTarget, "Prime length for Pure EdDSA Sign: {}", *prime);
            break;
        case EddsaForm::NoDigest:
            platform::log(LogLevel::trace, kEddsaSignNoDigestLogTarget,
                          "Prime length for EdDSA Sign with no digest (Ed25519ph) {}", *prime);
            break;
        case EddsaForm::WithDigest:
            platform::log(LogLevel::trace, kEddsaSignWithDigestLogTarget,
                          "Prime length for EdDSA Sign with digest (Ed25519ph) {}", *prime);
            break;
    }
    co_return co_await eddsa_sign_request(stream, std::move(message), *prime);
}

// The family's own set-up: the key's proof, then the pending buffer or the digest.
asio::awaitable<std::expected<EddsaSignStreams, EcdsaSignSetupError>> eddsa_sign_body(
    SignClosing<EddsaSignFamily> closing, std::shared_ptr<SessionState> session, HsmKey key, DriverIo io,
    EddsaForm form) {
    // Made before the switch because the calculator, the update callback and the final step must
    // all refer to this one buffer. It stays null for WithDigest, which keeps no message bytes.
    PendingBuffer pending = form == EddsaForm::WithDigest ? nullptr : make_pending_buffer();
    // Runs before any digest is started, so a refused key leaves no digest behind.
    auto checked = co_await eddsa_sign_init(session, key, form == EddsaForm::Pure ? kEddsaPure : kEddsaPrehash, io);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    std::unique_ptr<ExpectedLengthCalculator<EcdsaSignError>> calculator;
    std::shared_ptr<DigestStreams> digest;
    UpdateStep<EcdsaSignError> update;
    switch (form) {
        case EddsaForm::Pure:
            // The calculator shares `pending` with the update callback, so the bytes already held
            // are visible to it.
            calculator = std::make_unique<PureEddsaSignExpectedLengthCalculator>(*checked, pending);
            // Captures the shared buffer by value, which keeps it alive for as long as the
            // callback exists. The limit is applied while pieces are added, so an overlong message
            // need not wait for the final step to be refused.
            update = [pending](StreamBytes piece) {
                return append_sign_input<EcdsaSignError>(pending, std::move(piece),
                                                         {kPureEddsaMaxMessageLength, check_data_length});
            };
            break;
        case EddsaForm::NoDigest:
            // The calculator and the update step are given the same 64-byte length; change them
            // together, along with the test in `eddsa_sign_input`.
            calculator =
                std::make_unique<EddsaSignWithNoDigestExpectedLengthCalculator>(*checked, kEd25519phHashLength, pending);
            update = [pending](StreamBytes piece) {
                return append_sign_input<EcdsaSignError>(pending, std::move(piece),
                                                         {kEd25519phHashLength, check_data_length});
            };
            break;
        case EddsaForm::WithDigest: {
            calculator = std::make_unique<EddsaSignWithDigestExpectedLengthCalculator>(*checked);
            // The mechanism can be written out here because `eddsa_sign_open` has already refused
            // any other one.
            auto started = co_await start_digest(session->internal(), core::DigestMechanism::DigestSha512);
            if (!started) co_return std::unexpected(session::sign_setup_error_from_digest_error(std::move(started.error())));
            digest = std::make_shared<DigestStreams>(std::move(*started));
            // Pieces go straight into the running digest. No message limit applies in this form,
            // as the HSM will sign the 64-byte hash and not the message.
            update = [digest](StreamBytes piece) {
                return update_sign_digest<EcdsaSignError>(digest, std::move(piece),
                                                          session::ecdsa_sign_error_from_digest_error);
            };
            break;
        }
    }
    // `session`, `key` and `io` are moved only at this point, after their last use: the key check
    // took copies, and starting the digest still needed the session.
    auto stream = std::make_shared<EddsaSignStream>(
        EddsaSignStream{std::move(session), std::move(key), *checked, std::move(io), pending, digest, form});
    const auto executor = co_await asio::this_coro::executor;
    // The final callback owns `stream`, and through it the session, the key and the buffer or
    // digest. The update callback holds just the buffer or the digest.
    co_return closing.streams(SignOpening<EddsaSignFamily>{std::move(calculator), std::move(update),
                                                           [stream] { return eddsa_sign_final_steps(stream); }},
                              executor);
}

// Common entry of the three sign forms. The cheap refusals come first; only then does the flow
// start that deals with the approval and calls `eddsa_sign_body`. `mechanism` is empty for the
// forms that do no hashing, and is not looked at there.
asio::awaitable<std::expected<EddsaSignStreams, EcdsaSignSetupError>> eddsa_sign_open(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<core::QuorumApproval> approval, QuorumSteps steps,
    DriverIo io, EddsaForm form, std::optional<core::DigestMechanism> mechanism) {
    const bool pure = form == EddsaForm::Pure;
    // Pure and prehashed signing are separate cluster features, so one may be allowed while the
    // other is refused. Both prehashed forms depend on the same feature.
    if (auto allowed = check_server_feature<EcdsaSignSetupError>(
            session->internal(), pure ? cluster::Feature::Ed25519 : cluster::Feature::Ed25519ph,
            pure ? "Pure EdDSA Sign" : "Ed25519ph Sign");
        !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    // Ed25519ph is defined over SHA-512 only; refused before any approval is sent.
    if (form == EddsaForm::WithDigest && mechanism != core::DigestMechanism::DigestSha512) {
        co_return std::unexpected(
            core::to_operation_error<EcdsaSignSetupError>(core::MechanismError(core::MechanismErrorKind::MechanismInvalid)));
    }
    // A copy made beforehand, because the call below also moves `session` into the arguments for
    // the body. C++ does not fix the order in which arguments are evaluated, so using `session`
    // twice in that call could pass on an empty pointer.
    auto held = session;
    co_return co_await open_sign_flow<EddsaSignFamily>(std::move(held), SignApproval(std::move(approval), std::move(steps)),
                                                       &eddsa_sign_body, std::move(session), std::move(key),
                                                       std::move(io), form);
}

// ---------------------------------------------------------------- verification
asio::awaitable<std::expected<std::uint64_t, EcdsaVerifySetupError>> eddsa_verify_init(const BreltonSessionInternal& session,
                                                                                      HsmKey key,
                                                                                      core::Ed25519Variant variant,
                                                                                      DriverIo io) {
    // Returns the key handle that the final step will use. `session` is only a reference, so the
    // caller has to keep the shared session alive until this has finished, as `eddsa_verify_open`
    // does.
    platform::log(LogLevel::trace, kEddsaVerifyCommonLogTarget, "Successfully retrieved HSM key for EdDSA Verify with type {}",
                  core::name_of(variant));
    const auto availability = co_await update_key_availability(session, key);
    auto available =
        sign_key_handle<EcdsaVerifySetupError>(availability, session::eddsa_verify_setup_error_from_get_connections_error);
    if (!available) co_return std::unexpected(std::move(available.error()));
    const std::uint64_t handle = *available;
    platform::log(LogLevel::trace, kEddsaVerifyCommonLogTarget, "HSM key handle is {} for EdDSA Verify with type {}", handle,
                  core::name_of(variant));
    const auto at_init = sign_checks_key_at_init<EcdsaVerifySetupError>(session, session::eddsa_verify_setup_error_from_get_connections_error);
    if (!at_init) co_return std::unexpected(at_init.error());
    // The key has been found but not validated. `eddsa_verify_final` makes no key check of its
    // own, so an unsuitable key then shows only in the HSM's answer to the verify command.
    if (!*at_init) co_return handle;
    auto checked = co_await validate_key_for_eddsa_verify(session, key, variant, io);
    if (!checked) co_return std::unexpected(session::verify_setup_error_from_validation_error(std::move(checked.error())));
    platform::log(LogLevel::trace, kEddsaVerifyCommonLogTarget,
                  "Successfully validated EdDSA key for verify operation during verify init with type {}",
                  core::name_of(variant));
    co_return handle;
}

// The buffers of Pure and NoDigest (`limit` 16000 or 64), or the signature alone and the
// digest of WithDigest (`data` null).
asio::awaitable<std::expected<void, EcdsaVerifyError>> eddsa_verify_update(PendingBuffer data, PendingBuffer signature,
                                                                           std::shared_ptr<DigestStreams> digest,
                                                                           std::size_t limit, VerifyMessage message) {
    // A set `digest` marks the WithDigest form. Its message pieces leave here, before `data`,
    // which is null in that form, could be used; its signature pieces carry on below like those of
    // the other forms.
    if (message.kind == VerifyMessage::Kind::Data && digest) {
        auto updated = co_await update_digest(std::move(digest), std::move(message.bytes));
        if (!updated) co_return std::unexpected(session::ec_error_from_digest_error(std::move(updated.error())));
        co_return std::expected<void, EcdsaVerifyError>{};
    }
    const bool pure = limit == kPureEddsaMaxMessageLength;
    // Locks are taken in a fixed order, the signature first and then the data. A message piece
    // holds both while it is appended, so new code that needs both must keep to this order.
    auto signature_guard = co_await signature->lock.write();
    if (message.kind == VerifyMessage::Kind::Signature) {
        if (pure) {
            platform::log(LogLevel::trace, kEddsaVerifyPureLogTarget, "Updating signature used for Pure EdDSA verification");
        } else {
            platform::log(LogLevel::trace, kEddsaVerifyCommonLogTarget,
                          "Updating signature used for EdDSA verification (Ed25519ph)");
        }
        // No signature is longer than r and s; more is refused, as a message too long is.
        if (!check_data_length(signature->bytes.size() + message.bytes.size(), kEd25519SignatureLength)) {
            co_return std::unexpected(eddsa_signature_len_range());
        }
        // Reached only if the total fits: with 60 bytes held, 5 more would make 65 and are
        // refused, and the 60 stay as they were. A signature that is still too short is accepted
        // for now, since more pieces may follow.
        signature->bytes.insert(signature->bytes.end(), message.bytes.begin(), message.bytes.end());
        co_return std::expected<void, EcdsaVerifyError>{};
    }
    auto data_guard = co_await data->lock.write();
    if (pure) {
        platform::log(LogLevel::trace, kEddsaVerifyPureLogTarget, "Updating message data for Pure EdDSA verification");
    } else {
        platform::log(LogLevel::trace, kEddsaVerifyNoDigestLogTarget,
                      "Updating message data for EdDSA verification (Ed25519ph with no digest)");
    }
    // A refused piece is never kept: the message stays what was accepted.
    if (data->bytes.size() + message.bytes.size() > limit) {
        co_return std::unexpected(eddsa_len_range<EcdsaVerifyError>());
    }
    // The whole piece is added or none of it. In the NoDigest form, 40 bytes held and 30 more
    // would make 70, above 64, so the piece is refused and the 40 remain.
    data->bytes.insert(data->bytes.end(), message.bytes.begin(), message.bytes.end());
    co_return std::expected<void, EcdsaVerifyError>{};
}

// What the HSM verifies against: the message, or the 64-byte hash of the prehashed forms.
asio::awaitable<std::expected<StreamBytes, EcdsaVerifyError>> eddsa_verify_input(EddsaVerifyStream& stream) {
    // Mirrors `eddsa_sign_input` with verify errors. `stream.data` is null in this form, so the
    // branch must return before the buffer is used.
    if (stream.form == EddsaForm::WithDigest) {
        auto digest = co_await finalize_digest(stream.digest);
        if (!digest) co_return std::unexpected(session::ec_error_from_digest_error(std::move(digest.error())));
        platform::log(LogLevel::trace, kEddsaVerifyWithDigestLogTarget,
                      "Total digested data length for EdDSA Verify with digest (Ed25519ph with SHA512) {}", digest->size());
        if (digest->size() != kEd25519phHashLength) {
            platform::log(LogLevel::err, kEddsaVerifyWithDigestLogTarget,
                          "SHA512 digest should be exactly {} bytes for Ed25519ph, but got {} bytes", kEd25519phHashLength,
                          digest->size());
            co_return std::unexpected(eddsa_len_range<EcdsaVerifyError>());
        }
        co_return std::move(*digest);
    }
    // Waits for an append in progress, then takes the collected bytes out of the buffer.
    auto message_held = co_await stream.data->lock.write();
    StreamBytes message = take_sign_input(*stream.data, std::move(message_held));
    if (stream.form == EddsaForm::NoDigest) {
        platform::log(LogLevel::trace, kEddsaVerifyNoDigestLogTarget,
                      "Total message data length for EdDSA Verify with no digest (Ed25519ph) {}", message.size());
        // Updates refuse more than 64 bytes as they come in, so what this test finds is a hash
        // that ended too early, for example after 32 bytes.
        if (message.size() != kEd25519phHashLength) co_return std::unexpected(eddsa_len_range<EcdsaVerifyError>());
        co_return message;
    }
    platform::log(LogLevel::trace, kEddsaVerifyPureLogTarget, "Total message data length for Pure EdDSA Verify: {}",
                  message.size());
    if (message.size() > kPureEddsaMaxMessageLength) {
        platform::log(LogLevel::err, kEddsaVerifyPureLogTarget, "Pure Ed25519 message length {} exceeds maximum of {} bytes",
                      message.size(), kPureEddsaMaxMessageLength);
        co_return std::unexpected(eddsa_len_range<EcdsaVerifyError>());
    }
    co_return message;
}

// Settles the message first and the signature second, so when both have a wrong length the message
// error is the one reported. The shared pointer keeps the stream alive across the awaits.
asio::awaitable<std::expected<VerifyVerdict, EcdsaVerifyError>> eddsa_verify_final(std::shared_ptr<EddsaVerifyStream> stream) {
    auto input = co_await eddsa_verify_input(*stream);
    if (!input) co_return std::unexpected(std::move(input.error()));
    StreamBytes message = std::move(*input);
    // The data lock was released when `eddsa_verify_input` ended. The two locks are therefore not
    // held together here, which would be the reverse of the order in `eddsa_verify_update`.
    auto signature_held = co_await stream->signature->lock.write();
    StreamBytes signature = take_sign_input(*stream->signature, std::move(signature_held));
    if (stream->form == EddsaForm::Pure) {
        platform::log(LogLevel::trace, kEddsaVerifyPureLogTarget, "Signature length for Pure EdDSA Verify: {}",
                      signature.size());
    } else {
        platform::log(LogLevel::trace, stream->form == EddsaForm::NoDigest ? kEddsaVerifyNoDigestLogTarget
                                                                            : kEddsaVerifyWithDigestLogTarget,
                      "Signature length for EdDSA Verify (Ed25519ph) {}", signature.size());
    }
    // Must come before the split below: with fewer bytes than one half, the iterators would run
    // past the end. Updates refuse a signature that is too long, but one that is too short or was
    // never sent is caught here.
    if (signature.size() != kEd25519SignatureLength) co_return std::unexpected(eddsa_signature_len_range());
    // An Ed25519 signature is `r` followed by `s`, 32 bytes each: bytes 0 to 31 go to `r` and
    // bytes 32 to 63 to `s`.
    StreamBytes r(signature.begin(), signature.begin() + kEd25519PrimeLength);
    StreamBytes s(signature.begin() + kEd25519PrimeLength, signature.end());

    RequestTarget target = OneKey{stream->key};
    const std::uint32_t prehash =
        stream->form == EddsaForm::Pure ? codec::kEddsaVariantPure : codec::kEddsaVariantPrehash;
    // Uses the handle found when the stream was opened; it is not looked up again here.
    EddsaVerifyCommand command{stream->key_handle, std::move(message), std::move(r), std::move(s), prehash};
    auto verified = co_await run_session_request(stream->session->internal(), std::move(target), std::move(command), stream->io);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    // The policy refusal becomes an error only here, outside `run_session_request`, which has by
    // then treated it as an ordinary answer.
    if (!verified->value) {
        co_return std::unexpected(core::to_operation_error<EcdsaVerifyError>(
            core::ProviderError::operation_not_implemented("EdDSA verify on HSM.")));
    }
    platform::log(LogLevel::trace, kEddsaVerifyCommonLogTarget, "Successfully processed EdDSA Verify response from HSM");
    // Reached only for a signature that verified. One that does not match has already left as an
    // error above, so callers must check for the error and not expect a negative verdict.
    co_return VerifyVerdict{0};
}

}  // namespace

std::string PureEddsaVerifyExpectedLengthCalculator::debug() const {
    return fmt::format("PureEddsaVerifyExpectedLengthCalculator {{ pending_data: {} }}", pending_debug(pending_data_));
}

// Verification puts out no bytes, so the length is 0 in each accepted case. The use of the call is
// its early refusal of a message that would grow too long, counting the bytes already held plus
// those announced.
asio::awaitable<std::expected<std::size_t, EcdsaVerifyError>> PureEddsaVerifyExpectedLengthCalculator::expected_output_length(
    std::size_t input_length, bool is_final) {
    // The first half of the test below keeps the sum from wrapping and must stay in front. With 10
    // bytes held and an input length of the maximum minus 5, the sum would wrap to 4 and pass the
    // limit; as 10 is more than 5, it is refused before being added.
    const std::size_t held = co_await pending_length(pending_data_);
    if (held > std::numeric_limits<std::size_t>::max() - input_length ||
        !check_data_length(held + input_length, kPureEddsaMaxMessageLength)) {
        co_return std::unexpected(eddsa_len_range<EcdsaVerifyError>());
    }
    platform::log(LogLevel::trace, kEddsaVerifyPureLogTarget, "Expected verify length: {}, Expected Input Length: {}, is_final: {}",
                  0, input_length, is_final);
    co_return std::size_t{0};
}

// `io` is a reference, and an Asio coroutine starts only when it is awaited, so the object must
// still exist at that moment. From then on the flow works with its own copy.
asio::awaitable<std::expected<EddsaSignStreams, EcdsaSignSetupError>> eddsa_sign_pure(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<core::QuorumApproval> approval, QuorumSteps steps,
    const DriverIo& io) {
    co_return co_await eddsa_sign_open(std::move(session), std::move(key), std::move(approval), std::move(steps), io,
                                       EddsaForm::Pure, std::nullopt);
}

// The pieces sent to this stream are the hash itself, 64 bytes in total, and not the message; they
// are signed as Ed25519ph without further hashing.
asio::awaitable<std::expected<EddsaSignStreams, EcdsaSignSetupError>> eddsa_sign_with_no_digest(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<core::QuorumApproval> approval, QuorumSteps steps,
    const DriverIo& io) {
    co_return co_await eddsa_sign_open(std::move(session), std::move(key), std::move(approval), std::move(steps), io,
                                       EddsaForm::NoDigest, std::nullopt);
}

// `mechanism` is only compared, never used to pick a hash: any value other than SHA-512 is refused
// before the key is looked up.
asio::awaitable<std::expected<EddsaSignStreams, EcdsaSignSetupError>> eddsa_sign_with_digest(
    std::shared_ptr<SessionState> session, HsmKey key, core::DigestMechanism mechanism,
    std::optional<core::QuorumApproval> approval, QuorumSteps steps, const DriverIo& io) {
    co_return co_await eddsa_sign_open(std::move(session), std::move(key), std::move(approval), std::move(steps), io,
                                       EddsaForm::WithDigest, mechanism);
}

namespace {

// Common entry of the three verify forms, in the same order as signing: feature, mechanism, key,
// then buffers or digest. There is no approval step and no family, so the streams are opened
// directly at the end.
asio::awaitable<std::expected<EddsaVerifyStreams, EcdsaVerifySetupError>> eddsa_verify_open(
    std::shared_ptr<SessionState> session, HsmKey key, DriverIo io, EddsaForm form,
    std::optional<core::DigestMechanism> mechanism) {
    const bool pure = form == EddsaForm::Pure;
    if (auto allowed = check_server_feature<EcdsaVerifySetupError>(
            session->internal(), pure ? cluster::Feature::Ed25519 : cluster::Feature::Ed25519ph,
            pure ? "Pure EdDSA Verify" : "Ed25519ph Verify");
        !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    if (form == EddsaForm::WithDigest) {
        if (mechanism != core::DigestMechanism::DigestSha512) {
            co_return std::unexpected(core::to_operation_error<EcdsaVerifySetupError>(
                core::MechanismError(core::MechanismErrorKind::MechanismInvalid)));
        }
        platform::log(LogLevel::trace, kEddsaVerifyWithDigestLogTarget,
                      "EdDSA verify with digest (Ed25519ph) will use the HSM");
    }
    // The key is checked before any digest is started: a refused key starts none.
    auto handle = co_await eddsa_verify_init(session->internal(), key, pure ? kEddsaPure : kEddsaPrehash, io);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    // `data` is null when the message is hashed as it arrives, while the signature is always
    // buffered, because it has to be whole before it can be split.
    PendingBuffer data = form == EddsaForm::WithDigest ? nullptr : make_pending_buffer();
    auto signature = make_pending_buffer();
    std::shared_ptr<DigestStreams> digest;
    std::unique_ptr<ExpectedLengthCalculator<EcdsaVerifyError>> calculator;
    std::size_t limit = kPureEddsaMaxMessageLength;
    switch (form) {
        // Only the Pure calculator receives the buffer, since it alone checks the message length
        // ahead of time.
        case EddsaForm::Pure: calculator = std::make_unique<PureEddsaVerifyExpectedLengthCalculator>(data); break;
        case EddsaForm::NoDigest:
            limit = kEd25519phHashLength;
            // One class serves both prehashed forms; the name it prints and its log target are
            // what differ.
            calculator = std::make_unique<EddsaPrehashVerifyExpectedLengthCalculator>(
                "EddsaVerifyWithNoDigestExpectedLengthCalculator", kEddsaVerifyNoDigestLogTarget);
            break;
        case EddsaForm::WithDigest: {
            auto started = co_await start_digest(session->internal(), core::DigestMechanism::DigestSha512);
            if (!started) co_return std::unexpected(session::verify_setup_error_from_digest_error(std::move(started.error())));
            digest = std::make_shared<DigestStreams>(std::move(*started));
            calculator = std::make_unique<EddsaPrehashVerifyExpectedLengthCalculator>(
                "EddsaVerifyWithDigestExpectedLengthCalculator", kEddsaVerifyWithDigestLogTarget);
            break;
        }
    }
    // `session` and `key` are moved here, after the key check and the digest start have used them.
    // `data`, `signature` and `digest` are passed as shared handles, because the update callback
    // below needs the same objects.
    auto stream = std::make_shared<EddsaVerifyStream>(
        EddsaVerifyStream{std::move(session), std::move(key), *handle, io, data, signature, digest, form});
    const auto executor = co_await asio::this_coro::executor;
    co_return open_message_streams<VerifyVerdict, EcdsaVerifyError, VerifyMessage>(
        executor, std::move(calculator),
        [data, signature, digest, limit](VerifyMessage message) {
            // Each call passes copies of the shared handles to the coroutine, whose frame then
            // keeps the buffers and the digest alive even if the callback itself is destroyed
            // while an update is suspended.
            return eddsa_verify_update(data, signature, digest, limit, std::move(message));
        },
        [stream] { return eddsa_verify_final(stream); });
}

}  // namespace

std::string EddsaPrehashVerifyExpectedLengthCalculator::debug() const { return std::string(name_); }

// Refuses nothing, and ignores the input length. For the NoDigest form a wrong hash length is
// found by the update or the final step instead.
asio::awaitable<std::expected<std::size_t, EcdsaVerifyError>> EddsaPrehashVerifyExpectedLengthCalculator::expected_output_length(
    std::size_t /*input_length*/, bool is_final) {
    platform::log(LogLevel::trace, log_target_, "Expected output length: {}, is_final: {}", 0, is_final);
    co_return std::size_t{0};
}

// Keeps the message in memory until the final step, so the whole of it has to fit the Pure limit.
asio::awaitable<std::expected<EddsaVerifyStreams, EcdsaVerifySetupError>> eddsa_verify_pure(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io) {
    co_return co_await eddsa_verify_open(std::move(session), std::move(key), io, EddsaForm::Pure, std::nullopt);
}

// Expects the 64-byte SHA-512 hash as the message data; the plain message would be refused unless
// it happened to be 64 bytes long, and would then be taken for the hash.
asio::awaitable<std::expected<EddsaVerifyStreams, EcdsaVerifySetupError>> eddsa_verify_with_no_digest(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io) {
    co_return co_await eddsa_verify_open(std::move(session), std::move(key), io, EddsaForm::NoDigest, std::nullopt);
}

// Takes the plain message in pieces, with no length limit set here, and refuses a mechanism other
// than SHA-512 before the key is looked up.
asio::awaitable<std::expected<EddsaVerifyStreams, EcdsaVerifySetupError>> eddsa_verify_with_digest(
    std::shared_ptr<SessionState> session, HsmKey key, core::DigestMechanism mechanism, const DriverIo& io) {
    co_return co_await eddsa_verify_open(std::move(session), std::move(key), io, EddsaForm::WithDigest, mechanism);
}

}  // namespace velmora::session
