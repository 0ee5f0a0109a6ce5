/*
 * Signs one digest with RSA-PSS on an HSM, whether the caller supplies that digest or the host
 * computes it from a message. Set-up runs first: it learns or assumes the key's modulus size and
 * yields an RsaPssSigner, which a stream then wraps. One kind of stream gathers the caller's
 * digest, the other hashes the message piece by piece. Both end in the signer's sign(), which
 * insists on exactly one digest and sends one command through the session driver. The command
 * structs give that driver its log texts and turn failures into the error type of their step.
 */
#include "session/mechanisms/sign/rsa/rsa_pss_sign.hpp"

#include <limits>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "codec/rsa_commands.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "provider/cluster_routines.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_lengths.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_streams.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_sign_errors.hpp"
#include "session/mechanisms/sign/rsa_init_commands.hpp"
#include "session/mechanisms/sign/sign_flow.hpp"
#include "session/records/client_digest.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using provider::RsaSignError;

// Named, not anonymous: a coroutine frame of the driver holds the records.
namespace rsa_pss_sign_detail {

// The key check's command. Request and answer handling come from the base; this struct adds the
// PSS log texts and the mapping to RsaSignError, since the check belongs to set-up and not to
// signing.
struct RsaPssSignInitCommand : RsaSignInitCommand {
    using Error = RsaSignError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = session::kRsaPssSignCommonLogTarget,
        .received = "Successfully received Rsa Pkcs sign init response from HSM.",
        .processed = "Successfully processed Rsa Pkcs Pss sign init response from HSM.",
    };

    // Templated on the request-building error E because this command has no mapping of its own for
    // it: internal_request_error takes such a failure whatever its type. A refused answer, a
    // failed choice of HSM and a broken connection each have their own reader.
    template <class E>
    static Error error(CommandFailure<E, codec::RsaPkcsSignInitError> failure) {
        return failure.read(
            internal_request_error,
            [](codec::RsaPkcsSignInitError error) -> Error {
                return session::rsa_sign_error_from_sign_init_response(std::move(error));
            },
            [](GetHsmConnectionError error) -> Error { return provider::get_hsm_connection_error_into_rsa_error(error); },
            standard_connection_error);
    }
};

// The sign command proper. It is an aggregate filled by position in rsa_pss_sign_request_body, so
// the order of the fields is part of its interface.
struct RsaPssSignCommand {
    using Error = RsaPssSignError;
    // Repeatable means the command may be sent more than once, which is why request() is const and
    // leaves the digest in place. PSS salts are random, so two attempts can return different
    // signatures, and each of them verifies.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = session::kRsaPssSignCommonLogTarget,
        .sending = "Successfully created RSA Pkcs Pss sign HSM request.",
        .processed = "Successfully processed Rsa Pkcs Pss sign response from HSM.",
    };

    std::uint64_t key_handle = 0;
    StreamBytes data;
    // Used twice: its size goes into the request as the signature length asked for, and the answer
    // is fitted to the same value.
    RsaPkcsModulus modulus;
    std::uint64_t salt_length = 0;
    PssHash hash{};

    // Every attempt builds from its own copy of the digest.
    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_rsa_pss_sign_request(session_handle, key_handle, data, hash, salt_length, modulus.size);
    }
    // The answer is fitted to the modulus here: a signature that does not fit counts against
    // the HSM that gave it, as a refused answer does.
    [[nodiscard]] std::expected<StreamBytes, RsaPssSignError> answer(marshaling::HsmResponse response) const {
        // An unreadable or refused answer is mapped before any fitting, so the fit sees only bytes
        // the HSM returned as a signature.
        auto payload = codec::process_rsa_pkcs_response(std::move(response));
        if (!payload) return std::unexpected(session::rsa_pss_sign_error_from_response_error(std::move(payload.error())));
        return fit_signature_to_modulus<RsaPssSignError>(StreamBytes(payload->begin(), payload->end()), modulus,
                                                         session::rsa_pss_signature_longer_than_modulus);
    }
    // The answer's error is already an RsaPssSignError, because answer() maps it, so the second
    // reader hands it on unchanged. Mapping it again would box it and hide its kind.
    static Error error(CommandFailure<codec::RsaPssSignRequestError, Error> failure) {
        return failure.read(
            [](codec::RsaPssSignRequestError error) -> Error {
                return session::rsa_pss_sign_error_from_request_error(std::move(error));
            },
            [](Error error) -> Error { return error; },
            [](GetHsmConnectionError error) -> Error {
                return session::rsa_pss_sign_error_from_get_hsm_connection_error(error);
            },
            standard_connection_error);
    }
};

}  // namespace rsa_pss_sign_detail

