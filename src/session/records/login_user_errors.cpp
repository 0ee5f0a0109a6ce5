/*
 * Holds the message tables of the login, user management, quorum and cluster errors, plus a few
 * helpers that build or read login errors. Each table sits in its own namespace beside an alias
 * for its kinds, is checked at compile time and is handed out by the matching table() method. A
 * row gives the kind, its text, whether the error counts and whether a retry is worthwhile;
 * Payload leaves that answer to the wrapped error. The cluster login helpers rely on the field
 * order set by connection_failures, which is also the order of the placeholders in its row.
 */
#include "session/records/login_user_errors.hpp"

#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

using core::Row;
using core::rows_complete;

namespace {

namespace file_read {
using Kind = FileReadErrorKind;
// Values fill the placeholders in order, so a builder must pass them as the text reads: expected 2
// and found 1 gives "expected 2, found 1". Bad content counts here, while a failure to read the
// command line or the file does not.
constexpr Row kRows[] = {
    VELMORA_ROW(CommandLine, "Error reading command line: {}", No, No),
    VELMORA_ROW(FileRead, "Error reading file {}: {}", No, No),
    VELMORA_ROW(Deserialization, "Error in deserializing data: {}", Yes, No),
    VELMORA_ROW(WrongNumberOfSignatures, "Wrong number of signatures: expected {}, found {}", Yes, No),
};
// Like the other assertions in this file, this one names the kind of its table's last row, so a
// row added at the end has to be named here as well.
static_assert(rows_complete<Kind::WrongNumberOfSignatures>(kRows));
}  // namespace file_read

namespace file_write {
using Kind = FileWriteErrorKind;
// The same split as for reading: a serialization failure counts, a failed write does not.
constexpr Row kRows[] = {
    VELMORA_ROW(Serialization, "Error in serializing data: {}", Yes, No),
    VELMORA_ROW(FileWrite, "Error writing file {}: {}", No, No),
};
static_assert(rows_complete<Kind::FileWrite>(kRows));
}  // namespace file_write

// Whether a signing failure counts is decided by the file error inside it.
namespace token_sign {
using Kind = TokenSignErrorKind;
// The length rows take the actual value first and the required one second, the reverse of
// WrongNumberOfSignatures above. Swapped numbers would still format and only the message would be
// wrong. UnsignedTokenLength takes the expected length alone.
constexpr Row kRows[] = {
    VELMORA_ROW(UnsignedTokenCreation, "Error creating unsigned tokens: {}", Payload, No),
    VELMORA_ROW(SignedTokenRetrieval, "Error retrieving signed tokens: {}", Payload, No),
    VELMORA_ROW(PemRetrieval, "Error retrieving PEM file: {}", Payload, No),
    VELMORA_ROW(InvalidPublicKey, "Failed to decode the PEM formatted RSA public key", No, No),
    VELMORA_ROW(InvalidPublicKeyModulusLength,
                "Invalid public key modulus length: {} bytes. Required length: {} bytes.", No, No),
    VELMORA_ROW(InvalidPublicKeyExponentLength,
                "Invalid public key exponent length: {} bytes. Required length: {} bytes.", No, No),
    VELMORA_ROW(UnsignedTokenLength, "Invalid unsigned token length. Expected: {}", No, No),
    VELMORA_ROW(InvalidSignatureLength, "Invalid signature length: {}. Expected: {}", No, No),
    VELMORA_ROW(MissingSignedToken, "One or more required tokens missing from signed token file", No, No),
};
static_assert(rows_complete<Kind::MissingSignedToken>(kRows));
}  // namespace token_sign

// MFA failures are never worth retrying.
namespace mfa {
using Kind = MfaErrorKind;
// TokenSign adds no words of its own and asks the wrapped error whether it counts. That error may
// in turn ask the file error inside it, so the answer can come from two levels down.
constexpr Row kRows[] = {
    VELMORA_ROW(TokenSign, "{}", Payload, No),
    VELMORA_ROW(MfaStrategyNotSupported, "The MFA strategy {} is not supported on this provider", No, No),
};
static_assert(rows_complete<Kind::MfaStrategyNotSupported>(kRows));
}  // namespace mfa

namespace logout {
using Kind = LogoutErrorKind;
// A shared row names only the kind, so its text and flags are not set here; the two session rows
// are particular to logout and spell theirs out.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(InternalError),
    VELMORA_ROW(InvalidSession, "Invalid session", No, No),
    VELMORA_ROW(UserNotLoggedIn, "No valid login found to logout", No, No),
};
static_assert(rows_complete<Kind::UserNotLoggedIn>(kRows));
}  // namespace logout

// A partial login counts through its first failure; the cluster as a whole is never
// worth retrying.
namespace cluster_login {
using Kind = ClusterLoginErrorKind;
// Login passes both answers through from the error it wraps, while ConnectionFailures passes on
// only whether it counts and fixes the retry answer at No. The three placeholders of
// ConnectionFailures are the failed count, the total and the first error, in that order.
constexpr Row kRows[] = {
    VELMORA_ROW(Login, "{}", Payload, Payload),
    VELMORA_ROW(ConnectionFailures, "Login failed on {} of {} connections: {}", Payload, No),
    VELMORA_ROW(NotImplemented, "Login is not implemented", Yes, No),
};
static_assert(rows_complete<Kind::NotImplemented>(kRows));
}  // namespace cluster_login

