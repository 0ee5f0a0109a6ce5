#pragma once
// Errors below the management operations: the request builders of the login, user,
// quorum and policy commands, the reading of an extracted masked user, the encryption
// of passwords for the HSM, the resolution of share users and the update of an HSM
// connection with a login.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"

namespace velmora::core {

// Login: a LoginError.
VELMORA_CATALOG_ERROR(UpdateHsmConnectionError, Login, MfaCredentials);

}  // namespace velmora::core
