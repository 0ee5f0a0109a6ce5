#pragma once
// The login of the provider's user on one HSM connection, in two steps so that a
// cluster login can prepare every connection before any second-factor token exists:
// prepare (read the management session handle, encrypt the password for this
// connection), then login (send the login command with the throttling retry and map a
// refusal into a LoginError, counted against the connection where the refusal says the
// connection is at fault). The pool's state updater runs both at once before a fresh
// connection becomes Ready; a cluster login settles each failed connection with
// handle_login_failure_on_connection.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/user_commands.hpp"
#include "connection/hsm_connection.hpp"
#include "core/firmware_error.hpp"
#include "core/login_user_errors.hpp"
#include "marshaling/username.hpp"
#include "secret_alloc/secret_vec.hpp"

namespace velmora::connection {

inline constexpr std::string_view kAuthenticationLogTarget = "velmora_provider::ark1::session::authentication";
inline constexpr std::string_view kSessionUtilsLogTarget = "velmora_provider::ark1::session::utils";

// The login parameters of a user as every HSM receives them.
struct UserCredentials {
    codec::UserType user_type = codec::UserType::QX_CRYPTO_USER;
    std::optional<marshaling::FixedUsername> username;
    std::optional<secret_alloc::SecretVec> password;
};

// The role a refusal for an invalid user type names: CryptoUser (1), Admin (2, 3),
// Internal "2FA_CRYPTO_USER" (4), Internal "APPLIANCE_USER" (5), UnactivatedAdmin (6).
[[nodiscard]] core::Role role_of(codec::UserType user_type) noexcept;

// The LoginError of a refused login: already logged in, another user logged in, wrong
// credentials (login failure, invalid input), invalid user type (with `role`), user
// locked; a throttled answer, still throttled once the retries are spent, is
// Device(Throttled); any other firmware error travels as InternalError.
[[nodiscard]] core::LoginError login_error_from_firmware_error(core::FirmwareError error, core::Role role);

// Logs `credentials` in on the connection's management session (prepare, then login
// without a token). `credentials` must outlive the call. Missing password or user name:
// IncorrectAuthenticationCredentials without sending anything; a connection that is not
// connected: Device(Disconnected).
[[nodiscard]] boost::asio::awaitable<std::expected<void, core::LoginError>> login_hsm_connection(
    HsmConnection& connection, const UserCredentials& credentials);

// The second-factor block a login carries for one HSM.
using LoginToken = std::array<std::uint8_t, 256>;

// A connection's password, encrypted for its management session.
struct PreparedLogin {
    std::shared_ptr<HsmConnection> connection;
    std::uint32_t session_handle = 0;
    secret_alloc::SecretVec encrypted_password;
};
struct FailedLogin {
    std::shared_ptr<HsmConnection> connection;
    core::LoginError error;
};

// DEBUG "Logging into {} and session {}", then the password encrypted for the session.
// No session handle: the converted connection error; no password: ERROR line and
// IncorrectAuthenticationCredentials; a failed encryption: InternalError.
[[nodiscard]] boost::asio::awaitable<std::expected<PreparedLogin, FailedLogin>> prepare_login_on_connection(
    std::shared_ptr<HsmConnection> connection, const UserCredentials& credentials);

// Sends the login with the prepared password and, when given, the token; both are
// consumed. No user name: ERROR line and IncorrectAuthenticationCredentials, nothing
// sent. A refusal is mapped by login_error_from_firmware_error and counted in the
// connection's metrics when it counts against the connection.
[[nodiscard]] boost::asio::awaitable<std::expected<void, core::LoginError>> login_on_connection(
    HsmConnection& connection, secret_alloc::SecretVec encrypted_password, std::uint32_t session_handle,
    std::optional<LoginToken> token, const UserCredentials& credentials);

// Authentication: the user's own fault (not implemented, officer during a read-only
// session, wrong credentials, invalid role, locked, MFA); the connection is not
// retried. Other: the connection or the HSM is at fault and a reconnect may help.
enum class LoginFailureKind : std::uint8_t { Authentication, Other };
[[nodiscard]] LoginFailureKind login_failure_kind(const core::LoginError& error) noexcept;

// WARN "CC001: Login unsuccessful on connection: {} due to: {}", then an authentication
// failure marks the connection FailedAuthentication (a refused marking, e.g. from
// Ready, is logged at ERROR and leaves the state); any other failure cleans the
// connection up to Disconnected without a state updater, for the monitor to reconnect.
boost::asio::awaitable<void> handle_login_failure_on_connection(std::shared_ptr<HsmConnection> connection,
                                                                const core::LoginError& error);

}  // namespace velmora::connection
