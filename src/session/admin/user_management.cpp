/*
 * Creates and deletes HSM users across the session's connections and turns each failure into the
 * operation's own error type. A change first passes local checks on name, role and login, then
 * users_guard, which settles whether quorum approval is needed or valid. One coroutine per
 * connection lists the users there, compares, and runs a command record through the driver;
 * users_merge folds the answers into one result. users_settle must run after a passed guard,
 * because it clears the approval state for success and failure alike. The return code constants
 * feed the two translators that read an HSM's refusal.
 */
#include "session/admin/user_management.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "async/join.hpp"
#include "connection/password_encryption.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/availability/user_listing.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/quorum/quorum_approve.hpp"
#include "session/quorum/quorum_cluster.hpp"
#include "session/quorum/quorum_consumption.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/quorum/quorum_token_requests.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::FirmwareErrorKind;
using platform::LogLevel;

namespace {

// Used both to read the quorum value in users_guard and as the tracker key in users_settle, so
// both must keep using the same number.
constexpr std::uint32_t kUserMgmtService = 3;
// These codes refine an error kind rather than replace it: the translators switch on the kind
// first and then compare the code, since one kind such as BadArguments covers several causes.
constexpr std::uint32_t kRetDuplicateUser = 166;
constexpr std::uint32_t kRetBadPasswordLength = 255;
constexpr std::uint32_t kRetInvalidPasswordInput = 129;
constexpr std::uint32_t kRetPcoDeletionDenied = 199;
constexpr std::uint32_t kRetLoggedInUserChangeDenied = 200;
constexpr std::uint32_t kRetUserDoesNotExist = 206;

template <class Op>
Op users_credentials(CredentialsError error) {
    return Op(Op::Kind::Credentials, core::payload(std::move(error)));
}

template <class Op>
Op users_internal(core::InnerErrorBox inner) {
    return core::to_operation_error<Op>(core::ProviderError::internal(std::move(inner)));
}

// The first listed entry of that name with a type.
const codec::UserRecord* users_find(const std::vector<codec::UserRecord>& users, const marshaling::FixedUsername& name) {
    // An entry of type 0 is skipped even if its name matches. The returned pointer refers into the
    // given vector, so it is valid only while that vector lives unchanged; null means not found.
    const auto found = std::find_if(users.begin(), users.end(), [&](const codec::UserRecord& u) {
        return u.username == name && static_cast<std::uint32_t>(u.user_type) != 0;
    });
    return found == users.end() ? nullptr : &*found;
}

}  // namespace

// Cases that recognise a code return at once; a break leads to the shared tail. BadArguments with
// 166 gives DuplicateUser and with 255 an invalid password length, while BadArguments with another
// code is logged and becomes an internal error.
CreateUserError create_user_answer_error(core::FirmwareError error) {
    switch (error.kind()) {
        case FirmwareErrorKind::OfficerNotLoggedIn:
        case FirmwareErrorKind::UserNotLoggedIn: return CreateUserError(CreateUserErrorKind::AdminNotLoggedIn);
        case FirmwareErrorKind::FunctionFailed:
            return core::to_operation_error<CreateUserError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case FirmwareErrorKind::DeviceFailure:
            return core::to_operation_error<CreateUserError>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case FirmwareErrorKind::BadArguments:
            if (error.code() == kRetDuplicateUser) return CreateUserError(CreateUserErrorKind::DuplicateUser);
            if (error.code() == kRetBadPasswordLength) {
                return users_credentials<CreateUserError>(CredentialsError(UserCheckErrorKind::InvalidPasswordLength));
            }
            break;
        case FirmwareErrorKind::InvalidInputData:
            if (error.code() == kRetInvalidPasswordInput) {
                return users_credentials<CreateUserError>(CredentialsError(UserCheckErrorKind::InvalidPasswordLength));
            }
            break;
        default: break;
    }
    // Throttled keeps its own meaning for the caller and skips the log line for unexpected errors,
    // so this test must stay above it.
    if (error.kind() == FirmwareErrorKind::Throttled) return core::to_operation_error<CreateUserError>(std::move(error));
    platform::log(LogLevel::err, kUserManagementLogTarget, "Received unexpected FirmwareError {}", error.display());
    return users_internal<CreateUserError>(std::move(error));
}

