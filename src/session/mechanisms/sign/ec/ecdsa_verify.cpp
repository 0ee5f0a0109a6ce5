/*
 * Verifies ECDSA signatures from a stream of data and signature parts, on the HSM or locally with
 * OpenSSL. The builders ask verify_hsm_route for the way, then open a stream whose update step
 * fills shared buffers or a running digest, and whose final step empties them and finishes the
 * verification. On the HSM path a task looks up the curve while the caller sends; an HSM that does
 * not implement the operation hands the work to OpenSSL, at set-up or as late as the final step.
 * The OpenSSL path needs the key's attributes, fetched at set-up or at the end. Both paths first
 * bring the signature to two padded halves.
 */
#include "session/mechanisms/sign/ec/ecdsa_verify.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/log_context.hpp"
#include "codec/ecdsa_commands.hpp"
#include "core/operation_error_blocks.hpp"
#include "encoding/ec_curve.hpp"
#include "encoding/ecdsa_signature.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/digest.hpp"
#include "session/keys/get_all_attributes.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/ec/ec_lengths.hpp"
#include "session/mechanisms/sign/ec/ecdsa_verify_request.hpp"
#include "session/mechanisms/sign/validate_key_for_sign_verify.hpp"
#include "session/records/key_operation_errors.hpp"
#include "session/records/session_utils.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::AttributeTag;
using platform::LogLevel;

// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace ecdsa_verify_detail {

// The verify probe at set-up, with the set-up's lines; a refusal counts as the probe's error.
struct EcdsaVerifyInitCommand : EcdsaVerifyInitProbe {
    // Has no line for a processed answer; ecdsa_verify_init logs its own once the probe has
    // passed.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kEcdsaVerifyCommonLogTarget,
        .received = "Successfully received ECDSA Verify init response from HSM",
    };
};

}  // namespace ecdsa_verify_detail
using ecdsa_verify_detail::EcdsaVerifyInitCommand;

