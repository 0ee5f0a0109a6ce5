#pragma once
// The error of the session's digest operation.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"

namespace velmora::session {

// GenericError and ProviderError: a message; UnsupportedMechanismError: DigestMechanism.
VELMORA_CATALOG_ERROR(DigestError, GenericError, InvalidMechanismError, InvalidSessionError, ProviderError,
                      UnsupportedMechanismError, UserNotLoggedIn);

}  // namespace velmora::session
