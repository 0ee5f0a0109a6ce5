#include "session/rsa_pss_sign.hpp"

#include <string>
#include <utility>

#include "codec/rsa_commands.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "provider/cluster_routines.hpp"
#include "provider/rsa_pss_sign_errors.hpp"
#include "session/connection_choice.hpp"
#include "session/key_availability_gate.hpp"
#include "session/metrics.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using provider::RsaPssSignError;
using provider::RsaSignError;

namespace {

asio::awaitable<std::expected<marshaling::HsmRequest, RsaSignError>> rsa_pss_build_sign_init(
    std::shared_ptr<connection::HsmConnection> connection, std::uint64_t key_handle) {
    auto session_handle = co_await connection->get_session_handle();
    if (!session_handle) {
        co_return std::unexpected(core::to_operation_error<RsaSignError>(std::move(session_handle.error())));
    }
    auto built = codec::create_rsa_pkcs_init_request(*session_handle, key_handle);
    if (!built) {
        co_return std::unexpected(
            core::to_operation_error<RsaSignError>(core::ProviderError::internal(std::move(built.error()))));
    }
    co_return std::move(*built);
}

asio::awaitable<std::expected<marshaling::HsmRequest, RsaPssSignError>> rsa_pss_build_sign(
    std::shared_ptr<connection::HsmConnection> connection, std::uint64_t key_handle, const StreamBytes& data,
    std::uint64_t output_length, std::uint64_t salt_length, PssHash hash) {
    auto session_handle = co_await connection->get_session_handle();
    if (!session_handle) {
        co_return std::unexpected(core::to_operation_error<RsaPssSignError>(std::move(session_handle.error())));
    }
    auto built = codec::create_rsa_pss_sign_request(*session_handle, key_handle, data, hash, salt_length, output_length);
    if (!built) co_return std::unexpected(provider::rsa_pss_sign_error_from_request_error(std::move(built.error())));
    platform::log(LogLevel::trace, kRsaPssSignLogTarget, "Successfully created RSA Pkcs Pss sign HSM request.");
    co_return std::move(*built);
}

}  // namespace

// ---------------------------------------------------------------- the key check
RequestMaker<RsaSignError> make_rsa_pss_sign_init_request(std::uint64_t key_handle) {
    return [key_handle](std::shared_ptr<connection::HsmConnection> connection) {
        return rsa_pss_build_sign_init(std::move(connection), key_handle);
    };
}

asio::awaitable<std::expected<std::uint64_t, RsaSignError>> rsa_sign_init_request_body(
    std::shared_ptr<BreltonSession> session, HsmKey key, const DriverIo& io) {
    platform::log(LogLevel::trace, kRsaPssSignLogTarget, "Successfully retrieved HSM key for validation");
    const BreltonSessionInternal& record = session->internal();
    auto available = co_await update_key_availability(record, key);
    if (!available) co_return std::unexpected(provider::get_hsm_connection_error_into_rsa_error(available.error()));
    if (!available->enough) {
        co_return std::unexpected(core::to_operation_error<RsaSignError>(
            core::KeyUsageError::availability_check_failed(std::to_string(available->handle), kMinimumKeyAvailability)));
    }
    platform::log(LogLevel::trace, kRsaPssSignLogTarget, "HSM key handle is {}", available->handle);

    ChoiceErrorInto<RsaSignError> on_choice_error = [](GetHsmConnectionError error) {
        return provider::get_hsm_connection_error_into_rsa_error(error);
    };
    // Named, not temporaries: GCC 12 destroys temporaries of a co_await's arguments twice.
    RequestTarget target = OneKey{key};
    RequestMaker<RsaSignError> maker = make_rsa_pss_sign_init_request(available->handle);
    auto answered = co_await run_session_request<RsaSignError>(record, std::move(target), RequestSafety::Repeatable,
                                                               std::move(maker), std::move(on_choice_error), io);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    platform::log(LogLevel::trace, kRsaPssSignLogTarget, "Successfully received Rsa Pkcs sign init response from HSM.");
    auto size = codec::process_rsa_pkcs_sign_init_response(std::move(answered->response));
    if (!size) {
        auto error = provider::rsa_sign_error_from_sign_init_response(std::move(size.error()));
        co_await update_metrics(error, *answered->connection);
        co_return std::unexpected(std::move(error));
    }
    platform::log(LogLevel::trace, kRsaPssSignLogTarget, "Successfully processed Rsa Pkcs Pss sign init response from HSM.");
    co_return std::uint64_t{*size};
}

// ---------------------------------------------------------------- the sign request
RequestMaker<RsaPssSignError> make_rsa_pss_sign_request(std::uint64_t key_handle, StreamBytes data,
                                                        std::uint64_t output_length, std::uint64_t salt_length,
                                                        PssHash hash) {
    return [key_handle, data = std::move(data), output_length, salt_length,
            hash](std::shared_ptr<connection::HsmConnection> connection) {
        return rsa_pss_build_sign(std::move(connection), key_handle, data, output_length, salt_length, hash);
    };
}

asio::awaitable<std::expected<StreamBytes, RsaPssSignError>> rsa_pss_sign_request_body(
    const BreltonSessionInternal& session, const HsmKey& key, StreamBytes data, std::uint64_t output_length,
    std::uint64_t salt_length, PssHash hash, const DriverIo& io) {
    platform::log(LogLevel::trace, kRsaPssSignLogTarget, "Successfully retrieved HSM key");
    auto available = co_await update_key_availability(session, key);
    if (!available) {
        co_return std::unexpected(provider::rsa_pss_sign_error_from_get_hsm_connection_error(available.error()));
    }
    if (!available->enough) {
        co_return std::unexpected(core::to_operation_error<RsaPssSignError>(
            core::KeyUsageError::availability_check_failed(std::to_string(available->handle), kMinimumKeyAvailability)));
    }
    platform::log(LogLevel::trace, kRsaPssSignLogTarget, "HSM key handle is {}", available->handle);

    ChoiceErrorInto<RsaPssSignError> on_choice_error = [](GetHsmConnectionError error) {
        return provider::rsa_pss_sign_error_from_get_hsm_connection_error(error);
    };
    RequestTarget target = OneKey{key};
    RequestMaker<RsaPssSignError> maker =
        make_rsa_pss_sign_request(available->handle, std::move(data), output_length, salt_length, hash);
    auto answered = co_await run_session_request<RsaPssSignError>(session, std::move(target), RequestSafety::Repeatable,
                                                                  std::move(maker), std::move(on_choice_error), io);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    auto payload = codec::process_rsa_pkcs_response(std::move(answered->response));
    if (!payload) {
        auto error = provider::rsa_pss_sign_error_from_response_error(std::move(payload.error()));
        co_await update_metrics(error, *answered->connection);
        co_return std::unexpected(std::move(error));
    }
    platform::log(LogLevel::trace, kRsaPssSignLogTarget, "Successfully processed Rsa Pkcs Pss sign response from HSM.");
    co_return StreamBytes(payload->begin(), payload->end());
}

}  // namespace velmora::session
