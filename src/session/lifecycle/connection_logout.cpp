#include "session/lifecycle/connection_logout.hpp"

#include <utility>

#include "codec/user_commands.hpp"
#include "connection/connection_lifecycle.hpp"
#include "connection/connection_login.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/core/command_driver.hpp"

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
        platform::log(LogLevel::debug, kAuthenticationLogTarget, "Received {} from HSM during mTLS logout. Ignoring",
                      error.firmware_error()->debug());
        return LogoutOutcome::SessionAlreadyEnded;
    }
    return std::unexpected(core::to_operation_error<LogoutError>(std::move(error)));
}

LogoutError logout_error_from_firmware_error(core::FirmwareError error) {
    if (error.kind() == core::FirmwareErrorKind::UserNotLoggedIn) return LogoutError(LogoutKind::UserNotLoggedIn);
    if (error.kind() == core::FirmwareErrorKind::Throttled) return core::to_operation_error<LogoutError>(std::move(error));
    return core::internal_error<LogoutError>(core::InnerErrorBox(std::move(error)));
}

// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace connection_logout_detail {

// The logout on the connection's management session; an mTLS HSM that already ended the
// session settles the lost send as a success (settle_send_failure, below).
struct LogoutCommand {
    using Error = LogoutError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .log_target = kAuthenticationLogTarget,
        .received = "Processing logout response for HSM",
    };

    const connection::HsmConnection* connection = nullptr;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        platform::log(LogLevel::trace, kAuthenticationLogTarget, "Logging out from {} and session {}",
                      connection->hsm_info().debug(), session_handle);
        return codec::create_logout_request(session_handle);
    }
    [[nodiscard]] static std::expected<LogoutOutcome, core::FirmwareError> answer(marshaling::HsmResponse response) {
        auto accepted = codec::process_logout_response(std::move(response));
        if (!accepted) return std::unexpected(std::move(accepted.error()));
        return LogoutOutcome::LoggedOut;
    }
    static Error error(CommandFailure<codec::CreateLogoutRequestError, core::FirmwareError> failure) {
        return failure.read(
            [](codec::CreateLogoutRequestError error) -> Error {
                return core::internal_error<LogoutError>(std::move(error));
            },
            [](core::FirmwareError error) -> Error { return logout_error_from_firmware_error(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

std::expected<LogoutOutcome, LogoutError> settle_send_failure(core::HsmConnectionError error,
                                                              const connection::HsmConnection& connection) {
    const bool uses_mtls = connection.connection_settings().hsm_tls_client_cert_and_key.has_value();
    return settle_logout_send_failure(std::move(error), uses_mtls);
}

}  // namespace connection_logout_detail

asio::awaitable<std::expected<LogoutOutcome, LogoutError>> logout_on_connection(
    std::shared_ptr<connection::HsmConnection> connection) {
    co_return co_await run_command_on(*connection, connection_logout_detail::LogoutCommand{connection.get()},
                                      {.settle_send_failure = connection_logout_detail::settle_send_failure});
}

asio::awaitable<void> reconnect_for_logout(std::shared_ptr<connection::HsmConnection> connection) {
    platform::log(LogLevel::debug, kAuthenticationLogTarget, "Reconnecting for {} during logout",
                  connection->hsm_info().debug());
    co_await connection::cleanup_hsm_connection_state(*connection, {});
    (void)co_await connection::connect_hsm_connection(std::move(connection), {});
}

}  // namespace velmora::session