// user_type is the type the HSM listed for the user, not a role from the caller. Code 199 is read
// as mapped keys only for type 1; for type 2 it breaks out to the general conversion at the end.
DeleteUserError delete_user_error_from(core::FirmwareError error, std::uint32_t user_type) {
    switch (error.kind()) {
        case FirmwareErrorKind::OfficerNotLoggedIn:
        case FirmwareErrorKind::UserNotLoggedIn: return DeleteUserError(DeleteUserErrorKind::AdminNotLoggedIn);
        case FirmwareErrorKind::FunctionFailed:
            return core::to_operation_error<DeleteUserError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case FirmwareErrorKind::DeviceFailure:
            return core::to_operation_error<DeleteUserError>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case FirmwareErrorKind::BadArguments:
            if (error.code() == kRetPcoDeletionDenied && user_type == 1) {
                return DeleteUserError(DeleteUserErrorKind::UserHasMappedKeys);
            }
            if (error.code() == kRetLoggedInUserChangeDenied) return DeleteUserError(DeleteUserErrorKind::UserLoggedIn);
            break;
        case FirmwareErrorKind::LoginFailure:
            // This answer from the HSM itself matters when the user vanished between the listing
            // and the command; users_merge then passes it over like a name missing from the
            // listing.
            if (error.code() == kRetUserDoesNotExist) return DeleteUserError(DeleteUserErrorKind::UserDoesNotExist);
            break;
        default: break;
    }
    return core::to_operation_error<DeleteUserError>(std::move(error));
}

// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace user_management_detail {