namespace {

using VerifySetup = std::expected<EcdsaVerifyStreams, EcdsaVerifySetupError>;

// A template because the same key faults are reported from the set-up and from the final step,
// which have different error types.
template <class Err>
Err verify_key_usage(core::KeyUsageErrorKind kind) {
    return core::to_operation_error<Err>(core::KeyUsageError(kind));
}

// Serves both ends of the range: a digest with no bytes at the final step, and data that would
// grow past the maximum in the update step.
EcdsaVerifyError verify_data_len_range() {
    return core::to_operation_error<EcdsaVerifyError>(core::DataError(core::DataErrorKind::DataLenRange));
}

// Whether the cluster's provider asks for key checks while the operation is set up.
std::expected<bool, EcdsaVerifySetupError> verify_checks_at_init(const BreltonSessionInternal& session) {
    // A provider that cannot be had is an error here and not a "no": otherwise a set-up would pass
    // over the checks that were asked for.
    auto provider = get_provider_connection(session);
    if (!provider) return std::unexpected(session::verify_setup_error_from_get_connections_error(provider.error()));
    return (*provider)->flags().validate_key_at_init;
}

// Everything a buffer holds, leaving it empty.
asio::awaitable<StreamBytes> verify_take(PendingBuffer buffer) {
    // The write lock is needed although this looks like a read, since the bytes are moved out. An
    // update step still holding the lock finishes its append first.
    auto guard = co_await buffer->lock.write();
    StreamBytes out = std::move(buffer->bytes);
    // A moved-from vector is valid but its content is unspecified; clearing it makes the buffer
    // surely empty for whoever looks next.
    buffer->bytes.clear();
    co_return out;
}

// No form of a signature on the largest curve is longer: DER, a sequence of two integers
// of up to 67 bytes with their headers.
constexpr std::size_t kMaxEcdsaSignatureLength = 3 + 2 * (2 + 67);

// Joins the parts of a signature in the order they arrive. They may come between pieces of data,
// since the two kinds go to different places.
asio::awaitable<std::expected<void, EcdsaVerifyError>> verify_append_signature(PendingBuffer signature,
                                                                              StreamBytes part,
                                                                              std::string_view target) {
    platform::log(LogLevel::trace, target, "Updating signature used for ECDSA verification");
    // Held over the check and the append together, so that two parts cannot both be measured
    // against the same old size.
    auto guard = co_await signature->lock.write();
    // The limit is 3 + 2 * 69 = 141 bytes. With 100 held, a part of 41 still fits and one of 42 is
    // refused. Written as a subtraction, it cannot overflow for a huge part, and it does not wrap
    // as long as the buffer is filled through this function, which keeps it at 141 or less.
    if (part.size() > kMaxEcdsaSignatureLength - signature->bytes.size()) {
        co_return std::unexpected(core::to_operation_error<EcdsaVerifyError>(
            core::SignatureError(core::SignatureErrorKind::SignatureDataLenRange)));
    }
    signature->bytes.insert(signature->bytes.end(), part.begin(), part.end());
    co_return std::expected<void, EcdsaVerifyError>{};
}

// Drives the shared curve lookup so that it runs while the caller still sends data.
asio::awaitable<void> verify_drive_curve(SharedCurveLookup curve) { (void)co_await curve.poll(); }

// Compares whole attributes, not just their tags: one that is absent and one that is there with
// another value both count as not had.
bool verify_has(const std::vector<core::Attribute>& attributes, const core::Attribute& wanted) {
    return std::find(attributes.begin(), attributes.end(), wanted) != attributes.end();
}

// The pointer leads into the caller's list and is good only while that list lives unchanged. It is
// null when no attribute yields a value for the tag; of several, the first one wins.
template <AttributeTag Tag>
const StreamBytes* verify_first_bytes(const std::vector<core::Attribute>& attributes) {
    for (const auto& attribute : attributes) {
        if (const auto* value = attribute.get<Tag>()) return value;
    }
    return nullptr;
}

// Two halves of the curve's prime length, or the signature's conversion error.
std::expected<encoding::SignatureHalves, EcdsaVerifyError> verify_normalise(const StreamBytes& signature,
                                                                           encoding::CurveId curve) {
    // Done at the end and not for each part, because a signature can be decoded only when it is
    // whole, and its padding depends on the curve.
    auto halves = encoding::ecdsa_signature_to_padded_raw(signature, curve);
    if (!halves) return std::unexpected(session::ecdsa_verify_error_from_decoded_signature_error(std::move(halves.error())));
    return std::move(*halves);
}

// Has no await in it: the thread is occupied until OpenSSL is done. A signature that does not
// match comes back as an error, like a failure of the check itself, so zero is the only verdict
// made here.
EcdsaVerifyOutcome verify_locally(const StreamBytes& digest, const encoding::SignatureHalves& halves,
                                  const VerifyAttributes& attributes) {
    auto verified = ecdsa_verify_with_openssl(digest, halves.r, halves.s, attributes.ec_point, attributes.curve);
    if (!verified) return std::unexpected(std::move(verified.error()));
    return VerifyVerdict{0};
}

// ---------------------------------------------------------------- final steps
asio::awaitable<EcdsaVerifyOutcome> verify_final_on_hsm_no_digest(PendingBuffer data, PendingBuffer signature,
                                                                  SharedCurveLookup curve, HsmKey key,
                                                                  std::shared_ptr<SessionState> s, DriverIo io) {
    // Both buffers are emptied before anything is judged, so neither keeps its bytes after the
    // final step, even when the digest is refused.
    StreamBytes digest = co_await verify_take(std::move(data));
    StreamBytes taken = co_await verify_take(std::move(signature));
    // Without data the answer is DataLenRange before the curve is awaited, so a failed curve
    // lookup does not hide it.
    if (digest.empty()) co_return std::unexpected(verify_data_len_range());
    co_return co_await finish_ecdsa_verify_on_hsm(std::move(digest), std::move(taken), std::move(curve), std::move(key),
                                                  std::move(s), std::move(io));
}

asio::awaitable<EcdsaVerifyOutcome> verify_final_on_hsm_with_digest(std::shared_ptr<DigestStreams> digest_streams,
                                                                    PendingBuffer signature, SharedCurveLookup curve,
                                                                    HsmKey key, std::shared_ptr<SessionState> s,
                                                                    DriverIo io) {
    // The digest is finalized before the signature is looked at, so of two faults the digest's is
    // the one reported.
    auto digest = co_await finalize_digest(std::move(digest_streams));
    if (!digest) co_return std::unexpected(session::ec_error_from_digest_error(std::move(digest.error())));
    StreamBytes taken = co_await verify_take(std::move(signature));
    // Looks at the length of the digest and not at that of the caller's data: a SHA-256 digest of
    // no data still has 32 bytes and goes on to be verified.
    if (digest->empty()) co_return std::unexpected(verify_data_len_range());
    co_return co_await finish_ecdsa_verify_on_hsm(std::move(*digest), std::move(taken), std::move(curve), std::move(key),
                                                  std::move(s), std::move(io));
}

// Empty attributes are no fault here; they mean that the set-up did not fetch them, and
// finish_ecdsa_verify_with_openssl does so then.
asio::awaitable<EcdsaVerifyOutcome> verify_final_openssl_no_digest(PendingBuffer data, PendingBuffer signature,
                                                                   std::optional<VerifyAttributes> attributes,
                                                                   HsmKey key, std::shared_ptr<SessionState> s,
                                                                   DriverIo io) {
    StreamBytes digest = co_await verify_take(std::move(data));
    StreamBytes taken = co_await verify_take(std::move(signature));
    // Stands ahead of the possible fetch of attributes, so an empty digest costs no request to an
    // HSM.
    if (digest.empty()) co_return std::unexpected(verify_data_len_range());
    co_return co_await finish_ecdsa_verify_with_openssl(std::move(digest), std::move(taken), std::move(attributes),
                                                        std::move(key), std::move(s), std::move(io));
}

// Differs from the HSM form in what it passes on: attributes, present or not, in place of a
// running curve lookup.
asio::awaitable<EcdsaVerifyOutcome> verify_final_openssl_with_digest(std::shared_ptr<DigestStreams> digest_streams,
                                                                     PendingBuffer signature,
                                                                     std::optional<VerifyAttributes> attributes,
                                                                     HsmKey key, std::shared_ptr<SessionState> s,
                                                                     DriverIo io) {
    auto digest = co_await finalize_digest(std::move(digest_streams));
    if (!digest) co_return std::unexpected(session::ec_error_from_digest_error(std::move(digest.error())));
    StreamBytes taken = co_await verify_take(std::move(signature));
    // The same check of the digest itself as on the HSM path, made before the key's attributes may
    // have to be fetched.
    if (digest->empty()) co_return std::unexpected(verify_data_len_range());
    co_return co_await finish_ecdsa_verify_with_openssl(std::move(*digest), std::move(taken), std::move(attributes),
                                                        std::move(key), std::move(s), std::move(io));
}

// ---------------------------------------------------------------- step factories
// Plain functions, so that no closure type lives in a coroutine frame.
UpdateStep<EcdsaVerifyError, VerifyMessage> verify_no_digest_step(PendingBuffer data, PendingBuffer signature) {
    // The step is called once for each message, so the captured buffer pointers are copied into a
    // call and not moved. Every call thus works on the same two buffers.
    return [data = std::move(data), signature = std::move(signature)](VerifyMessage message) {
        return ecdsa_verify_no_digest_update(std::move(message), data, signature, kEcdsaVerifyMaxInputLength);
    };
}

UpdateStep<EcdsaVerifyError, VerifyMessage> verify_with_digest_step(std::shared_ptr<DigestStreams> digest,
                                                                    PendingBuffer signature) {
    // There is no data buffer on this road: pieces go straight into the shared digest, and only
    // the signature is gathered.
    return [digest = std::move(digest), signature = std::move(signature)](VerifyMessage message) {
        return ecdsa_verify_with_digest_update(std::move(message), digest, signature);
    };
}

FinalStep<VerifyVerdict, EcdsaVerifyError> verify_hsm_no_digest_final(PendingBuffer data, PendingBuffer signature,
                                                                      SharedCurveLookup curve, HsmKey key,
                                                                      std::shared_ptr<SessionState> s, DriverIo io) {
    // Captures by value, as the step runs long after the builder has returned: the pointers keep
    // buffers, curve lookup and session alive until then.
    return [=] { return verify_final_on_hsm_no_digest(data, signature, curve, key, s, io); };
}

FinalStep<VerifyVerdict, EcdsaVerifyError> verify_hsm_with_digest_final(std::shared_ptr<DigestStreams> digest,
                                                                        PendingBuffer signature, SharedCurveLookup curve,
                                                                        HsmKey key, std::shared_ptr<SessionState> s,
                                                                        DriverIo io) {
    // The digest captured is the one the update step feeds, so finalizing it covers each piece
    // accepted before the input ended.
    return [=] { return verify_final_on_hsm_with_digest(digest, signature, curve, key, s, io); };
}

FinalStep<VerifyVerdict, EcdsaVerifyError> verify_openssl_no_digest_final(PendingBuffer data, PendingBuffer signature,
                                                                          std::optional<VerifyAttributes> attributes,
                                                                          HsmKey key, std::shared_ptr<SessionState> s,
                                                                          DriverIo io) {
    // The attributes are settled when the step is made. An empty optional stays empty in the
    // closure, and the fetch at the end fills only the copy handed to the coroutine.
    return [=] { return verify_final_openssl_no_digest(data, signature, attributes, key, s, io); };
}

FinalStep<VerifyVerdict, EcdsaVerifyError> verify_openssl_with_digest_final(std::shared_ptr<DigestStreams> digest,
                                                                            PendingBuffer signature,
                                                                            std::optional<VerifyAttributes> attributes,
                                                                            HsmKey key, std::shared_ptr<SessionState> s,
                                                                            DriverIo io) {
    // Key and session are captured even where the attributes are already there, because the step
    // has to serve the case without them as well.
    return [=] { return verify_final_openssl_with_digest(digest, signature, attributes, key, s, io); };
}

// ---------------------------------------------------------------- stream set-ups
// Both modes without digest: the data buffer is the calculator's pending data.
using VerifyFinal = FinalStep<VerifyVerdict, EcdsaVerifyError>;

asio::awaitable<EcdsaVerifyStreams> verify_open_no_digest(PendingBuffer data, PendingBuffer signature,
                                                          VerifyFinal final_step) {
    // The stream's task runs on the executor of the coroutine that sets it up.
    const auto executor = co_await asio::this_coro::executor;
    // Gets the buffer that the update step appends to, so its view of the pending data follows
    // each accepted piece.
    auto calculator = std::make_unique<EcdsaVerifyWithNoDigestExpectedLengthCalculator>(kEcdsaVerifyMaxInputLength, data);
    co_return open_message_streams<VerifyVerdict, EcdsaVerifyError, VerifyMessage>(
        executor, std::move(calculator), verify_no_digest_step(data, signature), std::move(final_step));
}

asio::awaitable<EcdsaVerifyStreams> verify_open_with_digest(std::shared_ptr<DigestStreams> digest,
                                                            PendingBuffer signature, VerifyFinal final_step) {
    const auto executor = co_await asio::this_coro::executor;
    // Needs neither a buffer nor a maximum, unlike the one without digest: the data is hashed as
    // it comes and not kept.
    auto calculator = std::make_unique<EcdsaVerifyWithDigestExpectedLengthCalculator>();
    co_return open_message_streams<VerifyVerdict, EcdsaVerifyError, VerifyMessage>(
        executor, std::move(calculator), verify_with_digest_step(std::move(digest), std::move(signature)),
        std::move(final_step));
}

// The key's curve, looked up by a task of its own from now on.
asio::awaitable<SharedCurveLookup> verify_start_curve_lookup(HsmKey key, std::shared_ptr<SessionState> s,
                                                             const DriverIo& io) {
    // Only wraps the lookup; it begins when something polls it.
    SharedCurveLookup curve(ecdsa_key_curve_id(key, std::move(s), io));
    const auto executor = co_await asio::this_coro::executor;
    // The task gets its own copy of the shared lookup, and the final step polls another. Whichever
    // of them is dropped first, the other still leads to the same single lookup.
    async::spawn_with_log_context(executor, verify_drive_curve(curve)).detach();
    co_return curve;
}

// The attributes now, when the provider asks for checks at set-up.
asio::awaitable<std::expected<std::optional<VerifyAttributes>, EcdsaVerifySetupError>> verify_attributes_at_init(
    std::string_view target, HsmKey key, const BreltonSessionInternal& session, const DriverIo& io) {
    platform::log(LogLevel::trace, target, "ECDSA verify will be done in OpenSSL");
    auto at_init = verify_checks_at_init(session);
    if (!at_init) co_return std::unexpected(std::move(at_init.error()));
    // Not a failure: the empty optional travels to the final step, which fetches the attributes
    // when the stream ends.
    if (!*at_init) co_return std::optional<VerifyAttributes>{};
    // Fetching now also checks the key, so an unsuitable one fails the set-up and not the finished
    // stream.
    auto fetched = co_await fetch_ecdsa_verify_attributes(session, key, io);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    co_return std::optional<VerifyAttributes>(std::move(*fetched));
}

// The HSM path's check: ok, "verify locally" (nullopt), or the error that ends the set-up.
asio::awaitable<std::optional<std::expected<void, EcdsaVerifySetupError>>> verify_hsm_route(
    std::string_view target, std::string description, HsmKey key, const BreltonSessionInternal& session,
    const DriverIo& io) {
    using Route = std::optional<std::expected<void, EcdsaVerifySetupError>>;
    // Only whether the check succeeded counts here; its error is dropped, as the local path
    // answers for it.
    auto feature = check_server_feature<EcdsaVerifySetupError>(session, cluster::Feature::EcdsaVerify,
                                                               std::move(description));
    if (!feature) {
        // Whatever the reason (feature absent, provider gone): verify locally.
        platform::log(LogLevel::trace, target, "Using OpenSSL to perform the ECDSA verify operation.");
        co_return Route{};
    }
    platform::log(LogLevel::trace, target, "Using HSM to perform the ECDSA verify operation.");
    platform::log(LogLevel::trace, target, "ECDSA verify will use the HSM");
    // The key is typed: no other kind of key object reaches here.
    platform::log(LogLevel::trace, target, "Successfully retrieved HSM key for ECDSA Verify");
    // Succeeds without asking an HSM when the provider wants no checks at set-up. The stream then
    // starts on the HSM path, and a missing operation is first noticed in
    // finish_ecdsa_verify_on_hsm.
    auto init = co_await ecdsa_verify_init(session, key, io);
    // This one error leads to OpenSSL. Others, such as a key that may not verify, are kept and end
    // the set-up.
    if (!init && is_operation_not_implemented(init.error())) {
        platform::log(LogLevel::trace, target,
                      "Operation not permitted in HSM, using OpenSSL to perform the ECDSA verify operation.");
        co_return Route{};
    }
    // The two layers must be read in order: an empty optional means OpenSSL, and only a filled one
    // may be asked for success or error. A filled optional counts as true even when it holds an
    // error.
    co_return Route(std::move(init));
}

}  // namespace

