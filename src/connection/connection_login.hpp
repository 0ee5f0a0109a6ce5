#pragma once
// The login of the provider's current user on one freshly connected HSM, which the
// pool's state updater runs before the connection becomes Ready: read the management
// session handle, encrypt the password for this connection, send the login command
// with the throttling retry, and map a refusal into a LoginError (counted against the
// connection where the refusal says the connection is at fault).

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
// locked; any other firmware error travels as InternalError.
[[nodiscard]] core::LoginError login_error_from_firmware_error(core::FirmwareError error, core::Role role);

// Logs `credentials` in on the connection's management session. `credentials` must
// outlive the call. Missing password or user name: IncorrectAuthenticationCredentials
// without sending anything; a connection that is not connected: Device(Disconnected).
[[nodiscard]] boost::asio::awaitable<std::expected<void, core::LoginError>> login_hsm_connection(
    HsmConnection& connection, const UserCredentials& credentials);

}  // namespace velmora::connection