// Named, not anonymous: the flow's templates hold these types.
namespace rsa_pss_sign_detail {
// Ties the set-up error, the signing error and the output type together for the shared sign flow,
// and gives it the PSS wording for an approval that could not be deleted.
struct RsaPssSignFamily : SignFamilyDefaults<RsaSignError, RsaPssSignError, StreamBytes> {
    static constexpr SignApprovalTexts kApproval{
        .log_target = session::kRsaPssSignCommonLogTarget,
        .delete_failed = "Quorum token approved for a failed RSA PKCS PSS operation could not be deleted. Error: ",
    };
};

// A stream whose host digests the caller's message. Only the stream task touches the digest,
// one step after the other.
struct PssHashedSign {
    // Declared first, so it is the first member in the positional initialisation in rsa_pss_open.
    RsaPssSigner signer;
    ClientDigestContext context;
    PssHash hash;
};
}  // namespace rsa_pss_sign_detail
using rsa_pss_sign_detail::PssHashedSign;
using rsa_pss_sign_detail::RsaPssSignFamily;

namespace {

// The one refusal for input of a wrong size. It carries no numbers; where a length check refused
// the input, the lengths are in that check's log line.
RsaPssSignError rsa_pss_data_len_range() {
    return core::to_operation_error<RsaPssSignError>(core::DataError(core::DataErrorKind::DataLenRange));
}

// The conversion goes by number, so PssHash and DigestMechanism must keep equal values for equal
// hashes. Renumbering one of them alone would still compile and would select another digest.
core::DigestMechanism rsa_pss_digest_mechanism(PssHash hash) {
    return static_cast<core::DigestMechanism>(static_cast<std::uint8_t>(hash));
}

// Binds the PSS log target to the shared length check, giving it the two-argument form that
// input_limit() hands to the flow.
std::expected<void, core::DataError> rsa_pss_input_fits(std::size_t total, std::size_t most) {
    return rsa_pkcs_check_data_length(total, most, session::kRsaPssSignCommonLogTarget);
}

// ---------------------------------------------------------------- the stream
asio::awaitable<std::expected<void, RsaPssSignError>> rsa_pss_update_with_digest(std::shared_ptr<PssHashedSign> stream,
                                                                                 StreamBytes piece) {
    // The bytes go straight into the running hash and are not kept, so a long message costs no
    // buffer here. The step cannot fail, hence the plain success below.
    stream->context.update(piece);
    co_return std::expected<void, RsaPssSignError>{};
}

// Takes the stream by value so that the coroutine frame owns a share of it. The signer inside must
// live until the request it started has finished.
asio::awaitable<std::expected<StreamBytes, RsaPssSignError>> rsa_pss_sign_host_digest(std::shared_ptr<PssHashedSign> stream) {
    // A fresh context stays behind; nobody uses it afterwards.
    auto taken = std::exchange(stream->context, ClientDigestContext::create(rsa_pss_digest_mechanism(stream->hash)));
    // The host's digest takes the same way as a caller's own, through the exact length check in
    // sign() and then the request.
    co_return co_await stream->signer.sign(client_digest_finalize(std::move(taken)));
}

// ---------------------------------------------------------------- set-up
asio::awaitable<std::expected<RsaPssSigner, RsaSignError>> rsa_pss_set_up(std::shared_ptr<SessionState> session,
                                                                         HsmKey key, std::uint64_t salt_length,
                                                                         PssHash hash, const DriverIo& io) {
    // Decides whether the key is checked now. This can itself fail, and then nothing has been
    // sent.
    const auto at_init =
        sign_checks_key_at_init<RsaSignError>(session->internal(), provider::get_hsm_connection_error_into_rsa_error);
    if (!at_init) co_return std::unexpected(at_init.error());
    // Left at its default when the check is skipped; that is the assumed size, and it is not
    // marked as reported by an HSM.
    RsaPkcsModulus modulus;
    if (*at_init) {
        // The key is copied here because the signer built at the end still needs it.
        auto checked = co_await rsa_sign_init_request_body(session->internal(), key, io);
        if (!checked) co_return std::unexpected(std::move(checked.error()));
        // The flag records that an HSM reported this size. Only then may a signature shorter than
        // the modulus be padded up to it; an assumed size gives no ground for padding.
        modulus = RsaPkcsModulus{*checked, true};
    }
    platform::log(LogLevel::trace, session::kRsaPssSignCommonLogTarget,
                  "Successfully retrieved the modulus size for sign operation.");
    co_return RsaPssSigner(std::move(session), std::move(key), modulus, salt_length, hash, io);
}

// Runs as the flow's opening step and builds the streams once the signer is ready. The reference
// wrapper keeps the driver's io uncopied on the way in, so the caller's object must outlive this
// coroutine; the signer takes its own copy.
asio::awaitable<std::expected<RsaPssSignStreams, RsaSignError>> rsa_pss_open(
    SignClosing<RsaPssSignFamily> closing, std::shared_ptr<SessionState> session, HsmKey key,
    std::uint64_t salt_length, PssHash hash, bool with_digest, std::reference_wrapper<const DriverIo> io) {
    auto signer = co_await rsa_pss_set_up(session, key, salt_length, hash, io);
    if (!signer) co_return std::unexpected(std::move(signer.error()));
    // Read before the signer is moved into a stream below, because both branches need the size for
    // their length calculator.
    const std::uint64_t modulus_size = signer->modulus().size;
    const auto executor = co_await asio::this_coro::executor;
    if (!with_digest) {
        auto stream = std::make_shared<GatheredSign<RsaPssSigner>>(std::move(*signer));
        // The calculator looks at the stream's own pending buffer, so its answers count what has
        // already been gathered. The digest length is the input limit: 32 bytes for SHA-256, for
        // example.
        auto calculator = std::make_unique<RsaPkcsPssSignNoDigestExpectedLengthCalculator>(
            modulus_size, pss_digest_length(hash), pending_of(stream), session, key, io);
        co_return closing.streams(gathered_opening<RsaPssSignFamily>(stream, std::move(calculator)), executor);
    }
    auto stream = std::make_shared<PssHashedSign>(
        PssHashedSign{std::move(*signer), ClientDigestContext::create(rsa_pss_digest_mechanism(hash)), hash});
    // The lambda holds a share of the stream, and so does the one that signs below. The hash state
    // and the signer therefore live as long as either step can still be called.
    UpdateStep<RsaPssSignError> update = [stream](StreamBytes piece) {
        return rsa_pss_update_with_digest(stream, std::move(piece));
    };
    // This calculator needs just the modulus size: the message may be of any length, as the hash
    // reduces it to one digest before signing.
    co_return closing.streams(
        SignOpening<RsaPssSignFamily>{std::make_unique<RsaPkcsPssSignExpectedLengthCalculator>(modulus_size),
                                      std::move(update), [stream] { return rsa_pss_sign_host_digest(stream); }},
        executor);
}

}  // namespace

