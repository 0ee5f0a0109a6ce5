#pragma once
// The error of updating an HSM connection after a login, shared by the connection and
// the cluster.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"

namespace velmora::core {

// Login: a LoginError.
VELMORA_CATALOG_ERROR(UpdateHsmConnectionError, Login, MfaCredentials);

}  // namespace velmora::core
