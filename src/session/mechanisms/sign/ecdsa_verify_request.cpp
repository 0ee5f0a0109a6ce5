#include "session/mechanisms/sign/ecdsa_verify_request.hpp"

#include <string>
#include <utility>

#include "codec/ecdsa_commands.hpp"
#include "codec/response_checks.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/metrics.hpp"
#include "session/mechanisms/sign/ecdsa_conversions.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using provider::EcdsaVerifyError;

namespace {

constexpr std::string_view kVerifyreqNotOnHsm = "Ecdsa verify on HSM.";

EcdsaVerifyError verifyreq_key_on_too_few_hsms(std::uint64_t handle) {
    return core::to_operation_error<EcdsaVerifyError>(
        core::KeyUsageError::availability_check_failed(std::to_string(handle), kMinimumKeyAvailability));
}

}  // namespace

RequestMaker<EcdsaVerifyError> make_ecdsa_verify_request(std::uint64_t key_handle, StreamBytes digest,
                                                         encoding::SignatureHalves signature,
                                                         std::uint16_t prime_length) {
    return [key_handle, digest = std::move(digest), signature = std::move(signature), prime_length](
               std::shared_ptr<connection::HsmConnection> connection)
               -> asio::awaitable<std::expected<marshaling::HsmRequest, EcdsaVerifyError>> {
        auto session_handle = co_await connection->get_session_handle();
        if (!session_handle) {
            co_return std::unexpected(core::to_operation_error<EcdsaVerifyError>(std::move(session_handle.error())));
        }
        auto built = codec::create_ecdsa_verify_request(*session_handle, key_handle, digest, signature.r, signature.s,
                                                        prime_length);
        if (!built) co_return std::unexpected(session::ecdsa_verify_error_from_request_error(std::move(built.error())));
        co_return std::move(*built);
    };
}

asio::awaitable<std::expected<void, EcdsaVerifyError>> ecdsa_verify_request_body(StreamBytes digest,
                                                                                 encoding::SignatureHalves signature,
                                                                                 const HsmKey& key,
                                                                                 std::shared_ptr<BreltonSession> s,
                                                                                 std::uint16_t prime_length,
                                                                                 const DriverIo& io) {
    // The key is typed: there is no other kind of key object to refuse here.
    platform::log(LogLevel::trace, kEcdsaVerifyCommonLogTarget, "Successfully retrieved HSM key");
    const BreltonSessionInternal& session = s->internal();
    auto availability = co_await update_key_availability(session, key);
    if (!availability) {
        co_return std::unexpected(session::ecdsa_verify_error_from_get_connection_error(std::move(availability.error())));
    }
    if (!availability->enough) co_return std::unexpected(verifyreq_key_on_too_few_hsms(availability->handle));
    const std::uint64_t handle = availability->handle;
    platform::log(LogLevel::trace, kEcdsaVerifyCommonLogTarget, "HSM key handle is {}", handle);

    auto maker = make_ecdsa_verify_request(handle, std::move(digest), std::move(signature), prime_length);
    ChoiceErrorInto<EcdsaVerifyError> on_choice_error = [](GetHsmConnectionError error) {
        return session::ecdsa_verify_error_from_get_connection_error(std::move(error));
    };
    // Named: a converted temporary handed to a coroutine is destroyed twice by GCC 12.
    RequestTarget target = OneKey{key};
    auto answered = co_await run_session_request<EcdsaVerifyError>(session, std::move(target), RequestSafety::Repeatable,
                                                                   std::move(maker), std::move(on_choice_error), io);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    auto status = codec::process_status_response(std::move(answered->response));
    if (status) {
        platform::log(LogLevel::trace, kEcdsaVerifyCommonLogTarget, "Successfully processed ECDSA Verify response from HSM");
        co_return std::expected<void, EcdsaVerifyError>{};
    }
    if (status.error().kind() == core::FirmwareErrorKind::Policy) {
        // Not the signature's fault and not the connection's: no error metric.
        platform::log(LogLevel::err, kEcdsaVerifyCommonLogTarget, "HSM does not support ECDSA verify. Inner code: {}",
                      status.error().code());
        co_return std::unexpected(core::to_operation_error<EcdsaVerifyError>(
            core::ProviderError::operation_not_implemented(std::string(kVerifyreqNotOnHsm))));
    }
    auto error = session::ecdsa_verify_error_from_firmware_error(std::move(status.error()));
    co_await update_metrics(error, *answered->connection);
    co_return std::unexpected(std::move(error));
}

}  // namespace velmora::session
