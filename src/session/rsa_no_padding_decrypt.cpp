/*
 * Runs a raw RSA private-key decryption as a streaming operation whose plaintext ends up in secret
 * memory. The set-up call optionally checks the key, picks a length limit and starts a detached
 * coroutine, then hands the caller a data sender, a result receiver and a length calculator. The
 * update step, the final step and the calculator work on one pending buffer. The final step checks
 * the key if set-up did not, enforces the real modulus size, sends a single command to the HSM and
 * converts its answer.
 */
#include "session/rsa_no_padding_decrypt.hpp"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/log_context.hpp"
#include "codec/rsa_commands.hpp"
#include "core/error_payload.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/secret_packet.hpp"
#include "platform/log.hpp"
#include "session/connection_choice.hpp"
#include "session/key_availability_gate.hpp"
#include "session/length_calculators.hpp"
#include "session/metrics.hpp"
#include "session/streaming.hpp"
#include "session/validate_key_for_encrypt_decrypt.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using PrivateDecryptErr = provider::RawRsaError;

namespace rsa_no_padding_decrypt {

constexpr std::string_view kTarget = "velmora_provider::ark1::session::rsa_no_padding::private_key_decrypt";

// The key check's failure keeps its kind, at set-up and in the stream alike.
template <class Op>
Op from_key_check(const KeyValidationError& e) {
    using K = provider::KeyValidationErrorKind;
    // Provider leaves the switch and shares the return below, so a kind outside the listed ones
    // would also be reported as Provider. Both error types used for Op need these four kinds.
    switch (e.kind()) {
        case K::Authentication: return Op(Op::Kind::Authentication, e.fields());
        case K::Device: return Op(Op::Kind::Device, e.fields());
        case K::KeyUsage: return Op(Op::Kind::KeyUsage, e.fields());
        case K::Provider: break;
    }
    return Op(Op::Kind::Provider, e.fields());
}

// The session handle is asked of the connection that is passed in, so it cannot be fetched earlier
// and captured. The ciphertext is owned by the closure and only read, never moved out, so the
// maker can build the request again for another attempt. As the lambda is a coroutine, its
// captures live in the closure, which must outlast the returned awaitable.
RequestMaker<PrivateDecryptErr> decrypt_maker(std::uint64_t hsm_handle, StreamBytes ciphertext) {
    return [hsm_handle, ciphertext = std::move(ciphertext)](std::shared_ptr<connection::HsmConnection> connection)
               -> asio::awaitable<std::expected<marshaling::HsmRequest, PrivateDecryptErr>> {
        auto session_handle = co_await connection->get_session_handle();
        if (!session_handle) co_return std::unexpected(core::to_operation_error<PrivateDecryptErr>(std::move(session_handle.error())));
        auto built = codec::create_rsa_no_padding_private_decrypt_request(*session_handle, hsm_handle, ciphertext);
        if (!built) co_return std::unexpected(core::internal_error<PrivateDecryptErr>(std::move(built.error())));
        co_return std::move(*built);
    };
}

}  // namespace rsa_no_padding_decrypt

std::expected<secret_alloc::SecretVec, PrivateDecryptErr> rsa_no_padding_private_decrypt_output(marshaling::HsmResponse response,
                                                                                  std::size_t modulus_size) {
    // The plain buffer is wiped here; from now on the plaintext lives in secret memory only.
    auto secret = marshaling::to_secret_response(std::move(response));
    // The status comes first, so the payload of a failed answer is never returned as plaintext.
    if (auto status = core::map_firmware_error(secret.header.status); !status) {
        return std::unexpected(raw_rsa_error_from_firmware_error<PrivateDecryptErr>(status.error()));
    }
    const auto payload = secret.payload.as_slice();
    // With a modulus of 256 bytes, a payload of 257 is an error that records both sizes. Shorter
    // payloads are returned at their own length, without filling them up.
    if (payload.size() > modulus_size) {
        return std::unexpected(core::to_operation_error<PrivateDecryptErr>(core::ProviderError::internal(
            RawRsaOutputError(RawRsaOutputErrorKind::OutputTooLong, core::payload(payload.size(), modulus_size)))));
    }
    // The payload is a view into the local response, so the result has to be a copy.
    return secret_alloc::SecretVec::copy_of(payload);
}