// ---------------------------------------------------------------- builders
asio::awaitable<VerifySetup> ecdsa_verify_with_no_digest(std::shared_ptr<SessionState> s, HsmKey key,
                                                         const DriverIo& io) {
    // A named string, moved below: by the GCC 12 behaviour noted in this code, a temporary among
    // the arguments of a co_await would be destroyed twice.
    std::string description = "Ecdsa verify on client using openssl";
    auto route = co_await verify_hsm_route(kEcdsaVerifyNoDigestLogTarget, std::move(description), key, s->internal(), io);
    // Nothing has been opened for the HSM path yet, so the local set-up starts afresh and may take
    // key and session over.
    if (!route) co_return co_await setup_openssl_verify_no_digest(std::move(key), std::move(s), io);
    if (!*route) co_return std::unexpected(std::move(route->error()));
    auto data = make_pending_buffer();
    auto signature = make_pending_buffer();
    // Started only once the HSM path is settled, and before the streams open, so that the answer
    // may be ready by the time the caller has sent everything.
    auto curve = co_await verify_start_curve_lookup(key, s, io);
    // Gets the same two buffers that the opener passes to the update step. With buffers of its own
    // it would find them empty at the end.
    auto final_step = verify_hsm_no_digest_final(data, signature, curve, key, s, io);
    co_return co_await verify_open_no_digest(data, signature, std::move(final_step));
}

