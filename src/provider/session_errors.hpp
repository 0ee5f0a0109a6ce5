#pragma once
// Why no HSM connection could be had for a session's request.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cluster/cluster_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::provider {

using cluster::ProviderDisconnected;

// Why no HSM connection could be had for a request. Every value counts against the
// connection; none is retried by asking again at once.
VELMORA_CATALOG_ERROR(GetHsmConnectionError, ProviderDisconnected, HsmDisconnected, NoMatchingHsmFound);

// Why a session could not be closed: only a provider already gone is reported; every
// later problem is logged and the close still succeeds.
VELMORA_CATALOG_ERROR(CloseSessionError, Device, Provider, Session);

}  // namespace velmora::provider
