#include "session/mechanisms/sign/ecdsa_sign_request.hpp"

#include <memory>
#include <utility>

#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/core/metrics.hpp"
#include "session/mechanisms/sign/ecdsa_conversions.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using provider::EcdsaSignError;

namespace {

asio::awaitable<std::expected<marshaling::HsmRequest, EcdsaSignError>> signreq_build(
    std::shared_ptr<connection::HsmConnection> connection, std::uint64_t key_handle, StreamBytes data,
    std::uint16_t prime_length) {
    auto session_handle = co_await connection->get_session_handle();
    if (!session_handle) {
        co_return std::unexpected(core::to_operation_error<EcdsaSignError>(std::move(session_handle.error())));
    }
    auto request = codec::create_ecdsa_sign_request(*session_handle, key_handle, std::move(data), prime_length);
    if (!request) co_return std::unexpected(session::ecdsa_sign_error_from_request_error(std::move(request.error())));
    co_return std::move(*request);
}

}  // namespace

RequestMaker<EcdsaSignError> make_ecdsa_sign_request(std::uint64_t key_handle, StreamBytes data,
                                                     std::uint16_t prime_length) {
    // Every attempt builds from its own copy: the data outlives the attempts.
    return [key_handle, data = std::move(data), prime_length](std::shared_ptr<connection::HsmConnection> connection) {
        return signreq_build(std::move(connection), key_handle, data, prime_length);
    };
}

asio::awaitable<std::expected<codec::Ark1EcdsaSignature, EcdsaSignError>> ecdsa_sign_request_body(
    const BreltonSessionInternal& session, const HsmKey& key, std::uint64_t key_handle, StreamBytes data,
    std::uint16_t prime_length, const DriverIo& io) {
    ChoiceErrorInto<EcdsaSignError> on_choice_error = [](GetHsmConnectionError error) {
        return session::ecdsa_sign_error_from_get_connection_error(std::move(error));
    };
    // Named, not temporaries: GCC 12 destroys temporaries of a co_await's arguments twice.
    RequestTarget target = OneKey{key};
    RequestMaker<EcdsaSignError> maker = make_ecdsa_sign_request(key_handle, std::move(data), prime_length);
    auto answered = co_await run_session_request<EcdsaSignError>(session, std::move(target), RequestSafety::Repeatable,
                                                                 std::move(maker), std::move(on_choice_error), io);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    platform::log(LogLevel::trace, kEcdsaSignLogTarget, "Successfully received ECDSA Sign response from HSM");
    auto signature = codec::process_ecdsa_sign_response(std::move(answered->response), prime_length);
    if (!signature) {
        auto error = session::ecdsa_sign_error_from_response_error(std::move(signature.error()));
        co_await update_metrics(error, *answered->connection);
        co_return std::unexpected(std::move(error));
    }
    platform::log(LogLevel::trace, kEcdsaSignLogTarget, "Successfully processed ECDSA Sign response from HSM");
    co_return std::move(*signature);
}

}  // namespace velmora::session
