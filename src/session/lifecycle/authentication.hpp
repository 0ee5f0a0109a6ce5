#pragma once
// Logging the provider's user into every HSM of the cluster at once, and out again. The
// login is judged for the cluster as a whole: it counts once one HSM accepted it, and
// the record it leaves behind is what reconnecting HSMs log in with. Login and logout
// hold the record's write lock across their HSM requests, so they run one at a time.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/credentials.hpp"
#include "connection/connection_login.hpp"
#include "core/login_user_errors.hpp"
#include "core/operation_error_blocks.hpp"
#include "marshaling/username.hpp"
#include "session/core/session_state.hpp"
#include "session/lifecycle/mfa_tokens.hpp"
#include "session/records/login_user_errors.hpp"

namespace velmora::session {

// What a login works with and leaves in the record: the HSM parameters, and the signer
// of a multi-factor login.
struct LoginCredentials {
    connection::UserCredentials credentials;
    std::shared_ptr<TokenSigner> signer;  // null: no second factor
};

// The source's answer as HSM parameters. Internal roles: InvalidRole; a name the HSM
// cannot take: IncorrectAuthenticationCredentials. Reading the source cannot fail, so a
// credential retrieval failure is never produced here.
[[nodiscard]] boost::asio::awaitable<std::expected<LoginCredentials, core::LoginError>> read_login_credentials(
    const common::CredentialSource& source, std::shared_ptr<TokenSigner> signer);

// The cluster login: prepare every connection, sign the tokens when there is a signer,
// log in on the prepared ones; the record is replaced once one HSM accepted. In the
// partial case each failed connection is handled by its kind (refused credentials mark
// it failed-authentication, anything else has it cleaned up for the monitor to
// reconnect); a login that failed everywhere marks nothing.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::ClusterLoginError>> session_login(
    const BreltonSessionInternal& session, LoginCredentials credentials);

// read_login_credentials, then session_login.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::ClusterLoginError>> login_detailed(
    const BreltonSessionInternal& session, const common::CredentialSource& source,
    std::shared_ptr<TokenSigner> signer = nullptr);

// The simple reading: a partial login is success, one that failed everywhere its first
// error.
[[nodiscard]] std::expected<void, core::LoginError> simple_login_result(
    std::expected<void, session::ClusterLoginError> detailed);

// What a logout that cleared the record does with the pool: Reconnect gives every member
// fresh sessions with nobody logged in; Closing leaves them, for a provider that is
// released right after (its connections go with it).
enum class AfterLogout : std::uint8_t { Reconnect, Closing };

// Deletes every open session's session keys, logs out on every connection, and once
// one HSM logged out clears the record (and reconnects every pool member, unless
// Closing). Nobody logged in: UserNotLoggedIn, nothing sent.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::LogoutError>> logout(
    const BreltonSessionInternal& session, AfterLogout after = AfterLogout::Reconnect);

// The record read under its read lock: nothing, or 0, when nobody is logged in or the
// provider is gone.
[[nodiscard]] boost::asio::awaitable<std::optional<marshaling::FixedUsername>> get_logged_in_user(
    const BreltonSessionInternal& session);
[[nodiscard]] boost::asio::awaitable<std::uint32_t> get_logged_in_user_type(const BreltonSessionInternal& session);
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> get_logged_in_username(
    const BreltonSessionInternal& session);
[[nodiscard]] boost::asio::awaitable<std::optional<core::UserRole>> get_logged_in_user_role(
    const BreltonSessionInternal& session);

}  // namespace velmora::session