// ---------------------------------------------------------------- lengths
std::uint64_t pss_digest_length(PssHash hash) noexcept {
    // A selector without a known length counts as 0, so any non-empty digest is refused for it.
    return codec::selector_digest_length(hash).value_or(0);
}

// Demands equality, not a maximum. For a 32-byte hash, 31 and 33 bytes are both logged and
// refused, while the stream's input limit alone would let the 31 through.
std::expected<void, core::DataError> check_buffer_length_matches(std::uint64_t length, PssHash hash,
                                                                 std::string_view target) {
    const std::uint64_t expected = pss_digest_length(hash);
    if (length == expected) return {};
    platform::log(LogLevel::err, target, "Buffer length {} does not match expected input length {}", length, expected);
    return std::unexpected(core::DataError(core::DataErrorKind::DataLenRange));
}

// ---------------------------------------------------------------- the key check
asio::awaitable<std::expected<std::uint64_t, RsaSignError>> rsa_sign_init_request_body(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io) {
    platform::log(LogLevel::trace, session::kRsaPssSignCommonLogTarget, "Successfully retrieved HSM key for validation");
    // Must come before the handle is read: the handle and the refusal of a key on too few HSMs are
    // both taken from this fresh availability.
    const auto availability = co_await update_key_availability(session, key);
    auto available =
        sign_key_handle<RsaSignError>(availability, provider::get_hsm_connection_error_into_rsa_error);
    if (!available) co_return std::unexpected(std::move(available.error()));
    platform::log(LogLevel::trace, session::kRsaPssSignCommonLogTarget, "HSM key handle is {}", *available);

    // Named, not temporaries: GCC 12 destroys temporaries of a co_await's arguments twice.
    RequestTarget target = OneKey{std::move(key)};
    // The inner braces fill the base command, whose first member is the key handle.
    rsa_pss_sign_detail::RsaPssSignInitCommand command{{*available}};
    auto size = co_await run_session_request(session, std::move(target), std::move(command), io);
    if (!size) co_return std::unexpected(std::move(size.error()));
    co_return std::uint64_t{size->value};
}

