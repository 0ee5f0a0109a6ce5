#pragma once
// The error of resolving the users a key is shared with.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"

namespace velmora::session {

// CryptoUserDoesNotExist: the user name; NodeUserInfoNotFound: the node id (32-bit).
VELMORA_CATALOG_ERROR(ShareUsersError, CryptoUsersNotSynchronized, CryptoUserDoesNotExist, UnexpectedUserId,
                      NodeUserInfoNotFound);

}  // namespace velmora::session