asio::awaitable<std::expected<secret_alloc::SecretVec, PrivateDecryptErr>> rsa_no_padding_private_key_decrypt_final(
    std::shared_ptr<BreltonSession> session, HsmKey key, RawRsaPending pending, std::optional<std::size_t> modulus_size,
    const DriverIo& io) {
    using namespace rsa_no_padding_decrypt;
    // A reference into the session is enough, because the shared pointer is a parameter held in
    // the coroutine frame and keeps the session alive across every co_await.
    const BreltonSessionInternal& record = session->internal();
    // The key check first: a key the HSM would refuse gets no ciphertext.
    std::size_t modulus = 0;
    // A value means that set-up has already checked the key, and the check is not repeated.
    // Without one, the key is checked now and the modulus size comes from that check.
    if (modulus_size) {
        modulus = *modulus_size;
    } else {
        auto checked = co_await validate_key_for_rsa_decrypt(record, key, io);
        if (!checked) co_return std::unexpected(from_key_check<PrivateDecryptErr>(checked.error()));
        modulus = *checked;
    }
    auto ciphertext = co_await raw_rsa_take_input<PrivateDecryptErr>(pending);
    if (!ciphertext) co_return std::unexpected(std::move(ciphertext.error()));
    // Needed even though the update step has a limit: with an unchecked key that limit is a
    // general maximum, and the real modulus is known only here. For a modulus of 256 bytes, 257
    // bytes stop at this point and 256 go on.
    if (ciphertext->size() > modulus) {
        platform::log(LogLevel::err, kTarget, "Data length {} for this operation is larger than expected {}",
                      ciphertext->size(), modulus);
        co_return std::unexpected(core::to_operation_error<PrivateDecryptErr>(core::DataError(core::DataErrorKind::DataLenRange)));
    }
    platform::log(LogLevel::trace, kTarget, "Successfully retrieved HSM key");
    auto handle = co_await require_key_available<PrivateDecryptErr>(record, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    RequestTarget target = OneKey{key};
    ChoiceErrorInto<PrivateDecryptErr> choice_error = [](GetHsmConnectionError e) {
        platform::log(LogLevel::err, kTarget, "Received GetHsmConnectionError for RSA No Padding Decrypt operation. Error: {}",
                      e.display());
        return get_hsm_connection_error_into_op_error<PrivateDecryptErr>(e, false);
    };
    // The ciphertext is moved into the maker, so its size must have been checked before.
    // Repeatable fits a maker that builds a new request on each call.
    auto answered = co_await run_session_request<PrivateDecryptErr>(record, std::move(target), RequestSafety::Repeatable,
                                                      decrypt_maker(*handle, std::move(*ciphertext)),
                                                      std::move(choice_error), io);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    platform::log(LogLevel::trace, kTarget, "Successfully received Rsa No Padding decrypt response from HSM.");
    auto plaintext = rsa_no_padding_private_decrypt_output(std::move(answered->response), modulus);
    if (!plaintext) {
        // This failure is found after run_session_request has returned, so it is counted here,
        // against the connection that answered. It must happen before the error is moved out in
        // the next line.
        co_await update_metrics(plaintext.error(), *answered->connection);
        co_return std::unexpected(std::move(plaintext.error()));
    }
    platform::log(LogLevel::trace, kTarget, "Successfully processed Rsa No Padding decrypt response from HSM.");
    co_return std::move(*plaintext);
}

asio::awaitable<std::expected<RawRsaDecryptStreams, RawRsaSetupError>> rsa_no_padding_private_key_decrypt(
    std::shared_ptr<BreltonSession> session, HsmKey key, const DriverIo& io) {
    using namespace rsa_no_padding_decrypt;
    using Setup = RawRsaSetupError;
    // The provider connection is held just long enough to read the flag, and the block releases it
    // before the key check suspends this coroutine.
    bool at_init = true;
    {
        auto provider = get_provider_connection(session->internal());
        if (!provider) co_return std::unexpected(get_hsm_connection_error_into_op_error<Setup>(provider.error(), false));
        at_init = (*provider)->flags().validate_key_at_init;
    }
    // Stays empty when the check is put off, which tells the final step to do it.
    std::optional<std::size_t> modulus;
    if (at_init) {
        auto checked = co_await validate_key_for_rsa_decrypt(session->internal(), key, io);
        if (!checked) co_return std::unexpected(from_key_check<Setup>(checked.error()));
        modulus = *checked;
    }
    const std::size_t maximum = modulus.value_or(kRawRsaUncheckedMaximumLength);
    RawRsaPending pending;
    // The calculator looks at the same buffer that the update step fills. The copies of pending
    // captured below must refer to that buffer too, or the final step would find no input.
    auto calculator = std::make_unique<RsaNoPaddingDecryptExpectedLengthCalculator>(pending.buffer, maximum, maximum);
    UpdateStep<PrivateDecryptErr> update = [pending, maximum](StreamBytes piece) {
        return raw_rsa_append<PrivateDecryptErr>(pending, std::move(piece), maximum);
    };
    // Passes modulus and not maximum, since the fallback limit would look like a checked key size.
    // The session is captured by value and outlives this call, but io is captured by reference, so
    // the caller must keep it alive until the operation has ended.
    FinalStep<secret_alloc::SecretVec, PrivateDecryptErr> final_step = [session, key, pending, modulus, &io] {
        return rsa_no_padding_private_key_decrypt_final(session, key, pending, modulus, io);
    };
    auto [data_sender, data_receiver] = async::make_channel<StreamBytes>();
    auto [result_sender, result_receiver] = async::make_channel<RawRsaDecryptStreams::Answer>();
    const auto executor = co_await asio::this_coro::executor;
    // Nobody awaits the detached coroutine. Its outcome reaches the caller only through the result
    // channel, so failures after this point are not set-up errors.
    async::spawn_with_log_context(executor, run_streaming_operation<secret_alloc::SecretVec, PrivateDecryptErr>(
                                                std::move(data_receiver), std::move(result_sender), std::move(update),
                                                std::move(final_step)))
        .detach();
    co_return RawRsaDecryptStreams{std::move(data_sender), std::move(result_receiver), std::move(calculator)};
}

}  // namespace velmora::session
