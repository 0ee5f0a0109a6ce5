#pragma once
// Inserting a masked object into every HSM of the cluster through a session.
// FailedOnConnections: how many HSMs refused it, of how many tried.
// Extracting a persistent key's masked object through a session. ConnectionFailure and
// InternalError box the lower error.

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

VELMORA_CATALOG_ERROR(InsertMaskedKeyError, Authentication, FailedOnConnections, KeyUsage, Device, Session);
VELMORA_CATALOG_ERROR(ExtractMaskedObjectError, Authentication, KeyNotPersistent, KeyVerificationUnavailable,
                      InvalidMaskedObjectLength, ConnectionFailure /* inner */, KeyUsage, Device,
                      InternalError /* inner */);

}  // namespace velmora::session
