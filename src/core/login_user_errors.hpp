#pragma once
// Errors of logging in and out, of the MFA credentials with their signed token files,
// of the checks on user names, passwords and roles, and of the user operations.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::core {

// The provider's name for the role of a user.
using Role = UserRole;

// AuthenticationCredentialRetrievalFailure: the lookup's error (its source);
// InvalidRole: a UserRole; Mfa: an MfaError.
VELMORA_CATALOG_ERROR(LoginError, NotImplemented, AlreadyLoggedIn, AnotherUserAlreadyLoggedIn,
                      AuthenticationCredentialRetrievalFailure, CryptoOfficerLoginDuringReadOnlySession, Device,
                      Provider, IncorrectAuthenticationCredentials, InternalError, InvalidSession, InvalidRole,
                      UserLocked, Mfa);

}  // namespace velmora::core