// The password was encrypted under the connection's management session handle of that
// moment; the command carries that handle with it.
struct CreateUserCommand : UserCommandRefusal {
    using Error = CreateUserError;
    // NotRepeatable because sending a creation again is not harmless: if the first one took
    // effect, the second meets the user it made and reads as a duplicate.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .log_target = kUserManagementLogTarget,
        .sending = "Sending create user request over e2e",
        .received = "Processing create user response",
        .refusal_line = true,
    };

    std::uint32_t encrypted_under = 0;
    // Username and password are borrowed from the frame of create_user_on_connection, which stays
    // suspended while the driver runs the command. Both must be set, since request dereferences
    // them unchecked.
    const marshaling::FixedUsername* username = nullptr;
    std::uint32_t user_type = 0;
    const connection::EncryptedPassword* password = nullptr;

    // The driver's handle is left unused: the request must name the handle the password was
    // encrypted under, or the two would not belong together. This returns Error itself, so builder
    // failures are already translated here.
    [[nodiscard]] std::expected<marshaling::SecretHsmRequest, Error> request(std::uint32_t /*current handle*/) const {
        platform::log(LogLevel::trace, kUserManagementLogTarget, "Generating a create user request packet to send over e2e");
        auto type = codec::user_type_from(user_type);
        if (!type) return std::unexpected(users_internal<CreateUserError>(std::move(type.error())));
        // The command only points to the encrypted password, so the request is given a secret copy
        // of its own.
        auto request = codec::create_create_user_request(encrypted_under, *type, *username,
                                                         secret_alloc::SecretVec::copy_of(password->as_slice()));
        if (request) return std::move(*request);
        // A bad username keeps the codec's text under ProviderSpecific, a bad password length has
        // its own kind, and other builder errors become internal.
        switch (request.error().kind()) {
            case codec::CreateUserRequestErrorKind::InvalidPasswordLength:
                return std::unexpected(
                    users_credentials<CreateUserError>(CredentialsError(UserCheckErrorKind::InvalidPasswordLength)));
            case codec::CreateUserRequestErrorKind::InvalidUsername:
                return std::unexpected(users_credentials<CreateUserError>(
                    CredentialsError(UserCheckErrorKind::ProviderSpecific, core::payload(request.error().display()))));
            default: return std::unexpected(users_internal<CreateUserError>(std::move(request.error())));
        }
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_create_user_response(std::move(response));
    }
    // The first handler passes its argument through because request has already produced a
    // CreateUserError; the HSM's refusal still needs translating and goes through
    // create_user_answer_error.
    static Error error(CommandFailure<Error, core::FirmwareError> failure) {
        return failure.read(
            [](Error error) -> Error { return error; },
            [](core::FirmwareError error) -> Error { return create_user_answer_error(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

// How the HSM's refusal reads depends on the type the user was listed with.
struct DeleteUserRefusal {
    core::FirmwareError error;
    std::uint32_t listed_type = 0;
};

struct DeleteUserCommand : UserCommandRefusal {
    using Error = DeleteUserError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .log_target = kUserManagementLogTarget,
        .sending = "Sending delete user request over e2e",
        .received = "Processing delete user response",
        .refusal_line = true,
    };

    codec::UserType listed_type{};
    const marshaling::FixedUsername* username = nullptr;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        platform::log(LogLevel::trace, kUserManagementLogTarget, "Generating a delete user request packet to send over e2e");
        return codec::create_delete_user_request(session_handle, listed_type, *username);
    }
    // error is static and cannot see the command, so the listed type is packed into the refusal
    // here, while the record is still at hand.
    [[nodiscard]] std::expected<void, DeleteUserRefusal> answer(marshaling::HsmResponse response) const {
        auto deleted = codec::process_delete_user_response(std::move(response));
        if (!deleted) {
            return std::unexpected(DeleteUserRefusal{std::move(deleted.error()), static_cast<std::uint32_t>(listed_type)});
        }
        return {};
    }
    static Error error(CommandFailure<core::InnerErrorBox, DeleteUserRefusal> failure) {
        return failure.read(
            [](core::InnerErrorBox error) -> Error { return users_internal<DeleteUserError>(std::move(error)); },
            [](DeleteUserRefusal refusal) -> Error {
                return delete_user_error_from(std::move(refusal.error), refusal.listed_type);
            },
            standard_choice_error, standard_connection_error);
    }
};

}  // namespace user_management_detail
using user_management_detail::CreateUserCommand;
using user_management_detail::DeleteUserCommand;

namespace {

// Gives delete_quorum_token_on_connection the parameter list of the callback passed to
// delete_quorum_token; the last flag has no effect. token_data is a reference and must live until
// the await ends.
asio::awaitable<std::expected<void, session::DeleteTokenError>> users_delete_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, const TokenData& token_data, std::optional<bool> all_tokens,
    bool /*unused*/) {
    co_return co_await delete_quorum_token_on_connection(std::move(connection), token_data, all_tokens);
}

template <class Op>
Op users_approval_error(session::ApproveTokenError error) {
    return Op(Op::Kind::Approval, core::payload(std::move(error)));
}

// The checks every user change shares after its own: read-only session, then the quorum
// of the user management service. The token data of an approval presented is handed
// back, for deletion should the change fail.
template <class Op>
asio::awaitable<std::expected<std::optional<secret_alloc::SecretVec>, Op>> users_guard(
    SessionState& session, std::optional<core::QuorumApproval> approval) {
    // The read-only test comes first so that a session unable to change users neither asks for the
    // quorum value nor spends an approval.
    if (!session.is_read_write()) {
        co_return std::unexpected(core::to_operation_error<Op>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }
    if (!approval) {
        // Without an approval the quorum value decides: 0 or 1 lets the change go on with no token
        // data, 2 or more is refused with an Approval error of kind Required.
        auto value = co_await list_quorum_values(session, kUserMgmtService);
        if (!value) {
            using LK = session::ListQuorumValuesErrorKind;
            auto& e = value.error();
            // Inconsistent values and unsupported quorum become approval errors. Otherwise a
            // device, session or provider payload is lifted out, so that the caller sees that
            // block directly and not buried in a listing error; what is left is wrapped as
            // internal.
            if (e.kind() == LK::Inconsistent) {
                co_return std::unexpected(users_approval_error<Op>(session::ApproveTokenError(session::ApproveTokenErrorKind::Inconsistent)));
            }
            if (e.kind() == LK::NotImplemented || e.kind() == LK::KeyQuorumNotSuported) {
                co_return std::unexpected(
                    users_approval_error<Op>(session::ApproveTokenError(session::ApproveTokenErrorKind::NotImplemented)));
            }
            if (const auto* d = e.template payload_as<core::DeviceError>()) co_return std::unexpected(core::to_operation_error<Op>(*d));
            if (const auto* s = e.template payload_as<core::SessionError>()) co_return std::unexpected(core::to_operation_error<Op>(*s));
            if (const auto* p = e.template payload_as<core::ProviderError>()) co_return std::unexpected(core::to_operation_error<Op>(*p));
            co_return std::unexpected(users_internal<Op>(std::move(e)));
        }
        if (*value >= 2) {
            co_return std::unexpected(users_approval_error<Op>(session::ApproveTokenError(session::ApproveTokenErrorKind::Required)));
        }
        co_return std::optional<secret_alloc::SecretVec>{};
    }
    // Cloned before the approval is moved into the approve call, because users_settle needs the
    // token data afterwards to delete the token if the change fails.
    auto token_data = approval->token_data.clone();
    if (auto approved = co_await approve_quorum_token_for_operation(session, std::move(*approval)); !approved) {
        co_return std::unexpected(users_approval_error<Op>(std::move(approved.error())));
    }
    co_return std::optional<secret_alloc::SecretVec>(std::move(token_data));
}

// After the change: a failure deletes the approval's tokens, a success forgets the
// session's user management approval.
template <class Op>
asio::awaitable<std::expected<void, Op>> users_settle(SessionState& session,
                                                      std::optional<secret_alloc::SecretVec> token_data,
                                                      std::expected<void, Op> outcome) {
    // Success drops the tracker entry whether or not an approval was presented; no token is
    // deleted on this path.
    if (outcome) {
        session.internal().approved_quorum_token_tracker.remove(kUserMgmtService);
        co_return outcome;
    }
    co_await delete_failed_change_approval(session, std::move(token_data));
    co_return outcome;
}

// Successes and `passed_over` answers are passed over; the first other failure wins; no
// success at all is `passed_over`.
template <class Op>
std::expected<void, Op> users_merge(std::vector<std::expected<void, Op>> results, typename Op::Kind passed_over,
                                    std::string_view what) {
    // Trace for a creation answered with success, DuplicateUser, RoleMismatch: the first two are
    // skipped, the third is returned, and the log says the user was created on 1 of 3 HSMs.
    // Success plus DuplicateUser counts as success, which lets a repeated call complete a change
    // that reached only some HSMs.
    for (auto& r : results) {
        if (r || r.error().kind() == passed_over) continue;
        if (std::any_of(results.begin(), results.end(), [](const auto& x) { return x.has_value(); })) {
            // The HSMs that made the change keep it: say so beside the error.
            platform::log(LogLevel::warn, kUserManagementLogTarget, "User {} on {} of {} HSMs only", what,
                          std::count_if(results.begin(), results.end(), [](const auto& x) { return x.has_value(); }),
                          results.size());
        }
        return std::unexpected(std::move(r.error()));
    }
    // Reached when nothing but successes and passed-over answers were seen; with no success, or no
    // results at all, the passed-over kind is the answer.
    if (std::none_of(results.begin(), results.end(), [](const auto& x) { return x.has_value(); })) {
        return std::unexpected(Op(passed_over));
    }
    return {};
}

}  // namespace

// These numbers are compared with the type in an HSM's user listing, so they must match that
// numbering. An Internal role has none and is handed back inside the InvalidRole error.
std::expected<std::uint32_t, CredentialsError> users_type_of(const core::UserRole& role) {
    switch (role.kind()) {
        case core::UserRoleKind::Admin: return 2;
        case core::UserRoleKind::CryptoUser: return 1;
        case core::UserRoleKind::UnactivatedAdmin: return 6;
        case core::UserRoleKind::Internal: break;
    }
    return std::unexpected(CredentialsError(UserCheckErrorKind::InvalidRole, core::payload(role)));
}

std::expected<marshaling::FixedUsername, CredentialsError> users_fixed_name(std::string_view name) {
    // Testing the length first lets that error carry both the actual and the greatest length, and
    // means a failure of new_fixed_username can be read as a null in the name.
    if (name.size() > marshaling::kMaxUsernameLength) {
        return std::unexpected(CredentialsError(UserCheckErrorKind::InvalidUsernameLength,
                                                core::payload(name.size(), marshaling::kMaxUsernameLength)));
    }
    auto fixed = marshaling::new_fixed_username(name);
    if (!fixed) return std::unexpected(CredentialsError(UserCheckErrorKind::NullInUsername));
    return std::move(*fixed);
}

asio::awaitable<void> delete_failed_change_approval(SessionState& session,
                                                    std::optional<secret_alloc::SecretVec> token_data) {
    // No token data means no approval was presented, and then there is nothing to forget or
    // delete.
    if (!token_data) co_return;
    // The session forgets this change's approval only; approvals made for other operations stay.
    if (auto service = quorum_token_service(token_data->as_slice())) session.internal().approved_quorum_token_tracker.remove(*service);
    // A deletion that fails is only logged: users_settle is about to return the error of the
    // change itself, and this must not hide it.
    auto deleted = co_await delete_quorum_token(std::move(token_data), session, std::nullopt, &users_delete_on_connection, {});
    if (!deleted) {
        platform::log(LogLevel::warn, kUserManagementLogTarget,
                      "Quorum token approved for a failed user change could not be deleted. Error: {}",
                      deleted.error().display());
    }
}

// Only emptiness and the colon are checked: "ab:cd" gives InvalidPassword and an empty password
// InvalidPasswordLength. A password of another unfit length is found later, by the request builder
// or the HSM.
std::expected<void, CredentialsError> validate_password(const secret_alloc::SecretVec& password) {
    const auto bytes = password.as_slice();
    if (bytes.empty()) return std::unexpected(CredentialsError(UserCheckErrorKind::InvalidPasswordLength));
    if (std::find(bytes.begin(), bytes.end(), std::uint8_t{':'}) != bytes.end()) {
        return std::unexpected(CredentialsError(UserCheckErrorKind::InvalidPassword));
    }
    return {};
}

asio::awaitable<std::expected<void, CreateUserError>> create_user_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, marshaling::FixedUsername username, std::uint32_t user_type,
    const secret_alloc::SecretVec& password) {
    // One handle serves the listing, the encryption and the command; fetching a fresh one in
    // between could break the tie between the encrypted password and the handle sent with it.
    auto handle = connection->get_management_session_handle();
    if (!handle) co_return std::unexpected(core::to_operation_error<CreateUserError>(std::move(handle.error())));
    auto users = co_await list_users_on_connection(*connection, *handle);
    if (!users) co_return std::unexpected(operation_error_from_list_error<CreateUserError>(users.error()));
    // The kind chosen here decides the merged result: DuplicateUser is passed over by users_merge,
    // RoleMismatch is a failure. With type 1 requested, a user listed as 1 gives the former, as 2
    // the latter.
    if (const auto* listed = users_find(*users, username)) {
        co_return std::unexpected(CreateUserError(static_cast<std::uint32_t>(listed->user_type) == user_type
                                                      ? CreateUserErrorKind::DuplicateUser
                                                      : CreateUserErrorKind::RoleMismatch));
    }
    platform::log(LogLevel::debug, kUserManagementLogTarget, "Creating user on connection: {}", connection->debug());
    auto encrypted = co_await connection::encrypt_user_password(*connection, password, *handle);
    if (!encrypted) {
        auto& e = encrypted.error();
        if (const auto* d = e.payload_as<core::DeviceError>()) co_return std::unexpected(core::to_operation_error<CreateUserError>(*d));
        if (const auto* p = e.payload_as<core::ProviderError>()) {
            co_return std::unexpected(core::to_operation_error<CreateUserError>(*p));
        }
        co_return std::unexpected(users_internal<CreateUserError>(std::move(e)));
    }
    CreateUserCommand command{{}, *handle, &username, user_type, &*encrypted};
    if (auto created = co_await run_command_on(*connection, std::move(command)); !created) {
        co_return std::unexpected(std::move(created.error()));
    }
    platform::log(LogLevel::debug, kUserManagementLogTarget, "Successfully created user on connection {}",
                  connection->debug());
    co_return std::expected<void, CreateUserError>{};
}

