#pragma once
// The login error: raised by a connection's login and read by the cluster's state
// updater.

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
