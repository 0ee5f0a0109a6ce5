#pragma once
// Changing an HSM user's password on every HSM of the cluster. Each HSM checks the user
// as it lists it (name, type, second factor, quorum key) before its command is sent.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/user_commands.hpp"
#include "connection/hsm_connection.hpp"
#include "connection/password_encryption.hpp"
#include "core/firmware_error.hpp"
#include "core/quorum_approval.hpp"
#include "marshaling/secret_packet.hpp"
#include "marshaling/username.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/admin/user_management.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/records/login_user_errors.hpp"

namespace velmora::session {

// Which users a password change may touch: a second-factor change may touch every user;
// otherwise a user with a second factor is refused, and a user with a quorum key is
// refused unless the change was confirmed.
enum class PasswordChangeMode : std::uint8_t { MfaChange = 0, Unconfirmed = 1, Confirmed = 2 };

// The new password as encrypted for one HSM, with the management session handle it was
// encrypted under.
struct ConnectionPassword {
    connection::EncryptedPassword encrypted_password;
    std::shared_ptr<connection::HsmConnection> connection;
    std::uint32_t session_handle = 0;
};

// The HSM's refusal of a user change as the operation's error.
[[nodiscard]] session::ModifyUserError user_management_error_from_firmware_error(core::FirmwareError error);

// Not logged in: NotLoggedIn; the password checked again; the user management quorum
// (none when users change their own password without an approval); read-only session;
// then the password encrypted for every HSM before any change is sent, and the change on
// every HSM. The first failure in connection order is the result (the other HSMs keep
// their change); a success forgets the session's user management approval.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::ModifyUserError>> change_user_password(
    SessionState& session, secret_alloc::SecretVec new_password,
    std::optional<core::QuorumApproval> approval, std::uint32_t user_type, PasswordChangeMode mode,
    marshaling::FixedUsername username);

// The steps a password change and a token registration share: somebody logged in, the
// password, a read-write session, then the user management quorum (none for users
// changing their own password without an approval); the password encrypted for every
// HSM, in connection order, before anything changes; then `step` with those copies. The
// first failure is the result; a failure after the quorum step deletes the approval's
// tokens.
using PasswordChangeStep = std::function<boost::asio::awaitable<std::expected<void, session::ModifyUserError>>(
    const std::vector<ConnectionPassword>&)>;
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::ModifyUserError>> run_password_change(
    SessionState& session, const secret_alloc::SecretVec& new_password,
    std::optional<core::QuorumApproval> approval, const marshaling::FixedUsername& username, PasswordChangeStep step);

// The change-password command for the user, on the connection of `password` and under the
// session handle the password was encrypted under; with `key` it also registers the user's
// second-factor key. A password the command cannot carry: Credentials(InvalidPasswordLength);
// a key of another size: Mfa(TokenSign(..)). `generating` and `sending` are the caller's
// TRACE lines before the request is built and once it is. The HSM's refusal is logged
// ("Received error on connection {}:{}") and counted against the connection.
struct ChangePasswordCommand : UserCommandRefusal {
    using Error = session::ModifyUserError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .log_target = kUserManagementLogTarget,
        .received = "Processing modify user response",
        .refusal_line = true,
    };

    const ConnectionPassword* password = nullptr;
    std::uint32_t user_type = 0;
    const marshaling::FixedUsername* username = nullptr;
    const codec::SignedPublicKey* key = nullptr;
    std::string_view generating;
    std::string_view sending;

    [[nodiscard]] std::expected<marshaling::SecretHsmRequest, Error> request(std::uint32_t /*current handle*/) const;
    [[nodiscard]] static std::expected<void, core::FirmwareError> answer(marshaling::HsmResponse response) {
        return codec::process_change_password_response(std::move(response));
    }
    static Error error(CommandFailure<Error, core::FirmwareError> failure) {
        return failure.read(
            [](Error error) -> Error { return error; },
            [](core::FirmwareError error) -> Error { return user_management_error_from_firmware_error(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

// Sends that command on the connection of its password; DEBUG "Successfully modified user on
// connection {}" once the HSM took it.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::ModifyUserError>> send_change_password(
    ChangePasswordCommand command);

// A refusal of the second-factor signing as the operation's error.
[[nodiscard]] session::ModifyUserError mfa_token_sign_error(session::TokenSignError error);

// The user as this HSM lists it, when its name and type fit the change: absent:
// UserDoesNotExist; another type (an officer may be listed as PCO): RoleMismatch.
[[nodiscard]] boost::asio::awaitable<std::expected<codec::UserRecord, session::ModifyUserError>> listed_user_for_change(
    const ConnectionPassword& password, const marshaling::FixedUsername& username, std::uint32_t user_type);

}  // namespace velmora::session