asio::awaitable<std::expected<void, DeleteUserError>> delete_user_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, marshaling::FixedUsername username, std::uint32_t user_type) {
    // The handle obtained here serves only the listing; the command gets its session handle from
    // the driver.
    auto handle = connection->get_management_session_handle();
    if (!handle) co_return std::unexpected(core::to_operation_error<DeleteUserError>(std::move(handle.error())));
    auto users = co_await list_users_on_connection(*connection, *handle);
    if (!users) co_return std::unexpected(operation_error_from_list_error<DeleteUserError>(users.error()));
    const auto* listed = users_find(*users, username);
    if (listed == nullptr) co_return std::unexpected(DeleteUserError(DeleteUserErrorKind::UserDoesNotExist));
    const auto listed_type = static_cast<std::uint32_t>(listed->user_type);
    // This test precedes the role comparison, so a user listed as 6 is UserCannotBeDeleted even
    // when the caller named the role that maps to 6. Only types 1 and 2 get past it, type 0 being
    // skipped by users_find.
    if (listed_type > 2) co_return std::unexpected(DeleteUserError(DeleteUserErrorKind::UserCannotBeDeleted));
    if (listed_type != user_type) co_return std::unexpected(DeleteUserError(DeleteUserErrorKind::RoleMismatch));
    platform::log(LogLevel::debug, kUserManagementLogTarget, "Deleting user on connection: {}", connection->debug());
    if (auto deleted = co_await run_command_on(*connection, DeleteUserCommand{{}, listed->user_type, &username}); !deleted) {
        co_return std::unexpected(std::move(deleted.error()));
    }
    platform::log(LogLevel::debug, kUserManagementLogTarget, "Successfully deleted user on connection {}",
                  connection->debug());
    co_return std::expected<void, DeleteUserError>{};
}