asio::awaitable<VerifySetup> ecdsa_verify_with_digest(std::shared_ptr<SessionState> s, HsmKey key,
                                                      core::DigestMechanism mechanism, const DriverIo& io) {
    std::string description = "Ecdsa verify on the HSM";
    auto route = co_await verify_hsm_route(kEcdsaVerifyWithDigestLogTarget, std::move(description), key, s->internal(), io);
    // Leaves before a digest is started here: the local set-up starts its own, and there is just
    // one for each operation.
    if (!route) co_return co_await setup_openssl_verify_with_digest(std::move(key), std::move(s), mechanism, io);
    if (!*route) co_return std::unexpected(std::move(route->error()));
    auto signature = make_pending_buffer();
    // Comes after the key check and before the curve lookup, so a digest that cannot be started
    // ends the set-up with no lookup left running.
    auto started = co_await start_digest(s->internal(), mechanism);
    if (!started) co_return std::unexpected(session::verify_setup_error_from_digest_error(std::move(started.error())));
    auto digest = std::make_shared<DigestStreams>(std::move(*started));
    auto curve = co_await verify_start_curve_lookup(key, s, io);
    // The digest pointer is copied into the final step and then into the opener, whose update step
    // feeds the same hash.
    auto final_step = verify_hsm_with_digest_final(digest, signature, curve, key, s, io);
    co_return co_await verify_open_with_digest(digest, signature, std::move(final_step));
}

