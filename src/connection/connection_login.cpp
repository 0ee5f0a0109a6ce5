#include "connection/connection_login.hpp"

#include "connection/password_encryption.hpp"
#include "connection/throttled_send.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"

namespace velmora::connection {

namespace {

using core::LoginError;
using platform::LogLevel;
using LoginKind = core::LoginErrorKind;

// Counts a refused login against the connection when the refusal says so.
boost::asio::awaitable<void> record_login_failure(const HsmConnection& connection, const LoginError& error) {
    platform::log(LogLevel::trace, kSessionUtilsLogTarget, "update metrics error: {}", error.debug());
    if (!error.should_track_error_metric()) co_return;
    auto metrics = co_await connection.get_connection_metrics();
    if (!metrics) {
        platform::log(LogLevel::warn, kSessionUtilsLogTarget, "UX000: Failed to retrieve metrics: {}",
                      metrics.error().display());
        co_return;
    }
    co_await (*metrics)->add_error_metric();
}

}  // namespace

core::Role role_of(codec::UserType user_type) noexcept {
    using codec::UserType;
    switch (user_type) {
        case UserType::QX_CRYPTO_USER: return core::UserRoleKind::CryptoUser;
        case UserType::QX_CRYPTO_OFFICER:
        case UserType::QX_CRYPTO_PCO: return core::UserRoleKind::Admin;
        case UserType::QX_2FA_CRYPTO_USER: return core::UserRole::internal("2FA_CRYPTO_USER");
        case UserType::QX_APPLIANCE_USER: return core::UserRole::internal("APPLIANCE_USER");
        case UserType::QX_CRYPTO_PRE_OFFICER: return core::UserRoleKind::UnactivatedAdmin;
    }
    return core::UserRole::internal(codec::name_of(user_type));
}

LoginError login_error_from_firmware_error(core::FirmwareError error, core::Role role) {
    using FwKind = core::FirmwareErrorKind;
    switch (error.kind()) {
        case FwKind::UserAlreadyLoggedIn: return LoginError(LoginKind::AlreadyLoggedIn);
        case FwKind::AnotherUserAlreadyLoggedIn: return LoginError(LoginKind::AnotherUserAlreadyLoggedIn);
        case FwKind::LoginFailure:
        case FwKind::InvalidInputData: return LoginError(LoginKind::IncorrectAuthenticationCredentials);
        case FwKind::InvalidUserType: return LoginError(LoginKind::InvalidRole, core::payload(role));
        case FwKind::UserLocked: return LoginError(LoginKind::UserLocked);
        default: return core::internal_error<LoginError>(core::InnerErrorBox(std::move(error)));
    }
}

boost::asio::awaitable<std::expected<void, LoginError>> login_hsm_connection(HsmConnection& connection,
                                                                             const UserCredentials& credentials) {
    auto handle = co_await connection.get_management_session_handle();
    if (!handle) co_return std::unexpected(core::to_operation_error<LoginError>(std::move(handle.error())));
    const std::uint32_t session = *handle;
    const std::string hsm = connection.hsm_info().debug();

    platform::log(LogLevel::debug, kAuthenticationLogTarget, "Logging into {} and session {}", hsm, session);
    if (!credentials.password) {
        platform::log(LogLevel::err, kAuthenticationLogTarget,
                      "Failed to login to {} for session {}, password missing from UserCredentials.", hsm, session);
        co_return std::unexpected(LoginError(LoginKind::IncorrectAuthenticationCredentials));
    }
    auto encrypted = co_await encrypt_user_password(connection, *credentials.password, session);
    if (!encrypted) co_return std::unexpected(core::internal_error<LoginError>(std::move(encrypted.error())));

    platform::log(LogLevel::debug, kAuthenticationLogTarget, "Using the user_type {}",
                  codec::name_of(credentials.user_type));
    if (!credentials.username) {
        platform::log(LogLevel::err, kAuthenticationLogTarget,
                      "Failed to login to {} for session {}, username missing from UserCredentials.", hsm, session);
        co_return std::unexpected(LoginError(LoginKind::IncorrectAuthenticationCredentials));
    }
    auto request = codec::create_login_request(session, credentials.user_type, *credentials.username,
                                               secret_alloc::SecretVec::from_vec(std::move(*encrypted)));
    if (!request) co_return std::unexpected(core::internal_error<LoginError>(std::move(request.error())));
    platform::log(LogLevel::trace, kAuthenticationLogTarget, "Created login request for the HSM.");

    auto response = co_await send_secret_with_throttling_retry(connection, std::move(*request));
    if (!response) co_return std::unexpected(core::to_operation_error<LoginError>(std::move(response.error())));
    platform::log(LogLevel::trace, kAuthenticationLogTarget, "Received login response from the HSM.");

    auto accepted = codec::process_login_response(std::move(*response));
    if (accepted) {
        platform::log(LogLevel::trace, kAuthenticationLogTarget, "Successfully logged in on the HSM.");
        co_return std::expected<void, LoginError>{};
    }
    LoginError error = login_error_from_firmware_error(std::move(accepted.error()), role_of(credentials.user_type));
    co_await record_login_failure(connection, error);
    co_return std::unexpected(std::move(error));
}

}  // namespace velmora::connection
