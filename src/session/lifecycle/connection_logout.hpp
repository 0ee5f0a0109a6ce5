#pragma once
// The logout of the provider's user on one HSM connection, and the reconnect that gives
// a connection fresh sessions with nobody logged in afterwards. A cluster logout runs
// the first on every logged-in connection and the second on every pool member.

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "connection/hsm_connection.hpp"
#include "core/device_errors.hpp"
#include "core/firmware_error.hpp"
#include "session/records/login_user_errors.hpp"

namespace velmora::session {

// SessionAlreadyEnded: an HSM reached over mutual TLS answered that the session is
// already gone, which ends the login as surely as the logout would.
enum class LogoutOutcome : std::uint8_t { LoggedOut, SessionAlreadyEnded };

// The code of the invalid-session answer that ends an mTLS logout.
inline constexpr std::uint32_t kMtlsLogoutInvalidSessionCode = 9;

// Whether a failed logout send is that answer: the HSM's InvalidSession with
// kMtlsLogoutInvalidSessionCode, on a connection that uses mTLS.
[[nodiscard]] bool is_mtls_logout_session_end(const core::HsmConnectionError& error, bool uses_mtls) noexcept;

// A failed logout send: the mTLS session end gives SessionAlreadyEnded after INFO
// "Received {} from HSM during mTLS logout. Ignoring"; anything else the converted
// connection error (logged at ERROR by the conversion).
[[nodiscard]] std::expected<LogoutOutcome, session::LogoutError> settle_logout_send_failure(
    core::HsmConnectionError error, bool uses_mtls);

// UserNotLoggedIn stays itself and a throttled answer is Device(Throttled); every other
// refusal travels as InternalError.
[[nodiscard]] session::LogoutError logout_error_from_firmware_error(core::FirmwareError error);

// TRACE "Logging out from {} and session {}", the logout command on the management
// session (with the throttling retry), TRACE "Processing logout response for HSM". No
// session handle: the converted connection error, nothing sent. A refusal is mapped by
// logout_error_from_firmware_error and counted when it counts against the connection.
[[nodiscard]] boost::asio::awaitable<std::expected<LogoutOutcome, session::LogoutError>> logout_on_connection(
    std::shared_ptr<connection::HsmConnection> connection);

// DEBUG "Reconnecting for {} during logout", a clean-up and one connect, both without a
// state updater: nobody is logged in again and no session keys are touched. The
// connect's outcome is its own to log; a failed one leaves the connection Disconnected
// for the monitor.
boost::asio::awaitable<void> reconnect_for_logout(std::shared_ptr<connection::HsmConnection> connection);

}  // namespace velmora::session
