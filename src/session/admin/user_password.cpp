/*
 * Changes a user's password across the connected HSMs in two phases: the new password is first
 * encrypted for each connection, and change commands go out once that has succeeded everywhere.
 * change_user_password supplies the sending step, and run_password_change wraps it with the
 * checks, the encryption and the cleanup of a presented approval. A ConnectionPassword ties
 * ciphertext, connection and session handle together, and the command takes them from there. The
 * per-HSM work runs as joined coroutines that borrow references from their callers, so those
 * callers' frames must stay alive until the join returns.
 */
#include "session/admin/user_password.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "async/join.hpp"
#include "codec/user_commands.hpp"
#include "connection/password_encryption.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/admin/user_management.hpp"
#include "session/availability/user_listing.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/quorum/quorum_approve.hpp"
#include "session/quorum/quorum_cluster.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::FirmwareErrorKind;
using platform::LogLevel;

namespace {

// The quorum lookup before a change and the tracker entry dropped after a successful one both go
// by this number, so the two have to agree.
constexpr std::uint32_t kPasswordUserMgmtService = 3;

// The fallback for errors with no closer ModifyUserError: the original is boxed inside a
// ProviderError, so its detail stays with the result.
ModifyUserError password_internal(core::InnerErrorBox inner) {
    return core::to_operation_error<ModifyUserError>(core::ProviderError::internal(std::move(inner)));
}

// Callers see the outer kind Approval first and find the exact reason, such as Required or
// Inconsistent, in the payload.
ModifyUserError password_approval(session::ApproveTokenError error) {
    return ModifyUserError(ModifyUserErrorKind::Approval, core::payload(std::move(error)));
}

// The handle is fetched once and used twice: for the encryption and in the returned
// ConnectionPassword. Fetching it anew at sending time could pair the ciphertext with another
// session. `connection` is moved out last, after the encryption has finished with it; `password`
// is borrowed and must outlive the await.
asio::awaitable<std::expected<ConnectionPassword, ModifyUserError>> encrypt_password_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, const secret_alloc::SecretVec& password) {
    auto handle = connection->get_management_session_handle();
    if (!handle) co_return std::unexpected(core::to_operation_error<ModifyUserError>(std::move(handle.error())));
    auto encrypted = co_await connection::encrypt_user_password(*connection, password, *handle);
    if (!encrypted) {
        auto& e = encrypted.error();
        // Device and provider errors keep their own category and anything else becomes internal.
        // Both payloads are looked at before `e` is moved away.
        if (const auto* d = e.payload_as<core::DeviceError>()) co_return std::unexpected(core::to_operation_error<ModifyUserError>(*d));
        if (const auto* p = e.payload_as<core::ProviderError>()) {
            co_return std::unexpected(core::to_operation_error<ModifyUserError>(*p));
        }
        co_return std::unexpected(password_internal(std::move(e)));
    }
    co_return ConnectionPassword{std::move(*encrypted), std::move(connection), *handle};
}

// The command holds plain pointers to `password` and `username`, which stay valid because this
// coroutine awaits the send and is awaited in turn. The null key makes it a password change
// without a second-factor registration.
asio::awaitable<std::expected<void, ModifyUserError>> modify_user_on_connection(const ConnectionPassword& password,
                                                                                std::uint32_t user_type,
                                                                                const marshaling::FixedUsername& username) {
    platform::log(LogLevel::debug, kUserManagementLogTarget, "Modifying user on connection: {}", password.connection->debug());
    co_return co_await send_change_password(ChangePasswordCommand{{},
                                                                  &password,
                                                                  user_type,
                                                                  &username,
                                                                  nullptr,
                                                                  "Generating a modify user request packet to send over e2e",
                                                                  "Sending modify user request over e2e"});
}

