#pragma once
// Inserting a masked object into every HSM of the cluster through a session.
// FailedOnConnections: how many HSMs refused it, of how many tried.

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::provider {

VELMORA_CATALOG_ERROR(InsertMaskedKeyError, Authentication, FailedOnConnections, KeyUsage, Device, Session);

}  // namespace velmora::provider
