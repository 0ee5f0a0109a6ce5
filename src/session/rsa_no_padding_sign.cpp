#include "session/rsa_no_padding_sign.hpp"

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
#include "session/rsa_pkcs_key_checks.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using PrivateEncryptErr = provider::RawRsaError;

namespace rsa_no_padding_sign {

constexpr std::string_view kTarget = "velmora_provider::ark1::session::rsa_no_padding::private_key_encrypt";

RequestMaker<PrivateEncryptErr> sign_maker(std::uint64_t hsm_handle, StreamBytes data) {
    return [hsm_handle, data = std::move(data)](std::shared_ptr<connection::HsmConnection> connection)
               -> asio::awaitable<std::expected<marshaling::HsmRequest, PrivateEncryptErr>> {
        auto session_handle = co_await connection->get_session_handle();
        if (!session_handle) co_return std::unexpected(core::to_operation_error<PrivateEncryptErr>(std::move(session_handle.error())));
        auto built = codec::create_rsa_no_padding_sign_request(*session_handle, hsm_handle, data);
        if (!built) {
            co_return std::unexpected(
                core::to_operation_error<PrivateEncryptErr>(core::ProviderError::internal(std::move(built.error()))));
        }
        co_return std::move(*built);
    };
}

std::expected<StreamBytes, PrivateEncryptErr> rsa_no_padding_sign_output(marshaling::HsmResponse response,
                                                                          std::size_t modulus_size) {
    auto out = codec::process_rsa_no_padding_response(std::move(response));
    if (!out) return std::unexpected(raw_rsa_error_from_firmware_error<PrivateEncryptErr>(out.error()));
    return raw_rsa_output<PrivateEncryptErr>(std::move(*out), modulus_size);
}

}  // namespace rsa_no_padding_sign

asio::awaitable<std::expected<StreamBytes, PrivateEncryptErr>> rsa_no_padding_private_key_encrypt_final(
    std::shared_ptr<BreltonSession> session, HsmKey key, RawRsaPending pending, std::optional<std::size_t> modulus_size,
    const DriverIo& io) {
    using namespace rsa_no_padding_sign;
    const BreltonSessionInternal& record = session->internal();
    // The key check first: a key the HSM would refuse gets no data.
    std::size_t modulus = 0;
    if (modulus_size) {
        modulus = *modulus_size;
    } else {
        auto checked = co_await validate_rsa_pkcs_key_for_sign_and_get_modulus_size(session, key, io);
        if (!checked) co_return std::unexpected(rsa_pkcs_error_into<PrivateEncryptErr>(std::move(checked.error())));
        modulus = *checked;
    }
    auto data = co_await raw_rsa_take_input<PrivateEncryptErr>(pending);
    if (!data) co_return std::unexpected(std::move(data.error()));
    if (data->size() > modulus) {
        platform::log(LogLevel::err, kTarget, "Data length {} for this operation is larger than expected {}",
                      data->size(), modulus);
        co_return std::unexpected(core::to_operation_error<PrivateEncryptErr>(core::DataError(core::DataErrorKind::DataLenRange)));
    }
    platform::log(LogLevel::trace, kTarget, "Successfully retrieved HSM key");
    auto handle = co_await require_key_available<PrivateEncryptErr>(record, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    RequestTarget target = OneKey{key};
    ChoiceErrorInto<PrivateEncryptErr> choice_error = [](GetHsmConnectionError e) {
        platform::log(LogLevel::err, kTarget, "Received GetHsmConnectionError for RSA No Padding Sign operation. Error: {}",
                      e.display());
        return get_hsm_connection_error_into_op_error<PrivateEncryptErr>(e, false);
    };
    auto answered = co_await run_session_request<PrivateEncryptErr>(record, std::move(target), RequestSafety::Repeatable,
                                                      sign_maker(*handle, std::move(*data)),
                                                      std::move(choice_error), io);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    platform::log(LogLevel::trace, kTarget, "Successfully received Rsa No Padding sign response from HSM.");
    auto signature = rsa_no_padding_sign_output(std::move(answered->response), modulus);
    if (!signature) {
        co_await update_metrics(signature.error(), *answered->connection);
        co_return std::unexpected(std::move(signature.error()));
    }
    platform::log(LogLevel::trace, kTarget, "Successfully processed Rsa No Padding sign response from HSM.");
    co_return std::move(*signature);
}

asio::awaitable<std::expected<RawRsaSignStreams, RawRsaSetupError>> rsa_no_padding_private_key_encrypt(
    std::shared_ptr<BreltonSession> session, HsmKey key, const DriverIo& io) {
    using namespace rsa_no_padding_sign;
    using Setup = RawRsaSetupError;
    bool at_init = true;
    {
        auto provider = get_provider_connection(session->internal());
        if (!provider) co_return std::unexpected(get_hsm_connection_error_into_op_error<Setup>(provider.error(), false));
        at_init = (*provider)->flags().validate_key_at_init;
    }
    std::optional<std::size_t> modulus;
    if (at_init) {
        auto checked = co_await validate_rsa_pkcs_key_for_sign_and_get_modulus_size(session, key, io);
        if (!checked) co_return std::unexpected(rsa_pkcs_error_into<Setup>(std::move(checked.error())));
        modulus = *checked;
    }
    const std::size_t maximum = modulus.value_or(kRawRsaUncheckedMaximumLength);
    RawRsaPending pending;
    auto calculator = std::make_unique<RsaNoPaddingSignExpectedLengthCalculator>(pending.buffer, maximum, maximum);
    UpdateStep<PrivateEncryptErr> update = [pending, maximum](StreamBytes piece) {
        return raw_rsa_append<PrivateEncryptErr>(pending, std::move(piece), maximum);
    };
    FinalStep<StreamBytes, PrivateEncryptErr> final_step = [session, key, pending, modulus, &io] {
        return rsa_no_padding_private_key_encrypt_final(session, key, pending, modulus, io);
    };
    auto [data_sender, data_receiver] = async::make_channel<StreamBytes>();
    auto [result_sender, result_receiver] = async::make_channel<RawRsaSignStreams::Answer>();
    const auto executor = co_await asio::this_coro::executor;
    async::spawn_with_log_context(executor, run_streaming_operation<StreamBytes, PrivateEncryptErr>(
                                                std::move(data_receiver), std::move(result_sender), std::move(update),
                                                std::move(final_step)))
        .detach();
    co_return RawRsaSignStreams{std::move(data_sender), std::move(result_receiver), std::move(calculator)};
}

}  // namespace velmora::session
