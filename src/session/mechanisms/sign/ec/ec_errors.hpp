#pragma once
// Errors of ECDSA signing and verification and of their set-up.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

VELMORA_CATALOG_ERROR(EcdsaSignError, Authentication, Data, Device, KeyUsage, Mechanism, Provider, Session);

VELMORA_CATALOG_ERROR(EcdsaVerifyError, Authentication, Data, Device, KeyUsage, Mechanism, Provider, Session,
                      Signature);

// Setting up an ECDSA signature or verification: the key checks, the digest start and
// the provider connection. The EC key check's layout, as two distinct enumerations.
VELMORA_CATALOG_ERROR(EcdsaSignSetupError, Authentication, Device, KeyUsage, Mechanism, Provider, Session);
VELMORA_CATALOG_ERROR(EcdsaVerifySetupError, Authentication, Device, KeyUsage, Mechanism, Provider, Session);

}  // namespace velmora::session