asio::awaitable<VerifySetup> setup_openssl_verify_no_digest(HsmKey key, std::shared_ptr<SessionState> s,
                                                            const DriverIo& io) {
    // Answers in three ways: an error ends the set-up, filled attributes are ready for the end,
    // and empty ones are fetched then. The test below sees only the first, because it asks the
    // outer layer.
    auto attributes = co_await verify_attributes_at_init(kEcdsaVerifyNoDigestLogTarget, key, s->internal(), io);
    if (!attributes) co_return std::unexpected(std::move(attributes.error()));
    auto data = make_pending_buffer();
    auto signature = make_pending_buffer();
    // Takes the optional as it is, filled or empty, along with the key and session that a late
    // fetch needs.
    auto final_step = verify_openssl_no_digest_final(data, signature, std::move(*attributes), key, s, io);
    co_return co_await verify_open_no_digest(data, signature, std::move(final_step));
}

// Reached when the HSM path is closed, but usable by itself: it relies on nothing that the route
// check has found.
asio::awaitable<VerifySetup> setup_openssl_verify_with_digest(HsmKey key, std::shared_ptr<SessionState> s,
                                                              core::DigestMechanism mechanism, const DriverIo& io) {
    auto attributes = co_await verify_attributes_at_init(kEcdsaVerifyWithDigestLogTarget, key, s->internal(), io);
    if (!attributes) co_return std::unexpected(std::move(attributes.error()));
    auto signature = make_pending_buffer();
    // Follows the attributes, so that a key refused by them opens no digest.
    auto started = co_await start_digest(s->internal(), mechanism);
    if (!started) co_return std::unexpected(session::verify_setup_error_from_digest_error(std::move(started.error())));
    auto digest = std::make_shared<DigestStreams>(std::move(*started));
    // Attributes are moved in, as nothing after this needs them; digest and signature are copied,
    // since the opener uses both.
    auto final_step = verify_openssl_with_digest_final(digest, signature, std::move(*attributes), key, s, io);
    co_return co_await verify_open_with_digest(digest, signature, std::move(final_step));
}