namespace user_check {
using Kind = UserCheckErrorKind;
// The role is the first field of InvalidRole, and login_error_from depends on that.
// InvalidUsernameLength takes the actual length and then the maximum, while the password rows
// carry no value, so nothing about the password reaches the message.
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidRole, "Invalid user role: Cannot convert role {} to Hsm-specific user role", No, No),
    VELMORA_ROW(InvalidUsernameLength, "Invalid username length: {}. Maximum allowed length is: {}.", No, No),
    VELMORA_ROW(NullInUsername, "Invalid username: username contains null bytes", No, No),
    VELMORA_ROW(InvalidPasswordLength, "Invalid password length", No, No),
    VELMORA_ROW(InvalidPassword, "Invalid password. Invalid character ':'", No, No),
    VELMORA_ROW(ProviderSpecific, "{}", No, No),
};
static_assert(rows_complete<Kind::ProviderSpecific>(kRows));
}  // namespace user_check

namespace create_user {
using Kind = CreateUserErrorKind;
// Credentials shows the wrapped text but fixes both answers at No, whereas Approval leaves both to
// its payload. The two rows show the same "{}" yet behave differently.
constexpr Row kRows[] = {
    VELMORA_ROW(Credentials, "{}", No, No),
    VELMORA_ROW(AdminNotLoggedIn, "An Admin must be logged in to create a user", No, No),
    VELMORA_ROW(DuplicateUser, "This user already exists", No, No),
    VELMORA_ROW(RoleMismatch, "This user already exists with a different role", No, No),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_ROW(Approval, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::Approval>(kRows));
}  // namespace create_user

namespace delete_user {
using Kind = DeleteUserErrorKind;
// Mapped keys, a user that cannot be deleted and one that is logged in are kept as separate kinds
// from UserDoesNotExist, so a caller can tell a refusal from a missing user.
constexpr Row kRows[] = {
    VELMORA_ROW(Credentials, "{}", No, No),
    VELMORA_ROW(AdminNotLoggedIn, "An Admin must be logged in to delete a user", No, No),
    VELMORA_ROW(UserDoesNotExist, "Specified user does not exist", No, No),
    VELMORA_ROW(RoleMismatch, "Existing user role does not the match the role provided to this command", No, No),
    VELMORA_ROW(UserHasMappedKeys, "Cannot delete a user with mapped keys", No, No),
    VELMORA_ROW(UserCannotBeDeleted, "Specified user cannot be deleted", No, No),
    VELMORA_ROW(UserLoggedIn, "Specified user is currently logged in", No, No),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_ROW(Approval, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::Approval>(kRows));
}  // namespace delete_user

namespace modify_user {
using Kind = ModifyUserErrorKind;
// Four rows show only the wrapped text. Mfa and Approval also take both answers from it;
// Credentials and Quorum fix them at No. QuorumChange is not worth retrying as it stands, since
// its text asks for a rerun with a confirmation added.
constexpr Row kRows[] = {
    VELMORA_ROW(Credentials, "{}", No, No),
    VELMORA_ROW(NotLoggedIn, "User is not logged in", No, No),
    VELMORA_ROW(AdminNotLoggedIn, "An Admin must be logged in to modify a user", No, No),
    VELMORA_ROW(UserDoesNotExist, "Specified user does not exist", No, No),
    VELMORA_ROW(RoleMismatch, "Existing user role does not the match the role provided to this command", No, No),
    VELMORA_ROW(UserLoggedIn, "Specified user is currently logged in", No, No),
    VELMORA_ROW(MfaEnabled, "Cannot change password or quorum directly when Mfa enabled; change Mfa status first", No,
                No),
    VELMORA_ROW(QuorumChange,
                "Operation will modify registered quorum public key; rerun operation with confirmation of change", No,
                No),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_ROW(Mfa, "{}", Payload, Payload),
    VELMORA_ROW(Quorum, "{}", No, No),
    VELMORA_ROW(Approval, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::Approval>(kRows));
}  // namespace modify_user

namespace quorum {
using Kind = QuorumErrorKind;
// These texts have no placeholders, so no value is shown with them. NotImplemented does not count
// here, though the kind of the same name in cluster_login does.
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidPublicKey, "Invalid Quorum Public Key: Failed to decode the PEM formatted RSA public key", No,
                No),
    VELMORA_ROW(InvalidSignature, "Invalid Quorum Signature", No, No),
    VELMORA_ROW(NotImplemented, "Quorum not implemented", No, No),
};
static_assert(rows_complete<Kind::NotImplemented>(kRows));
}  // namespace quorum

namespace activate_cluster {
using Kind = ActivateClusterErrorKind;
// Two rows share a line here; the order of the table runs left to right and then down.
constexpr Row kRows[] = {
    VELMORA_ROW(Credentials, "{}", No, No), VELMORA_ROW(AlreadyActivated, "Cluster has already been activated", No, No),
    VELMORA_SHARED_ROW(Authentication),     VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),           VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Internal),
};
static_assert(rows_complete<Kind::Internal>(kRows));
}  // namespace activate_cluster