asio::awaitable<std::expected<void, ModifyUserError>> change_password_on_connection(
    const ConnectionPassword& password, const marshaling::FixedUsername& username, std::uint32_t user_type,
    PasswordChangeMode mode) {
    auto found = co_await listed_user_for_change(password, username, user_type);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // With status_bit30 set, MfaChange passes and the other two modes get MfaEnabled; status_high
    // is then not looked at. With it clear, status_high stops Unconfirmed but lets Confirmed and
    // MfaChange through.
    if (found->status_bit30) {
        if (mode != PasswordChangeMode::MfaChange) co_return std::unexpected(ModifyUserError(ModifyUserErrorKind::MfaEnabled));
    } else if (found->status_high && mode == PasswordChangeMode::Unconfirmed) {
        co_return std::unexpected(ModifyUserError(ModifyUserErrorKind::QuorumChange));
    }
    co_return co_await modify_user_on_connection(password, user_type, username);
}

// Every HSM's change at once; the first failure in connection order is the result.
asio::awaitable<std::expected<void, ModifyUserError>> change_password_on_cluster(const std::vector<ConnectionPassword>& passwords,
                                                                                 const marshaling::FixedUsername& username,
                                                                                 std::uint32_t user_type,
                                                                                 PasswordChangeMode mode) {
    std::vector<asio::awaitable<std::expected<void, ModifyUserError>>> changes;
    changes.reserve(passwords.size());
    // Each coroutine keeps a reference to its element of `passwords` and to `username`, so neither
    // may move or be destroyed until join_all is done.
    for (const auto& p : passwords) changes.push_back(change_password_on_connection(p, username, user_type, mode));
    // The changes have finished by now, so returning at an error stops or undoes nothing: with
    // results ok, error A, error B the caller gets A. An empty list would count as success here;
    // encrypt_password_for_cluster refuses one earlier.
    for (auto& c : co_await async::join_all(std::move(changes))) {
        if (!c) co_return std::unexpected(std::move(c.error()));
    }
    co_return std::expected<void, ModifyUserError>{};
}

