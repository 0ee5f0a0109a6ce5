#pragma once
// Errors of ML-DSA signing and verification.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

// QuorumApproval: an ApproveTokenError.
VELMORA_CATALOG_ERROR(MldsaSignError, Authentication, Data, Device, KeyUsage, Mechanism, Provider, QuorumApproval,
                      Session);

VELMORA_CATALOG_ERROR(MldsaVerifyError, Authentication, Data, Device, KeyUsage, Mechanism, Provider, Session,
                      Signature);

}  // namespace velmora::session
