#pragma once
// Errors of logging in and out, of the MFA credentials with their signed token files,
// of the checks on user names, passwords and roles, and of the user operations.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"
#include "core/login_user_errors.hpp"

namespace velmora::session {

using core::LoginError;

// CommandLine: the I/O error of reading a line; FileRead: path, I/O error;
// Deserialization: the reader's message; WrongNumberOfSignatures: expected, found.
VELMORA_CATALOG_ERROR(FileReadError, CommandLine, FileRead, Deserialization, WrongNumberOfSignatures);

// Serialization: the writer's message; FileWrite: path, I/O error.
VELMORA_CATALOG_ERROR(FileWriteError, Serialization, FileWrite);

// UnsignedTokenCreation: a FileWriteError; SignedTokenRetrieval and PemRetrieval: a
// FileReadError; the length variants: found, required (UnsignedTokenLength: expected).
VELMORA_CATALOG_ERROR(TokenSignError, UnsignedTokenCreation, SignedTokenRetrieval, PemRetrieval, InvalidPublicKey,
                      InvalidPublicKeyModulusLength, InvalidPublicKeyExponentLength, UnsignedTokenLength,
                      InvalidSignatureLength, MissingSignedToken);

// TokenSign: a TokenSignError; MfaStrategyNotSupported: the strategy name.
VELMORA_CATALOG_ERROR(MfaError, TokenSign, MfaStrategyNotSupported);

VELMORA_CATALOG_ERROR(LogoutError, Device, Provider, InternalError, InvalidSession, UserNotLoggedIn);

// InvalidRole: a UserRole; InvalidUsernameLength: length, maximum; ProviderSpecific: text.
VELMORA_CATALOG_ERROR(UserCheckError, InvalidRole, InvalidUsernameLength, NullInUsername, InvalidPasswordLength,
                      InvalidPassword, ProviderSpecific);

// Credentials: a UserCheckError; Approval: an ApproveTokenError.
VELMORA_CATALOG_ERROR(CreateUserError, Credentials, AdminNotLoggedIn, DuplicateUser, RoleMismatch, Device, Provider,
                      Session, Approval);

VELMORA_CATALOG_ERROR(DeleteUserError, Credentials, AdminNotLoggedIn, UserDoesNotExist, RoleMismatch, UserHasMappedKeys,
                      UserCannotBeDeleted, UserLoggedIn, Device, Provider, Session, Approval);

// Mfa: an MfaError; Quorum: a QuorumError.
VELMORA_CATALOG_ERROR(ModifyUserError, Credentials, NotLoggedIn, AdminNotLoggedIn, UserDoesNotExist, RoleMismatch,
                      UserLoggedIn, MfaEnabled, QuorumChange, Device, Provider, Session, Mfa, Quorum, Approval);

VELMORA_CATALOG_ERROR(QuorumError, InvalidPublicKey, InvalidSignature, NotImplemented);

VELMORA_CATALOG_ERROR(ActivateClusterError, Credentials, AlreadyActivated, Authentication, Device, Provider, Session,
                      Internal);

// PartialFailure: failed connections, all connections.
VELMORA_CATALOG_ERROR(InsertMaskedUserError, PartialFailure, Provider, Device, Session, Authentication);

// Credentials: a UserCheckError; Internal: another operation's error.
VELMORA_CATALOG_ERROR(ExtractMaskedUserError, UserNotFound, RoleMismatch, InconsistentUser, Credentials, Authentication,
                      Provider, Device, Internal);

// The detailed outcome of a cluster login. Login: a LoginError (the login never reached
// the HSMs, or failed before any answered); ConnectionFailures: the first failure's
// LoginError, failed connections, all connections.
VELMORA_CATALOG_ERROR(ClusterLoginError, Login, ConnectionFailures, NotImplemented);

// The names under which the management side knows the same enumerations.
using CredentialsError = UserCheckError;
using TokenFileReadError = FileReadError;
using TokenFileWriteError = FileWriteError;

// The login's reading of a failed credentials check: a role the HSM does not know
// stays a role failure; a malformed name or password is reported as incorrect
// credentials, so the login never says which part of the credentials was wrong.
[[nodiscard]] LoginError login_error_from(const UserCheckError& error);

// The parts of a ConnectionFailures (or the LoginError of Login): nullptr and 0 where
// the variant has none.
[[nodiscard]] const LoginError* first_error(const ClusterLoginError& error) noexcept;
[[nodiscard]] std::uint64_t failed_connections(const ClusterLoginError& error) noexcept;
[[nodiscard]] std::uint64_t total_connections(const ClusterLoginError& error) noexcept;
[[nodiscard]] ClusterLoginError connection_failures(LoginError first, std::uint64_t failed, std::uint64_t total);

}  // namespace velmora::session
