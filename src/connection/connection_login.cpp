/*
 * Logs a user in on one HSM connection and decides what a failed login does to that connection.
 * Preparing reads the management session handle and encrypts the password for it; sending builds
 * the command from that result, passes it through the throttling retry and turns a refusal into a
 * LoginError. Both halves must be given the same connection and session handle, because the
 * password is encrypted for that pair. login_hsm_connection chains them, while the separate entry
 * points let a caller do other work in between.
 */
#include "connection/connection_login.hpp"

#include "connection/connection_lifecycle.hpp"
#include "connection/password_encryption.hpp"
#include "connection/request_loop.hpp"
#include "core/device_errors.hpp"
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
    // Errors that do not count stop here, after the trace line, which is written either way.
    if (!error.should_track_error_metric()) co_return;
    auto metrics = connection.get_connection_metrics();
    // Missing metrics cost the count but not the answer: login_on_connection still returns the
    // login error.
    if (!metrics) {
        platform::log(LogLevel::warn, kSessionUtilsLogTarget, "UX000: Failed to retrieve metrics: {}",
                      metrics.error().display());
        co_return;
    }
    (*metrics)->add_error_metric();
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
    // Reached by a value without a case above, for example a number cast to the enum; its codec
    // name becomes an internal role.
    return core::UserRole::internal(codec::name_of(user_type));
}

// The error is taken by value so that the throttled and default branches can move it whole into
// the result; the other branches use just its kind. For example, a QX_CRYPTO_PCO login refused
// with InvalidUserType becomes InvalidRole carrying Admin, the role that role_of gave the caller.
LoginError login_error_from_firmware_error(core::FirmwareError error, core::Role role) {
    using FwKind = core::FirmwareErrorKind;
    switch (error.kind()) {
        case FwKind::UserAlreadyLoggedIn: return LoginError(LoginKind::AlreadyLoggedIn);
        case FwKind::AnotherUserAlreadyLoggedIn: return LoginError(LoginKind::AnotherUserAlreadyLoggedIn);
        case FwKind::LoginFailure:
        case FwKind::InvalidInputData: return LoginError(LoginKind::IncorrectAuthenticationCredentials);
        case FwKind::InvalidUserType: return LoginError(LoginKind::InvalidRole, core::payload(role));
        case FwKind::UserLocked: return LoginError(LoginKind::UserLocked);
        case FwKind::Throttled: return core::to_operation_error<LoginError>(std::move(error));
        default: return core::internal_error<LoginError>(core::InnerErrorBox(std::move(error)));
    }
}

namespace {

// The prepared login without its connection share (the state updater holds only a reference).
boost::asio::awaitable<std::expected<PreparedLogin, LoginError>> prepare_login(HsmConnection& connection,
                                                                         const UserCredentials& credentials) {
    auto handle = connection.get_management_session_handle();
    if (!handle) co_return std::unexpected(core::to_operation_error<LoginError>(std::move(handle.error())));
    const std::uint32_t session = *handle;

    platform::log(LogLevel::debug, kAuthenticationLogTarget, "Logging into {} and session {}",
                  connection.hsm_info().debug(), session);
    // With both the password and the user name missing, login_hsm_connection stops here and the
    // user name is not looked at.
    if (!credentials.password) {
        platform::log(LogLevel::err, kAuthenticationLogTarget,
                      "Failed to login to {} for session {}, password missing from UserCredentials.",
                      connection.hsm_info().debug(), session);
        co_return std::unexpected(LoginError(LoginKind::IncorrectAuthenticationCredentials));
    }
    auto encrypted = co_await encrypt_user_password(connection, *credentials.password, session);
    if (!encrypted) co_return std::unexpected(core::internal_error<LoginError>(std::move(encrypted.error())));
    // The connection stays null here; prepare_login_on_connection fills it in, and
    // login_hsm_connection does not read it.
    co_return PreparedLogin{nullptr, session, std::move(*encrypted)};
}

}  // namespace

boost::asio::awaitable<std::expected<void, LoginError>> login_hsm_connection(HsmConnection& connection,
                                                                             const UserCredentials& credentials) {
    auto prepared = co_await prepare_login(connection, credentials);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    co_return co_await login_on_connection(connection, std::move(prepared->encrypted_password),
                                           prepared->session_handle, std::nullopt, credentials);
}

boost::asio::awaitable<std::expected<PreparedLogin, FailedLogin>> prepare_login_on_connection(
    std::shared_ptr<HsmConnection> connection, const UserCredentials& credentials) {
    auto prepared = co_await prepare_login(*connection, credentials);
    // prepare_login only borrowed the connection, so the share is still here to travel with the
    // error and tell a caller with several connections which one failed.
    if (!prepared) co_return std::unexpected(FailedLogin{std::move(connection), std::move(prepared.error())});
    prepared->connection = std::move(connection);
    co_return std::move(*prepared);
}

