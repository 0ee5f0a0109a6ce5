/*
 * Runs a raw RSA public-key encryption as a streaming operation and returns the ciphertext as
 * ordinary bytes. Set-up reads a flag to decide whether the key is checked at once or at the end,
 * then starts a detached coroutine and returns its channels with a length calculator. Pieces of
 * data gather in a shared pending buffer until the final step takes them. That step settles the
 * modulus size, checks the data against it, sends one command to the HSM and checks the answer
 * against the same size.
 */
#include "session/rsa_no_padding_encrypt.hpp"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/log_context.hpp"
#include "codec/rsa_commands.hpp"
#include "core/error_payload.hpp"
#include "core/firmware_error.hpp"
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
using PublicEncryptErr = provider::RawRsaError;

namespace rsa_no_padding_encrypt {

constexpr std::string_view kTarget = "velmora_provider::ark1::session::rsa_no_padding::public_key_encrypt";

// The key check's failure keeps its kind, at set-up and in the stream alike.
template <class Op>
Op public_from_key_check(const KeyValidationError& e) {
    using K = provider::KeyValidationErrorKind;
    // The listed kinds keep their name in the target error type, and whatever is left ends in the
    // Provider return after the switch. The fields are passed on in each case, so no detail is
    // lost when the type changes.
    switch (e.kind()) {
        case K::Authentication: return Op(Op::Kind::Authentication, e.fields());
        case K::Device: return Op(Op::Kind::Device, e.fields());
        case K::KeyUsage: return Op(Op::Kind::KeyUsage, e.fields());
        case K::Provider: break;
    }
    return Op(Op::Kind::Provider, e.fields());
}

// Besides the data, the request builder needs the modulus size, so the closure carries it along.
// The data is passed on without a move, because a second call of the same maker must still find
// it. The handle of the session depends on the connection and is therefore fetched on each call.
RequestMaker<PublicEncryptErr> encrypt_maker(std::uint64_t hsm_handle, StreamBytes data, std::size_t modulus_size) {
    return [hsm_handle, data = std::move(data), modulus_size](std::shared_ptr<connection::HsmConnection> connection)
               -> asio::awaitable<std::expected<marshaling::HsmRequest, PublicEncryptErr>> {
        auto session_handle = co_await connection->get_session_handle();
        if (!session_handle) co_return std::unexpected(core::to_operation_error<PublicEncryptErr>(std::move(session_handle.error())));
        auto built = codec::create_rsa_no_padding_encrypt_request(*session_handle, hsm_handle, data, modulus_size);
        if (!built) co_return std::unexpected(core::internal_error<PublicEncryptErr>(std::move(built.error())));
        co_return std::move(*built);
    };
}

// An answer the codec rejects is turned into an operation error before any size is looked at. The
// remaining bytes go through raw_rsa_output together with the modulus size that the request was
// built with.
std::expected<StreamBytes, PublicEncryptErr> rsa_no_padding_encrypt_output(marshaling::HsmResponse response,
                                                                          std::size_t modulus_size) {
    auto out = codec::process_rsa_no_padding_response(std::move(response));
    if (!out) return std::unexpected(raw_rsa_error_from_firmware_error<PublicEncryptErr>(out.error()));
    return raw_rsa_output<PublicEncryptErr>(std::move(*out), modulus_size);
}

}  // namespace rsa_no_padding_encrypt