// ---------------------------------------------------------------- the sign request
asio::awaitable<std::expected<StreamBytes, RsaPssSignError>> rsa_pss_sign_request_body(
    const BreltonSessionInternal& session, HsmKey key, StreamBytes data, RsaPkcsModulus modulus,
    std::uint64_t salt_length, PssHash hash, const DriverIo& io) {
    // From here the steps match the key check: refresh the availability, read the handle, then
    // hand the driver a target and a command. The errors differ, as a failure here belongs to
    // signing and not to set-up.
    platform::log(LogLevel::trace, session::kRsaPssSignCommonLogTarget, "Successfully retrieved HSM key");
    const auto availability = co_await update_key_availability(session, key);
    auto available =
        sign_key_handle<RsaPssSignError>(availability, session::rsa_pss_sign_error_from_get_hsm_connection_error);
    if (!available) co_return std::unexpected(std::move(available.error()));
    platform::log(LogLevel::trace, session::kRsaPssSignCommonLogTarget, "HSM key handle is {}", *available);

    // A named object for the same reason as in the key check. The key may be moved now because the
    // availability step above was its last other use.
    RequestTarget target = OneKey{std::move(key)};
    rsa_pss_sign_detail::RsaPssSignCommand command{*available, std::move(data), modulus, salt_length, hash};
    auto payload = co_await run_session_request(session, std::move(target), std::move(command), io);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    co_return StreamBytes(payload->value.begin(), payload->value.end());
}

// ---------------------------------------------------------------- calculators
RsaPkcsPssSignNoDigestExpectedLengthCalculator::RsaPkcsPssSignNoDigestExpectedLengthCalculator(
    std::uint64_t private_key_modulus_size, std::uint64_t maximum_input_length, PendingBuffer pending_buffer,
    std::shared_ptr<SessionState> brelton_session, HsmKey key, DriverIo io)
    : private_key_modulus_size_(private_key_modulus_size),
      maximum_input_length_(maximum_input_length),
      pending_buffer_(std::move(pending_buffer)),
      brelton_session_(std::move(brelton_session)),
      key_(std::move(key)),
      io_(std::move(io)) {}

// Writes the pending buffer through its own helper and leaves out io_. The session pointer is
// dereferenced, so it must not be null.
std::string RsaPkcsPssSignNoDigestExpectedLengthCalculator::debug() const {
    return fmt::format(
        "RsaPkcsPssSignExpectedLengthCalculator {{ private_key_modulus_size: {}, maximum_input_length: {}, "
        "pending_buffer: {}, brelton_session: {}, key: {} }}",
        private_key_modulus_size_, maximum_input_length_, pending_debug(pending_buffer_), brelton_session_->debug(),
        key_.debug());
}

// Checks the announced input before it is sent. A total that is too short passes even when final;
// sign() refuses it later, when the digest is whole.
asio::awaitable<std::expected<std::size_t, RsaPssSignError>>
RsaPkcsPssSignNoDigestExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    const std::uint64_t buffered = co_await pending_length(pending_buffer_);
    // Compares by subtraction because the sum could wrap. With 10 bytes buffered and 2^64 - 5
    // announced, the right side is 4 and the call is refused; the plain sum would wrap to 5 and
    // look like a fitting length.
    if (buffered > std::numeric_limits<std::uint64_t>::max() - input_length) {
        co_return std::unexpected(rsa_pss_data_len_range());
    }
    // With a 32-byte limit, 20 buffered and 12 announced bytes fit, and 13 announced do not.
    if (!rsa_pkcs_check_data_length(buffered + input_length, maximum_input_length_,
                                    session::kRsaPssSignCommonLogTarget)) {
        co_return std::unexpected(rsa_pss_data_len_range());
    }
    // Signing yields nothing until the input ends, so each earlier step needs no room for output.
    const std::uint64_t length = is_final ? private_key_modulus_size_ : 0;
    platform::log(LogLevel::trace, session::kRsaPssSignCommonLogTarget,
                  "Expected signature length: {}, Expected Input Length: {}, is_final: {}", length, input_length,
                  is_final);
    co_return length;
}