// Before anything changes; hands back the token data of an approval presented.
asio::awaitable<std::expected<std::optional<secret_alloc::SecretVec>, ModifyUserError>> guard_password_change(
    SessionState& session, const secret_alloc::SecretVec& new_password,
    std::optional<core::QuorumApproval> approval, const marshaling::FixedUsername& username) {
    // The name matters as well as its presence: the comparison further down decides whether the
    // quorum value has to be looked up.
    const auto logged_in = co_await get_logged_in_user(session.internal());
    if (!logged_in) co_return std::unexpected(ModifyUserError(ModifyUserErrorKind::NotLoggedIn));
    // This checks the plaintext, as the command built later carries the encrypted form. A password
    // refused here uses up no approval, because the approval is presented further down.
    if (auto valid = validate_password(new_password); !valid) {
        co_return std::unexpected(ModifyUserError(ModifyUserErrorKind::Credentials, core::payload(std::move(valid.error()))));
    }
    // The local check comes before an approval reaches the HSMs.
    if (!session.is_read_write()) {
        co_return std::unexpected(
            core::to_operation_error<ModifyUserError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }
    if (approval) {
        // Cloned before the approval is moved away; without the copy run_password_change would
        // have no token data for its cleanup when a later step fails.
        auto token_data = approval->token_data.clone();
        if (auto approved = co_await approve_quorum_token_for_operation(session, std::move(*approval)); !approved) {
            co_return std::unexpected(password_approval(std::move(approved.error())));
        }
        // A presented approval ends the guard here, so the quorum value is not looked up, even
        // when the new password is for the logged-in user.
        co_return std::optional<secret_alloc::SecretVec>(std::move(token_data));
    }
    // Users changing their own password skip the quorum lookup. The empty optional means that the
    // guard passed with no approval to clean up.
    if (*logged_in == username) co_return std::optional<secret_alloc::SecretVec>{};
    auto value = co_await list_quorum_values(session, kPasswordUserMgmtService);
    if (!value) {
        using LK = session::ListQuorumValuesErrorKind;
        auto& e = value.error();
        // Kinds that concern the quorum itself become approval errors first. Other lookup failures
        // keep their device, session or provider category, and what is left becomes internal.
        if (e.kind() == LK::Inconsistent) {
            co_return std::unexpected(
                password_approval(session::ApproveTokenError(session::ApproveTokenErrorKind::Inconsistent)));
        }
        if (e.kind() == LK::NotImplemented || e.kind() == LK::KeyQuorumNotSuported) {
            co_return std::unexpected(
                password_approval(session::ApproveTokenError(session::ApproveTokenErrorKind::NotImplemented)));
        }
        if (const auto* d = e.payload_as<core::DeviceError>()) co_return std::unexpected(core::to_operation_error<ModifyUserError>(*d));
        if (const auto* s = e.payload_as<core::SessionError>()) co_return std::unexpected(core::to_operation_error<ModifyUserError>(*s));
        if (const auto* p = e.payload_as<core::ProviderError>()) co_return std::unexpected(core::to_operation_error<ModifyUserError>(*p));
        co_return std::unexpected(password_internal(std::move(e)));
    }
    // No approval is at hand on this path, so a value of 0 or 1 lets the change go on, while 2 or
    // more ends it with Required before anything is encrypted.
    if (*value >= 2) {
        co_return std::unexpected(password_approval(session::ApproveTokenError(session::ApproveTokenErrorKind::Required)));
    }
    co_return std::optional<secret_alloc::SecretVec>{};
}

// In connection order; nothing is sent to change anything.
asio::awaitable<std::expected<std::vector<ConnectionPassword>, ModifyUserError>> encrypt_password_for_cluster(
    SessionState& session, const secret_alloc::SecretVec& new_password) {
    auto connections = co_await fetch_hsm_connections(session.internal());
    if (!connections) {
        // This kind keeps its detail inside an internal error; other reasons for having no
        // connections are reduced to Disconnected.
        if (connections.error().kind() == provider::GetHsmConnectionErrorKind::NoMatchingHsmFound) {
            co_return std::unexpected(password_internal(std::move(connections.error())));
        }
        co_return std::unexpected(
            core::to_operation_error<ModifyUserError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    // No HSM to change the password on is no change.
    if (connections->empty()) {
        co_return std::unexpected(
            core::to_operation_error<ModifyUserError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    std::vector<asio::awaitable<std::expected<ConnectionPassword, ModifyUserError>>> encryptions;
    encryptions.reserve(connections->size());
    // Each pointer is moved into its coroutine and comes back inside a ConnectionPassword, so the
    // elements of `connections` must not be used after this loop.
    for (auto& c : *connections) encryptions.push_back(encrypt_password_on_connection(std::move(c), new_password));
    auto encrypted = co_await async::join_all(std::move(encryptions));
    std::vector<ConnectionPassword> passwords;
    passwords.reserve(encrypted.size());
    // One failed encryption discards the ciphertexts of the other HSMs too, and the caller then
    // sends no change command at all.
    for (auto& e : encrypted) {
        if (!e) co_return std::unexpected(std::move(e.error()));
        passwords.push_back(std::move(*e));
    }
    co_return passwords;
}

}  // namespace

// Chooses by kind and, for BadArguments and LoginFailure, by numeric code as well. A case that
// returns skips the log line; a case that breaks goes on to the shared tail below the switch.
ModifyUserError user_management_error_from_firmware_error(core::FirmwareError error) {
    switch (error.kind()) {
        case FirmwareErrorKind::OfficerNotLoggedIn:
        case FirmwareErrorKind::UserNotLoggedIn: return ModifyUserError(ModifyUserErrorKind::AdminNotLoggedIn);
        case FirmwareErrorKind::FunctionFailed:
            return core::to_operation_error<ModifyUserError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case FirmwareErrorKind::DeviceFailure:
            return core::to_operation_error<ModifyUserError>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case FirmwareErrorKind::BadArguments:
            // Code 200 means UserLoggedIn and 255 an invalid password length. Another code under
            // BadArguments becomes internal without being logged here.
            if (error.code() == 200) return ModifyUserError(ModifyUserErrorKind::UserLoggedIn);
            if (error.code() == 255) {
                return ModifyUserError(
                    ModifyUserErrorKind::Credentials,
                    core::payload(session::CredentialsError(session::UserCheckErrorKind::InvalidPasswordLength)));
            }
            return password_internal(std::move(error));
        case FirmwareErrorKind::InvalidInputData:
            return ModifyUserError(ModifyUserErrorKind::Credentials,
                                   core::payload(session::CredentialsError(
                                       session::UserCheckErrorKind::ProviderSpecific,
                                       core::payload("Either Username, Password, Public Key, or Signature was invalid"))));
        case FirmwareErrorKind::LoginFailure:
            // Code 163 gives Credentials and 206 gives UserDoesNotExist. A LoginFailure with, say,
            // code 7 leaves the switch and is logged as unexpected.
            if (error.code() == 163) {
                return ModifyUserError(ModifyUserErrorKind::Credentials,
                                       core::payload(session::CredentialsError(
                                           session::UserCheckErrorKind::ProviderSpecific,
                                           core::payload("Either Username, Password, Public Key, or Signature was invalid"))));
            }
            if (error.code() == 206) return ModifyUserError(ModifyUserErrorKind::UserDoesNotExist);
            break;
        default: break;
    }
    // Throttled gets here through `default`. It keeps its own category and must be picked out
    // before the log line that calls an error unexpected.
    if (error.kind() == FirmwareErrorKind::Throttled) return core::to_operation_error<ModifyUserError>(std::move(error));
    platform::log(LogLevel::err, kUserManagementLogTarget, "Received unexpected FirmwareError {}", error.display());
    return password_internal(std::move(error));
}

asio::awaitable<std::expected<codec::UserRecord, ModifyUserError>> listed_user_for_change(
    const ConnectionPassword& password, const marshaling::FixedUsername& username, std::uint32_t user_type) {
    auto users = co_await list_users_on_connection(*password.connection, password.session_handle);
    if (!users) co_return std::unexpected(operation_error_from_list_error<ModifyUserError>(users.error()));
    const auto found = std::find_if(users->begin(), users->end(),
                                    [&](const codec::UserRecord& u) { return u.username == username; });
    if (found == users->end()) co_return std::unexpected(ModifyUserError(ModifyUserErrorKind::UserDoesNotExist));
    const auto listed = static_cast<std::uint32_t>(found->user_type);
    // The exception works one way: asking for type 2 accepts a user listed as 3, but asking for 3
    // with 2 listed is a RoleMismatch. Other types must match exactly.
    if (listed != user_type && !(user_type == 2 && listed == 3)) {
        co_return std::unexpected(ModifyUserError(ModifyUserErrorKind::RoleMismatch));
    }
    // Copied out, because `users` ends with this coroutine.
    co_return *found;
}

asio::awaitable<std::expected<void, ModifyUserError>> run_password_change(SessionState& session,
                                                                          const secret_alloc::SecretVec& new_password,
                                                                          std::optional<core::QuorumApproval> approval,
                                                                          const marshaling::FixedUsername& username,
                                                                          PasswordChangeStep step) {
    // The approval is consumed here. A guard error returns directly and skips the cleanup at the
    // end.
    auto guard = co_await guard_password_change(session, new_password, std::move(approval), username);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    std::expected<void, ModifyUserError> outcome;
    auto passwords = co_await encrypt_password_for_cluster(session, new_password);
    if (!passwords) {
        outcome = std::unexpected(std::move(passwords.error()));
    } else {
        // `passwords` stays in this frame until the step has been awaited, so the step may hold
        // references into it.
        outcome = co_await step(*passwords);
    }
    // Encryption and step failures are both gathered in `outcome` so that they share this cleanup;
    // an early return would skip it. `*guard` is an empty optional when no approval was presented.
    if (!outcome) co_await delete_failed_change_approval(session, std::move(*guard));
    co_return outcome;
}

// The handle passed in is ignored: the ciphertext was made under password->session_handle, so the
// request carries that one even if the connection has since moved to another.
std::expected<marshaling::SecretHsmRequest, ModifyUserError> ChangePasswordCommand::request(std::uint32_t) const {
    platform::log(LogLevel::trace, kUserManagementLogTarget, "{}", generating);
    auto type = codec::user_type_from(user_type);
    if (!type) return std::unexpected(password_internal(std::move(type.error())));
    // The encrypted password is copied because the command has const access to it through its
    // pointer, which leaves the ConnectionPassword intact.
    auto request = codec::create_change_password_request(password->session_handle, *type, *username,
                                                         secret_alloc::SecretVec::copy_of(password->encrypted_password.as_slice()), key);
    if (request) {
        platform::log(LogLevel::trace, kUserManagementLogTarget, "{}", sending);
        return std::move(*request);
    }
    using RK = codec::ChangePasswordRequestErrorKind;
    using session::TokenSignError;
    using session::TokenSignErrorKind;
    switch (request.error().kind()) {
        case RK::InvalidPasswordLength:
            return std::unexpected(
                ModifyUserError(ModifyUserErrorKind::Credentials,
                                core::payload(session::CredentialsError(session::UserCheckErrorKind::InvalidPasswordLength))));
        case RK::InvalidModulusLength:
            // Without a key there are no sizes to report and nothing to dereference, so the error
            // falls through to internal. With one, the payload gives the actual size followed by
            // the codec's size.
            if (key == nullptr) break;
            return std::unexpected(mfa_token_sign_error(TokenSignError(
                TokenSignErrorKind::InvalidPublicKeyModulusLength, core::payload(key->key.modulus.size(), codec::kModulusSize))));
        case RK::InvalidExponentLength:
            if (key == nullptr) break;
            return std::unexpected(mfa_token_sign_error(
                TokenSignError(TokenSignErrorKind::InvalidPublicKeyExponentLength,
                               core::payload(key->key.exponent.size(), codec::kMaxExponentSize))));
        default: break;
    }
    return std::unexpected(password_internal(std::move(request.error())));
}

asio::awaitable<std::expected<void, ModifyUserError>> send_change_password(ChangePasswordCommand command) {
    // This refers into the caller's ConnectionPassword, not into `command`, so it can still be
    // used for the log line after the command has been moved away.
    const auto& connection = command.password->connection;
    if (auto changed = co_await run_command_on(*connection, std::move(command)); !changed) {
        co_return std::unexpected(std::move(changed.error()));
    }
    platform::log(LogLevel::debug, kUserManagementLogTarget, "Successfully modified user on connection {}",
                  connection->debug());
    co_return std::expected<void, ModifyUserError>{};
}

// Builds two layers: the signing error becomes the payload of an MfaError of kind TokenSign, which
// becomes the payload of a ModifyUserError of kind Mfa.
ModifyUserError mfa_token_sign_error(session::TokenSignError error) {
    return ModifyUserError(ModifyUserErrorKind::Mfa,
                           core::payload(session::MfaError(session::MfaErrorKind::TokenSign, core::payload(std::move(error)))));
}

asio::awaitable<std::expected<void, ModifyUserError>> change_user_password(SessionState& session,
                                                                           secret_alloc::SecretVec new_password,
                                                                           std::optional<core::QuorumApproval> approval,
                                                                           std::uint32_t user_type, PasswordChangeMode mode,
                                                                           marshaling::FixedUsername username) {
    // The lambda is not a coroutine itself; it returns the awaitable of one that holds references
    // to this frame's parameters. They outlive it because run_password_change is awaited below.
    const PasswordChangeStep change_everywhere = [&](const std::vector<ConnectionPassword>& passwords) {
        return change_password_on_cluster(passwords, username, user_type, mode);
    };
    auto outcome = co_await run_password_change(session, new_password, std::move(approval), username, change_everywhere);
    // Happens on success alone. After a failure this function leaves the tracker entry as it is.
    if (outcome) session.internal().approved_quorum_token_tracker.remove(kPasswordUserMgmtService);
    co_return outcome;
}

}  // namespace velmora::session