asio::awaitable<std::expected<StreamBytes, PublicEncryptErr>> rsa_no_padding_public_key_encrypt_final(
    std::shared_ptr<BreltonSession> session, HsmKey key, RawRsaPending pending, std::optional<std::size_t> modulus_size,
    const DriverIo& io) {
    using namespace rsa_no_padding_encrypt;
    // The session parameter is a shared pointer owned by this coroutine, so the reference stays
    // valid while the steps below are suspended.
    const BreltonSessionInternal& record = session->internal();
    // The key check first: a key the HSM would refuse gets no data.
    std::size_t modulus = 0;
    // The size from set-up is used as it is. If it is empty, the flag had put the check off, and a
    // key that fails it ends the operation here, before the input is taken.
    if (modulus_size) {
        modulus = *modulus_size;
    } else {
        auto checked = co_await validate_key_for_rsa_encrypt(record, key, io);
        if (!checked) co_return std::unexpected(public_from_key_check<PublicEncryptErr>(checked.error()));
        modulus = *checked;
    }
    auto data = co_await raw_rsa_take_input<PublicEncryptErr>(pending);
    if (!data) co_return std::unexpected(std::move(data.error()));
    // If the key was not checked at set-up, the pieces were gathered under the general maximum
    // alone, so this is the first comparison with the real size. Data exactly as long as the
    // modulus passes, and one byte more gives DataLenRange.
    if (data->size() > modulus) {
        platform::log(LogLevel::err, kTarget, "Data length {} for this operation is larger than expected {}",
                      data->size(), modulus);
        co_return std::unexpected(core::to_operation_error<PublicEncryptErr>(core::DataError(core::DataErrorKind::DataLenRange)));
    }
    platform::log(LogLevel::trace, kTarget, "Successfully retrieved HSM key");
    auto handle = co_await require_key_available<PublicEncryptErr>(record, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    RequestTarget target = OneKey{key};
    // Used when no connection could be chosen. It logs the original error first, because the
    // caller gets only the converted one.
    ChoiceErrorInto<PublicEncryptErr> choice_error = [](GetHsmConnectionError e) {
        platform::log(LogLevel::err, kTarget, "Received GetHsmConnectionError for RSA No Padding Encrypt operation. Error: {}",
                      e.display());
        return get_hsm_connection_error_into_op_error<PublicEncryptErr>(e, false);
    };
    // The handle and the moved data go into the maker, so the checks above have to be finished by
    // now. The same modulus later bounds the output.
    auto answered = co_await run_session_request<PublicEncryptErr>(record, std::move(target), RequestSafety::Repeatable,
                                                      encrypt_maker(*handle, std::move(*data), modulus),
                                                      std::move(choice_error), io);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    platform::log(LogLevel::trace, kTarget, "Successfully received Rsa No Padding encrypt response from HSM.");
    auto ciphertext = rsa_no_padding_encrypt_output(std::move(answered->response), modulus);
    if (!ciphertext) {
        // An error in the answer itself appears only after the request has counted as answered, so
        // the metrics are updated separately, with the connection that delivered it. The error is
        // still needed for this and is moved out afterwards.
        co_await update_metrics(ciphertext.error(), *answered->connection);
        co_return std::unexpected(std::move(ciphertext.error()));
    }
    platform::log(LogLevel::trace, kTarget, "Successfully processed Rsa No Padding encrypt response from HSM.");
    co_return std::move(*ciphertext);
}

asio::awaitable<std::expected<RawRsaEncryptStreams, RawRsaSetupError>> rsa_no_padding_public_key_encrypt(
    std::shared_ptr<BreltonSession> session, HsmKey key, const DriverIo& io) {
    using namespace rsa_no_padding_encrypt;
    using Setup = RawRsaSetupError;
    // The inner block limits the life of the provider connection to reading one flag, so it is not
    // held while the key check waits.
    bool at_init = true;
    {
        auto provider = get_provider_connection(session->internal());
        if (!provider) co_return std::unexpected(get_hsm_connection_error_into_op_error<Setup>(provider.error(), false));
        at_init = (*provider)->flags().validate_key_at_init;
    }
    // No value means not checked yet, and the final step relies on this difference.
    std::optional<std::size_t> modulus;
    if (at_init) {
        auto checked = co_await validate_key_for_rsa_encrypt(session->internal(), key, io);
        if (!checked) co_return std::unexpected(public_from_key_check<Setup>(checked.error()));
        modulus = *checked;
    }
    // With a checked key the limit is its modulus size, for example 256 bytes, and too much data
    // is already caught while it is being added. Otherwise the general maximum applies until the
    // final step knows the key.
    const std::size_t maximum = modulus.value_or(kRawRsaUncheckedMaximumLength);
    RawRsaPending pending;
    auto calculator = std::make_unique<RsaNoPaddingEncryptExpectedLengthCalculator>(pending.buffer, maximum, maximum);
    // Captures pending by copy, as the final step does. Both copies and the calculator have to
    // share one buffer for the added pieces to be seen by all three.
    UpdateStep<PublicEncryptErr> update = [pending, maximum](StreamBytes piece) {
        return raw_rsa_append<PublicEncryptErr>(pending, std::move(piece), maximum);
    };
    // This closure runs after set-up has returned. It owns a share of the session, but it only
    // refers to io, which must therefore live until the result has been delivered.
    FinalStep<StreamBytes, PublicEncryptErr> final_step = [session, key, pending, modulus, &io] {
        return rsa_no_padding_public_key_encrypt_final(session, key, pending, modulus, io);
    };
    auto [data_sender, data_receiver] = async::make_channel<StreamBytes>();
    auto [result_sender, result_receiver] = async::make_channel<RawRsaEncryptStreams::Answer>();
    const auto executor = co_await asio::this_coro::executor;
    // The coroutine is started on the caller's executor and detached, with both channel ends it
    // needs moved in. The ends returned below are the caller's only link to it.
    async::spawn_with_log_context(executor, run_streaming_operation<StreamBytes, PublicEncryptErr>(
                                                std::move(data_receiver), std::move(result_sender), std::move(update),
                                                std::move(final_step)))
        .detach();
    co_return RawRsaEncryptStreams{std::move(data_sender), std::move(result_receiver), std::move(calculator)};
}

}  // namespace velmora::session