namespace insert_masked_user {
using Kind = InsertMaskedUserErrorKind;
// PartialFailure takes the failed count and then the total, so 1 and 3 read "failed on 1 of 3
// connections". Unlike ConnectionFailures, it has no placeholder for a cause.
constexpr Row kRows[] = {
    VELMORA_ROW(PartialFailure, "Insert masked user failed on {} of {} connections", No, No),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Authentication),
};
static_assert(rows_complete<Kind::Authentication>(kRows));
}  // namespace insert_masked_user

namespace extract_masked_user {
using Kind = ExtractMaskedUserErrorKind;
// InconsistentUser is apart from UserNotFound: the user is there, but the HSMs of the cluster do
// not agree on it.
constexpr Row kRows[] = {
    VELMORA_ROW(UserNotFound, "Specified user does not exist", No, No),
    VELMORA_ROW(RoleMismatch, "Existing user role does not the match the role provided to this command", No, No),
    VELMORA_ROW(InconsistentUser, "The user is not the same on every HSM of the cluster", No, No),
    VELMORA_ROW(Credentials, "{}", No, No),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Internal),
};
static_assert(rows_complete<Kind::Internal>(kRows));
}  // namespace extract_masked_user

}  // namespace

// Every table is named kRows and converts to the same span type, so a method paired with the wrong
// namespace would still compile and give another error's texts. The arrays have static storage,
// which keeps the spans valid.
std::span<const Row> FileReadError::table() noexcept { return file_read::kRows; }
std::span<const Row> FileWriteError::table() noexcept { return file_write::kRows; }
std::span<const Row> TokenSignError::table() noexcept { return token_sign::kRows; }
std::span<const Row> MfaError::table() noexcept { return mfa::kRows; }
std::span<const Row> LogoutError::table() noexcept { return logout::kRows; }
std::span<const Row> ClusterLoginError::table() noexcept { return cluster_login::kRows; }
std::span<const Row> UserCheckError::table() noexcept { return user_check::kRows; }
std::span<const Row> CreateUserError::table() noexcept { return create_user::kRows; }
std::span<const Row> DeleteUserError::table() noexcept { return delete_user::kRows; }
std::span<const Row> ModifyUserError::table() noexcept { return modify_user::kRows; }
std::span<const Row> QuorumError::table() noexcept { return quorum::kRows; }
std::span<const Row> ActivateClusterError::table() noexcept { return activate_cluster::kRows; }
std::span<const Row> InsertMaskedUserError::table() noexcept { return insert_masked_user::kRows; }
std::span<const Row> ExtractMaskedUserError::table() noexcept { return extract_masked_user::kRows; }

// Reduces a failed check to a login error. InvalidRole keeps its role, while every other kind
// becomes the same credentials error: InvalidPasswordLength and NullInUsername give equal results,
// and the caller cannot tell which check failed.
LoginError login_error_from(const UserCheckError& error) {
    // The emptiness test guards front(), which needs at least one field; an InvalidRole without a
    // role falls through to the credentials error.
    if (error.kind() == UserCheckError::Kind::InvalidRole && !error.fields().empty()) {
        return LoginError(LoginError::Kind::InvalidRole, {error.fields().front()});
    }
    return LoginError(LoginError::Kind::IncorrectAuthenticationCredentials);
}

// NotImplemented wraps no login error, so it answers null at once. Callers must test the pointer
// before using it.
const LoginError* first_error(const ClusterLoginError& error) noexcept {
    if (error.kind() == ClusterLoginError::Kind::NotImplemented) return nullptr;
    return error.payload_as<LoginError>();
}

// Gives 0 for any other kind, for too few fields and for a field that is not a number, so 0 does
// not prove that every connection succeeded.
std::uint64_t failed_connections(const ClusterLoginError& error) noexcept {
    if (error.kind() != ClusterLoginError::Kind::ConnectionFailures) return 0;
    // Both counts must be present before either is read, so this and total_connections accept or
    // reject the same errors.
    if (error.fields().size() < 2) return 0;
    return error.fields()[0].as_number().value_or(0);
}

// Reads the second field, which connection_failures fills with the total. A caller that divides by
// the result must handle 0 first.
std::uint64_t total_connections(const ClusterLoginError& error) noexcept {
    if (error.kind() != ClusterLoginError::Kind::ConnectionFailures) return 0;
    if (error.fields().size() < 2) return 0;
    return error.fields()[1].as_number().value_or(0);
}

// The order of the arguments is a contract with the row text and with both readers above. With
// failed 2 and total 3 the text begins "Login failed on 2 of 3 connections:", failed_connections
// gives 2 and total_connections gives 3. The first error is moved in last and is the one that
// first_error looks up.
ClusterLoginError connection_failures(LoginError first, std::uint64_t failed, std::uint64_t total) {
    return ClusterLoginError(ClusterLoginError::Kind::ConnectionFailures, core::payload(failed, total, std::move(first)));
}

}  // namespace velmora::session
