#pragma once
// Bringing a new cluster into service: its one administrator "admin" starts unactivated
// with the HSMs' initial password; activation logs in as that user and gives it the
// caller's password. The initial password is a provider setting kept in the credential
// store beside the login credentials, never in the configuration or the program.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "secret_alloc/secret_vec.hpp"
#include "session/core/session_state.hpp"
#include "session/records/login_user_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kActivateClusterLogTarget =
    "velmora_provider::ark1::session::user_management::activate_cluster";

// The stored credential holding the initial administrator password: the administrator's
// name on its first line, the password on its second, like every stored credential.
inline constexpr std::string_view kInitialAdminPasswordTarget = "velmora_initial_admin";

// That credential's password; nothing when the credential or its password line is absent
// or unusable.
[[nodiscard]] std::optional<secret_alloc::SecretVec> read_initial_admin_password();

// Without the initial password configured: Credentials, before anything is asked of the
// HSMs. An "admin" that no HSM lists as unactivated: AlreadyActivated, the session's
// login untouched. Otherwise the session logs out, logs in as the unactivated "admin",
// changes its password on every HSM and logs out again; a login that failed on any HSM
// (all or some) is logged out too and its error returned. After an activation the
// caller logs in again with the new password.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::ActivateClusterError>> activate_cluster(
    SessionState& session, secret_alloc::SecretVec new_password);

}  // namespace velmora::session