// ---------------------------------------------------------------- key checks
asio::awaitable<std::expected<void, EcdsaVerifySetupError>> ecdsa_verify_init(const BreltonSessionInternal& session,
                                                                               HsmKey key, const DriverIo& io) {
    // The flag is read before the key is touched: with checks switched off, no availability is
    // judged and no probe is sent.
    auto at_init = verify_checks_at_init(session);
    if (!at_init) co_return std::unexpected(std::move(at_init.error()));
    // Success here means "not checked", not "usable". An unsuitable key then shows itself when the
    // verification is finished.
    if (!*at_init) co_return std::expected<void, EcdsaVerifySetupError>{};
    platform::log(LogLevel::trace, kEcdsaVerifyCommonLogTarget, "Successfully retrieved HSM key for ECDSA Verify validation");
    // Gives the handle the probe needs, or the set-up error when the key is not available as
    // required.
    auto handle = co_await require_key_available<EcdsaVerifySetupError>(session, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    platform::log(LogLevel::trace, kEcdsaVerifyCommonLogTarget, "HSM key handle is {}", *handle);
    // Named: a converted temporary handed to a coroutine is destroyed twice by GCC 12.
    RequestTarget target = OneKey{key};
    // Builds the command around the finished probe as its base; the derived type adds only the
    // traits for logging and repeating.
    EcdsaVerifyInitCommand command{ecdsa_verify_init_probe(*handle)};
    auto usable = co_await run_session_request(session, std::move(target), std::move(command), io);
    // verify_hsm_route asks this converted error whether the operation is not implemented, so the
    // conversion has to leave that recognizable, or the way to OpenSSL is lost.
    if (!usable) co_return std::unexpected(session::verify_setup_error_from_validation_error(std::move(usable.error())));
    platform::log(LogLevel::trace, kEcdsaVerifyCommonLogTarget, "Successfully validated the key can be used for ECDSA verify");
    co_return std::expected<void, EcdsaVerifySetupError>{};
}

// Sorts the failures of the attribute fetch into three groups: kinds rebuilt as a set-up error of
// their own, kinds whose fields are carried over as they are, and the rest, wrapped whole as an
// internal provider error.
EcdsaVerifySetupError verify_setup_error_from_get_attributes_error(const session::GetAttributesError& error) {
    using Kind = session::GetAttributesError::Kind;
    using Setup = EcdsaVerifySetupError;
    switch (error.kind()) {
        case Kind::Internal: {
            const core::VelmoraInnerError* inner = error.payload_error();
            // An internal error without a payload leaves the switch and is wrapped whole below, so
            // there is no null to clone.
            if (inner == nullptr) break;
            // The error is only borrowed, while the box must own what it holds; hence the clone.
            return core::to_operation_error<Setup>(core::ProviderError::internal(core::InnerErrorBox(inner->clone())));
        }
        // An object the fetch calls invalid is reported as a fault of the key, in terms that fit a
        // verification.
        case Kind::InvalidObject: return verify_key_usage<Setup>(core::KeyUsageErrorKind::UnsupportedKeyType);
        case Kind::UserNotLoggedIn:
            return core::to_operation_error<Setup>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        case Kind::Disconnected:
            return core::to_operation_error<Setup>(core::DeviceError(core::DeviceErrorKind::Disconnected));
        // This kind and the three after it exist under the same name in both error types, so the
        // fields pass through without being rebuilt.
        case Kind::Device: return Setup(Setup::Kind::Device, error.fields());
        case Kind::KeyUsage: return Setup(Setup::Kind::KeyUsage, error.fields());
        case Kind::Session: return Setup(Setup::Kind::Session, error.fields());
        case Kind::Provider: return Setup(Setup::Kind::Provider, error.fields());
        case Kind::UnexpectedError: break;
    }
    // Reached by UnexpectedError and by an internal error without payload. Boxing the error itself
    // keeps its cause for whoever reads the result.
    return core::to_operation_error<Setup>(core::ProviderError::internal(core::InnerErrorBox(error)));
}

// The order of the checks decides which error a key with several faults gets: what it is, then
// whether it may verify, then whether its curve and point can be used.
asio::awaitable<std::expected<VerifyAttributes, EcdsaVerifySetupError>> fetch_ecdsa_verify_attributes(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io) {
    using Setup = EcdsaVerifySetupError;
    auto attributes = co_await get_all_attributes_from_one_hsm(session, key, io);
    if (!attributes) co_return std::unexpected(verify_setup_error_from_get_attributes_error(attributes.error()));
    platform::log(LogLevel::trace, kEcdsaVerifyCommonLogTarget, "Successfully received all attributes for ECDSA Verify");
    const auto& list = *attributes;
    // Both must hold. An EC private key fails on its class and an RSA public key on its type, and
    // each is KeyTypeInconsistent.
    if (!verify_has(list, core::Attribute::of<AttributeTag::KeyType>(core::KeyType::Ec)) ||
        !verify_has(list, core::Attribute::of<AttributeTag::ObjectClass>(core::ObjectClass::PublicKey))) {
        co_return std::unexpected(verify_key_usage<Setup>(core::KeyUsageErrorKind::KeyTypeInconsistent));
    }
    // A key without the attribute is refused just like one where it is false.
    if (!verify_has(list, core::Attribute::of<AttributeTag::Verify>(true))) {
        co_return std::unexpected(verify_key_usage<Setup>(core::KeyUsageErrorKind::KeyFunctionNotPermitted));
    }
    // Both pointers lead into the fetched list, which stays in this frame until the result has
    // been built.
    const StreamBytes* params = verify_first_bytes<AttributeTag::EcParams>(list);
    const StreamBytes* point = verify_first_bytes<AttributeTag::EcPoint>(list);
    // Tested before the first dereference; a key that lacks either part cannot be rebuilt for
    // OpenSSL.
    if (params == nullptr || point == nullptr) {
        co_return std::unexpected(verify_key_usage<Setup>(core::KeyUsageErrorKind::KeyFunctionNotPermitted));
    }
    const auto curve = encoding::ec_curve_from_ec_params(*params);
    // Parameters that name no curve known here are reported like missing ones, and not as a wrong
    // key type.
    if (!curve) co_return std::unexpected(verify_key_usage<Setup>(core::KeyUsageErrorKind::KeyFunctionNotPermitted));
    // An Edwards key has no place in the EC point routines.
    if (*curve == encoding::CurveId::Ed25519) {
        co_return std::unexpected(verify_key_usage<Setup>(core::KeyUsageErrorKind::KeyTypeInconsistent));
    }
    // Copies the point's bytes out, since the list ends with this coroutine. They are still
    // wrapped as the attribute gave them.
    co_return VerifyAttributes{*point, *curve};
}

// ---------------------------------------------------------------- stream steps
asio::awaitable<std::expected<void, EcdsaVerifyError>> ecdsa_verify_no_digest_update(VerifyMessage message,
                                                                                     PendingBuffer data,
                                                                                     PendingBuffer signature,
                                                                                     std::size_t maximum_input_length) {
    // Signature parts leave here and do not count against the maximum for the data; they have
    // their own limit.
    if (message.kind == VerifyMessage::Kind::Signature) {
        co_return co_await verify_append_signature(std::move(signature), std::move(message.bytes), kEcdsaVerifyNoDigestLogTarget);
    }
    platform::log(LogLevel::trace, kEcdsaVerifyNoDigestLogTarget, "Updating the data buffer with additional data with size {}",
                  message.bytes.size());
    // Checked and appended under one lock: a refused part leaves the buffer as it was.
    auto guard = co_await data->lock.write();
    // Read under the lock, as its value must still be true when the part is appended.
    const std::size_t held = data->bytes.size();
    // Asks whether the sum below would wrap around. It is tested first, so a wrapped, falsely
    // small total never reaches the length check.
    const bool overflows = message.bytes.size() > SIZE_MAX - held;
    // The total is checked, not the part: with 40 bytes held and a part of 20, it is 60 that is
    // measured against the maximum.
    if (overflows || !check_data_length(held + message.bytes.size(), maximum_input_length)) {
        co_return std::unexpected(verify_data_len_range());
    }
    data->bytes.insert(data->bytes.end(), message.bytes.begin(), message.bytes.end());
    co_return std::expected<void, EcdsaVerifyError>{};
}

asio::awaitable<std::expected<void, EcdsaVerifyError>> ecdsa_verify_with_digest_update(
    VerifyMessage message, std::shared_ptr<DigestStreams> digest, PendingBuffer signature) {
    // Sorted out before the digest is touched: a signature part that got into the hash would
    // change the digest and spoil the verification.
    if (message.kind == VerifyMessage::Kind::Signature) {
        co_return co_await verify_append_signature(std::move(signature), std::move(message.bytes), kEcdsaVerifyWithDigestLogTarget);
    }
    // Pieces enter the hash in the order of the calls, and no maximum is set for their total here,
    // as nothing of them is kept.
    auto updated = co_await update_digest(std::move(digest), std::move(message.bytes));
    if (!updated) co_return std::unexpected(session::ec_error_from_digest_error(std::move(updated.error())));
    co_return std::expected<void, EcdsaVerifyError>{};
}

asio::awaitable<EcdsaVerifyOutcome> finish_ecdsa_verify_on_hsm(StreamBytes digest, StreamBytes signature,
                                                               SharedCurveLookup curve, HsmKey key,
                                                               std::shared_ptr<SessionState> s, DriverIo io) {
    // Waits if the background task has not finished. The answer has two layers: the outer one is
    // empty for an abandoned run, and the inner one holds the curve or the lookup's own error.
    auto looked_up = co_await curve.poll();
    if (!looked_up) {
        // The lookup's run was abandoned half-way.
        co_return std::unexpected(
            core::to_operation_error<EcdsaVerifyError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
    }
    if (!*looked_up) co_return std::unexpected(session::ecdsa_verify_error_from_curve_id_error(std::move(looked_up->error())));
    // Both layers have been checked above, so the double dereference reaches a real curve.
    const encoding::CurveId curve_id = **looked_up;
    // An Edwards key has no place in the EC point routines.
    if (curve_id == encoding::CurveId::Ed25519) {
        co_return std::unexpected(verify_key_usage<EcdsaVerifyError>(core::KeyUsageErrorKind::KeyTypeInconsistent));
    }
    const std::uint16_t prime = encoding::prime_length(curve_id);
    // Decoded before the request is made, so a malformed signature is refused without asking the
    // HSM.
    auto halves = verify_normalise(signature, curve_id);
    if (!halves) co_return std::unexpected(std::move(halves.error()));
    // The request gets copies: the halves stay here for a local verification.
    auto on_hsm = co_await ecdsa_verify_request_body(digest, *halves, key, s->internal(), prime, io);
    if (on_hsm) co_return VerifyVerdict{0};
    // Only a missing operation goes on to OpenSSL. A signature the HSM has rejected stays rejected
    // and gets no second try locally.
    if (!is_operation_not_implemented(on_hsm.error())) co_return std::unexpected(std::move(on_hsm.error()));
    platform::log(LogLevel::trace, kEcdsaVerifyCommonLogTarget, "Ecdsa verify is not implemented on the HSM. Retrying.");
    // Fetched only now, since the HSM path works with the handle and never needed them. This also
    // applies the key checks of the local path.
    auto attributes = co_await fetch_ecdsa_verify_attributes(s->internal(), key, io);
    // The fetch speaks in set-up errors; the set-up is long over, so the failure is turned into
    // one the stream can deliver.
    if (!attributes) co_return std::unexpected(session::verify_error_from_setup_error(std::move(attributes.error())));
    // Uses the halves already cut for the looked-up curve, together with the curve and point from
    // the attributes.
    co_return verify_locally(digest, *halves, *attributes);
}

asio::awaitable<EcdsaVerifyOutcome> finish_ecdsa_verify_with_openssl(StreamBytes digest, StreamBytes signature,
                                                                     std::optional<VerifyAttributes> attributes,
                                                                     HsmKey key, std::shared_ptr<SessionState> s,
                                                                     DriverIo io) {
    // Attributes from the set-up are used as they are, without asking again; only an empty
    // optional leads to a fetch.
    if (!attributes) {
        auto fetched = co_await fetch_ecdsa_verify_attributes(s->internal(), key, io);
        if (!fetched) co_return std::unexpected(session::verify_error_from_setup_error(std::move(fetched.error())));
        // From here on the optional is filled on both roads, which is what the dereferences below
        // rely on.
        attributes = std::move(*fetched);
    }
    // The curve comes from the attributes here; this path starts no separate curve lookup.
    auto halves = verify_normalise(signature, attributes->curve);
    if (!halves) co_return std::unexpected(std::move(halves.error()));
    co_return verify_locally(digest, *halves, *attributes);
}

}  // namespace velmora::session
