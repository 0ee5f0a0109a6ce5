#include "session/lifecycle/connection_logout.hpp"

#include <utility>

#include "codec/user_commands.hpp"
#include "connection/connection_lifecycle.hpp"
#include "connection/connection_login.hpp"
#include "connection/throttled_send.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/core/metrics.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using connection::kAuthenticationLogTarget;
using platform::LogLevel;
using LogoutKind = session::LogoutErrorKind;

bool is_mtls_logout_session_end(const core::HsmConnectionError& error, bool uses_mtls) noexcept {
    if (!uses_mtls || error.kind() != core::HsmConnectionErrorKind::ServerResponseError) return false;
    const core::FirmwareError* firmware = error.firmware_error();
    return firmware != nullptr && firmware->kind() == core::FirmwareErrorKind::InvalidSession &&
           firmware->code() == kMtlsLogoutInvalidSessionCode;
}

std::expected<LogoutOutcome, LogoutError> settle_logout_send_failure(core::HsmConnectionError error,
                                                                      bool uses_mtls) {
    if (is_mtls_logout_session_end(error, uses_mtls)) {
        platform::log(LogLevel::info, kAuthenticationLogTarget, "Received {} from HSM during mTLS logout. Ignoring",
                      error.firmware_error()->debug());
        return LogoutOutcome::SessionAlreadyEnded;
    }
    return std::unexpected(core::to_operation_error<LogoutError>(std::move(error)));
}

LogoutError logout_error_from_firmware_error(core::FirmwareError error) {
    if (error.kind() == core::FirmwareErrorKind::UserNotLoggedIn) return LogoutError(LogoutKind::UserNotLoggedIn);
    return core::internal_error<LogoutError>(core::InnerErrorBox(std::move(error)));
}

asio::awaitable<std::expected<LogoutOutcome, LogoutError>> logout_on_connection(
    std::shared_ptr<connection::HsmConnection> connection) {
    auto handle = co_await connection->get_management_session_handle();
    if (!handle) co_return std::unexpected(core::to_operation_error<LogoutError>(std::move(handle.error())));
    const std::uint32_t session = *handle;
    platform::log(LogLevel::trace, kAuthenticationLogTarget, "Logging out from {} and session {}",
                  connection->hsm_info().debug(), session);

    auto request = codec::create_logout_request(session);
    if (!request) co_return std::unexpected(core::internal_error<LogoutError>(std::move(request.error())));
    auto response = co_await connection::send_with_throttling_retry(*connection, std::move(*request));
    if (!response) {
        const bool uses_mtls = connection->connection_settings().hsm_tls_client_cert_and_key.has_value();
        co_return settle_logout_send_failure(std::move(response.error()), uses_mtls);
    }

    platform::log(LogLevel::trace, kAuthenticationLogTarget, "Processing logout response for HSM");
    auto accepted = codec::process_logout_response(std::move(*response));
    if (accepted) co_return LogoutOutcome::LoggedOut;
    LogoutError error = logout_error_from_firmware_error(std::move(accepted.error()));
    co_await update_metrics(error, *connection);
    co_return std::unexpected(std::move(error));
}

asio::awaitable<void> reconnect_for_logout(std::shared_ptr<connection::HsmConnection> connection) {
    platform::log(LogLevel::debug, kAuthenticationLogTarget, "Reconnecting for {} during logout",
                  connection->hsm_info().debug());
    co_await connection::cleanup_hsm_connection_state(*connection, {});
    (void)co_await connection::connect_hsm_connection(std::move(connection), {});
}

}  // namespace velmora::session