boost::asio::awaitable<std::expected<void, LoginError>> login_on_connection(
    HsmConnection& connection, secret_alloc::SecretVec encrypted_password, std::uint32_t session_handle,
    std::optional<LoginToken> token, const UserCredentials& credentials) {
    platform::log(LogLevel::debug, kAuthenticationLogTarget, "Using the user_type {}",
                  codec::name_of(credentials.user_type));
    if (!credentials.username) {
        platform::log(LogLevel::err, kAuthenticationLogTarget,
                      "Failed to login to {} for session {}, username missing from UserCredentials.",
                      connection.hsm_info().debug(), session_handle);
        co_return std::unexpected(LoginError(LoginKind::IncorrectAuthenticationCredentials));
    }
    // A view, not a copy: it points into token, which lives in this coroutine's frame as a
    // by-value parameter and so outlasts the building of the request. Without a token it stays
    // empty.
    std::optional<std::span<const std::uint8_t, 256>> extra_block;
    if (token) extra_block.emplace(*token);
    auto request = codec::create_login_request(session_handle, credentials.user_type, *credentials.username,
                                               std::move(encrypted_password), extra_block);
    if (!request) co_return std::unexpected(core::internal_error<LoginError>(std::move(request.error())));
    platform::log(LogLevel::trace, kAuthenticationLogTarget, "Created login request for the HSM.");

    auto response = co_await send_with_throttling_retry(connection, std::move(*request));
    // A request that could not be built or answered returns without reaching record_login_failure,
    // which is called for the firmware's refusals alone.
    if (!response) co_return std::unexpected(core::to_operation_error<LoginError>(std::move(response.error())));
    platform::log(LogLevel::trace, kAuthenticationLogTarget, "Received login response from the HSM.");

    auto accepted = codec::process_login_response(std::move(*response));
    if (accepted) {
        platform::log(LogLevel::trace, kAuthenticationLogTarget, "Successfully logged in on the HSM.");
        co_return std::expected<void, LoginError>{};
    }
    LoginError error = login_error_from_firmware_error(std::move(accepted.error()), role_of(credentials.user_type));
    // Has to come before the return below, which moves error away.
    co_await record_login_failure(connection, error);
    co_return std::unexpected(std::move(error));
}

LoginFailureKind login_failure_kind(const LoginError& error) noexcept {
    // There is no default label, so a compiler that checks enum switches can point out a kind
    // added later; a value without a case ends as Other.
    switch (error.kind()) {
        case LoginKind::NotImplemented:
        case LoginKind::CryptoOfficerLoginDuringReadOnlySession:
        case LoginKind::IncorrectAuthenticationCredentials:
        case LoginKind::InvalidRole:
        case LoginKind::UserLocked:
        case LoginKind::Mfa:
            return LoginFailureKind::Authentication;
        // An existing login falls on the connection's side, so handle_login_failure_on_connection
        // disconnects instead of marking.
        case LoginKind::AlreadyLoggedIn:
        case LoginKind::AnotherUserAlreadyLoggedIn:
        case LoginKind::AuthenticationCredentialRetrievalFailure:
        case LoginKind::Device:
        case LoginKind::Provider:
        case LoginKind::InternalError:
        case LoginKind::InvalidSession:
            break;
    }
    return LoginFailureKind::Other;
}

// For example, a login still throttled after its retries arrives as a Device error, is classed
// Other and disconnects the connection. UserLocked is classed Authentication and leads to the
// marking, which keeps the handles.
boost::asio::awaitable<void> handle_login_failure_on_connection(std::shared_ptr<HsmConnection> connection,
                                                                const LoginError& error) {
    platform::log(LogLevel::warn, kAuthenticationLogTarget, "CC001: Login unsuccessful on connection: {} due to: {}",
                  connection->hsm_info().debug(), error.display());
    if (login_failure_kind(error) == LoginFailureKind::Other) {
        // With an empty updater the clean-up amounts to the disconnect: run_cluster_cleanup
        // returns before it logs.
        co_await cleanup_hsm_connection_state(*connection, {});
        co_return;
    }
    auto marked = co_await mark_failed_authentication(*connection);
    if (!marked) {
        platform::log(LogLevel::err, kAuthenticationLogTarget, "Failed to mark connection as failed authentication {}",
                      marked.error().display());
    }
}

}  // namespace velmora::connection