// Answers from the HSM instead of the stored modulus size, which may be the assumed one. A step
// that is not final sends nothing and reports 0.
asio::awaitable<std::expected<std::size_t, RsaPssSignError>>
RsaPkcsPssSignNoDigestExpectedLengthCalculator::expected_output_length_for_sent_data(bool is_final) {
    std::uint64_t length = 0;
    if (is_final) {
        auto checked = co_await rsa_sign_init_request_body(brelton_session_->internal(), key_, io_);
        // The key check fails with set-up's error type, which this method cannot return, so it is
        // boxed as an internal error.
        if (!checked) co_return std::unexpected(core::internal_error<RsaPssSignError>(std::move(checked.error())));
        length = *checked;
    }
    platform::log(LogLevel::trace, session::kRsaPssSignCommonLogTarget, "Expected signature length: {}, is_final: {}",
                  length, is_final);
    co_return length;
}

// ---------------------------------------------------------------- the signer
RsaPssSigner::RsaPssSigner(std::shared_ptr<SessionState> session, HsmKey key, RsaPkcsModulus modulus,
                           std::uint64_t salt_length, PssHash hash, const DriverIo& io)
    : session_(std::move(session)),
      key_(std::move(key)),
      modulus_(modulus),
      salt_length_(salt_length),
      hash_(hash),
      io_(io) {}

// An upper bound alone, which lets the flow refuse surplus input early; the exact length is tested
// in sign().
SignInputLimit RsaPssSigner::input_limit() const { return {pss_digest_length(hash_), rsa_pss_input_fits}; }

// A plain call: the request's frame is the only one (a refusal takes one of its own).
asio::awaitable<std::expected<StreamBytes, RsaPssSignError>> RsaPssSigner::sign(StreamBytes digest) {
    if (!check_buffer_length_matches(digest.size(), hash_, session::kRsaPssSignCommonLogTarget)) {
        return sign_flow_detail::refused_unsent<StreamBytes>(rsa_pss_data_len_range());
    }
    // The request coroutine receives io_ by reference, so the signer must stay alive until the
    // returned awaitable has finished. Key and modulus are copied, which leaves the signer intact.
    return rsa_pss_sign_request_body(session_->internal(), key_, std::move(digest), modulus_, salt_length_, hash_,
                                     io_);
}

asio::awaitable<std::expected<RsaPssSigner, RsaSignError>> rsa_pss_signer(std::shared_ptr<SessionState> session,
                                                                         HsmKey key, std::uint64_t salt_length,
                                                                         PssHash hash, const DriverIo& io) {
    // Returns the set-up coroutine directly, so the caller's io must live until it has been
    // awaited to the end.
    return rsa_pss_set_up(std::move(session), std::move(key), salt_length, hash, io);
}

// ---------------------------------------------------------------- set-up
asio::awaitable<std::expected<RsaPssSignStreams, RsaSignError>> rsa_pss_sign(
    std::shared_ptr<SessionState> session, HsmKey key, std::uint64_t salt_length, PssHash hash, bool with_digest,
    std::optional<core::QuorumApproval> approval, QuorumSteps steps, const DriverIo& io) {
    // A second owner is taken before the call because the order in which arguments are evaluated
    // is unspecified. Copying the session next to the std::move(session) below could read a
    // pointer that was already emptied.
    auto held = session;
    // The arguments after the function are those of rsa_pss_open in its order, without the closing
    // it takes first.
    return open_sign_flow<RsaPssSignFamily>(std::move(held), SignApproval(std::move(approval), std::move(steps)),
                                            &rsa_pss_open, std::move(session), std::move(key), salt_length, hash,
                                            with_digest, std::cref(io));
}

}  // namespace velmora::session
