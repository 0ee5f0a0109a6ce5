#pragma once
// Errors of the provider layer: key mitigation and its operation tracker.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::provider {

using core::DeviceError;
using core::ProviderError;
using core::UnitError;

// Mitigation of a session key that the chosen HSM lacks.
VELMORA_CATALOG_ERROR(KeyMitigationError, SessionHandleRetrieval /* reason */, ExtractMaskedObject /* reason */,
                      InsertMaskedObject /* reason */, OperationTrackerUnavailable /* OperationTrackerError */,
                      MitigateFutureUnavailable, GetProviderConnection /* reason */);

// Whether an operation on a key may proceed.
VELMORA_CATALOG_ERROR(OperationTrackerError, GetProviderConnection /* reason */, KeyUnavailable /* key handle */,
                      MitigationInProgress /* key handle */);

}  // namespace velmora::provider