asio::awaitable<std::expected<void, CreateUserError>> create_user(SessionState& session,
                                                                  std::string username, secret_alloc::SecretVec password,
                                                                  core::UserRole role,
                                                                  std::optional<core::QuorumApproval> approval) {
    // Name and role are checked before the login state, so a malformed request gets its
    // Credentials error even when nobody is logged in.
    auto name = users_fixed_name(username);
    if (!name) co_return std::unexpected(users_credentials<CreateUserError>(std::move(name.error())));
    auto type = users_type_of(role);
    if (!type) co_return std::unexpected(users_credentials<CreateUserError>(std::move(type.error())));
    if (!co_await get_logged_in_user(session.internal())) {
        co_return std::unexpected(CreateUserError(CreateUserErrorKind::AdminNotLoggedIn));
    }
    if (auto valid = validate_password(password); !valid) {
        co_return std::unexpected(users_credentials<CreateUserError>(std::move(valid.error())));
    }
    // The local checks all come above, because the guard may use the approval. Once it has passed,
    // errors are stored in outcome instead of returned, so that users_settle can delete the
    // approval's token.
    auto guard = co_await users_guard<CreateUserError>(session, std::move(approval));
    if (!guard) co_return std::unexpected(std::move(guard.error()));

    std::expected<void, CreateUserError> outcome;
    auto connections = co_await fetch_hsm_connections(session.internal());
    if (!connections) {
        if (connections.error().kind() == provider::GetHsmConnectionErrorKind::NoMatchingHsmFound) {
            outcome = std::unexpected(users_internal<CreateUserError>(std::move(connections.error())));
        } else {
            outcome = std::unexpected(
                core::to_operation_error<CreateUserError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
        }
    } else {
        std::vector<asio::awaitable<std::expected<void, CreateUserError>>> creations;
        creations.reserve(connections->size());
        // Each creation owns its connection and its copy of the name but refers to the one
        // password in this frame, which stays alive because the join is awaited here.
        for (auto& c : *connections) creations.push_back(create_user_on_connection(std::move(c), *name, *type, password));
        // An HSM that already has the user counts as done, so DuplicateUser is the result only
        // when no HSM created it and none failed otherwise.
        outcome = users_merge(co_await async::join_all(std::move(creations)), CreateUserErrorKind::DuplicateUser, "created");
    }
    co_return co_await users_settle(session, std::move(*guard), std::move(outcome));
}

asio::awaitable<std::expected<void, DeleteUserError>> delete_user(SessionState& session,
                                                                  std::string username, core::UserRole role,
                                                                  std::optional<core::QuorumApproval> approval) {
    auto name = users_fixed_name(username);
    if (!name) co_return std::unexpected(users_credentials<DeleteUserError>(std::move(name.error())));
    auto type = users_type_of(role);
    if (!type) co_return std::unexpected(users_credentials<DeleteUserError>(std::move(type.error())));
    if (!co_await get_logged_in_user(session.internal())) {
        co_return std::unexpected(DeleteUserError(DeleteUserErrorKind::AdminNotLoggedIn));
    }
    auto guard = co_await users_guard<DeleteUserError>(session, std::move(approval));
    if (!guard) co_return std::unexpected(std::move(guard.error()));

    // Assigned on each failing path below and by the merge, then passed to users_settle; a direct
    // return from here on would leave a failed change's approval in place.
    std::expected<void, DeleteUserError> outcome;
    auto connections = co_await fetch_hsm_connections(session.internal());
    if (!connections) {
        if (connections.error().kind() == provider::GetHsmConnectionErrorKind::NoMatchingHsmFound) {
            outcome = std::unexpected(users_internal<DeleteUserError>(std::move(connections.error())));
        } else {
            outcome = std::unexpected(
                core::to_operation_error<DeleteUserError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
        }
    } else {
        std::vector<asio::awaitable<std::expected<void, DeleteUserError>>> deletions;
        deletions.reserve(connections->size());
        for (auto& c : *connections) deletions.push_back(delete_user_on_connection(std::move(c), *name, *type));
        // HSMs without the user are passed over: one deletion and one UserDoesNotExist make a
        // success, whereas UserDoesNotExist from all of them is returned. RoleMismatch or
        // UserCannotBeDeleted on one HSM fails the call though others may have deleted the user.
        outcome = users_merge(co_await async::join_all(std::move(deletions)), DeleteUserErrorKind::UserDoesNotExist,
                              "deleted");
    }
    co_return co_await users_settle(session, std::move(*guard), std::move(outcome));
}

}  // namespace velmora::session
