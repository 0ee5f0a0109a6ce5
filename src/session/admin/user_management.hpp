#pragma once
// Creating and deleting HSM users on every HSM of the cluster, each guarded by the quorum
// of the user management service: without an approval a quorum value of 2 or more
// refuses the change; with one, the approval is presented first and its tokens are
// deleted again when the change then fails.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/user_commands.hpp"
#include "connection/hsm_connection.hpp"
#include "core/firmware_error.hpp"
#include "core/operation_error_blocks.hpp"
#include "core/quorum_approval.hpp"
#include "marshaling/username.hpp"
#include "platform/log.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/core/session_state.hpp"
#include "session/records/login_user_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kUserManagementLogTarget = "velmora_provider::ark1::session::user_management";

// The line a user command's record logs when its HSM refuses it (then the refusal is
// counted against the connection).
struct UserCommandRefusal {
    template <class Op>
    static void refused(const connection::HsmConnection& connection, const Op& error) {
        platform::log(platform::LogLevel::err, kUserManagementLogTarget, "Received error on connection {}:{}",
                      connection.debug(), error.display());
    }
};

// Empty: InvalidPasswordLength; holding ':': InvalidPassword.
[[nodiscard]] std::expected<void, session::CredentialsError> validate_password(const secret_alloc::SecretVec& password);

// The HSM user type of a role: Admin 2, CryptoUser 1, UnactivatedAdmin 6; Internal:
// InvalidRole.
[[nodiscard]] std::expected<std::uint32_t, session::CredentialsError> users_type_of(const core::UserRole& role);

// The name as the HSM commands carry it: over 31 bytes InvalidUsernameLength, a zero byte
// NullInUsername.
[[nodiscard]] std::expected<marshaling::FixedUsername, session::CredentialsError> users_fixed_name(std::string_view name);

// After a user change that failed: the session forgets the approval it presented (if
// any) and its tokens are deleted from every HSM; a deletion that fails is logged at WARN.
[[nodiscard]] boost::asio::awaitable<void> delete_failed_change_approval(
    SessionState& session, std::optional<secret_alloc::SecretVec> token_data);

// The user must not be listed on this HSM yet (same type: DuplicateUser, another:
// RoleMismatch; nothing sent); the password is encrypted for this HSM.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::CreateUserError>> create_user_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, marshaling::FixedUsername username, std::uint32_t user_type,
    const secret_alloc::SecretVec& password);

// The user must be listed with the type asked for (absent: UserDoesNotExist; a type above
// 2: UserCannotBeDeleted; another: RoleMismatch; nothing sent).
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::DeleteUserError>> delete_user_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, marshaling::FixedUsername username, std::uint32_t user_type);

// Checks in order: name, role, someone logged in, password, read-only session, quorum.
// HSMs already holding the user are passed over; the first other failure is the result;
// none created: DuplicateUser. A success forgets the session's user management approval.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::CreateUserError>> create_user(
    SessionState& session, std::string username, secret_alloc::SecretVec password,
    core::UserRole role, std::optional<core::QuorumApproval> approval);

// As create_user, without the password; HSMs without the user are passed over and none
// deleting it is UserDoesNotExist.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::DeleteUserError>> delete_user(
    SessionState& session, std::string username, core::UserRole role,
    std::optional<core::QuorumApproval> approval);

// The HSM's refusals of user creation and deletion. A throttled answer is Device(Throttled);
// what creation has no reading for is logged ("Received unexpected FirmwareError {}") and
// boxed, what deletion has none for is boxed.
[[nodiscard]] CreateUserError create_user_answer_error(core::FirmwareError error);
[[nodiscard]] DeleteUserError delete_user_error_from(core::FirmwareError error, std::uint32_t user_type);

}  // namespace velmora::session
