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

}  // namespace velmora::provider
