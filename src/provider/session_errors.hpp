#pragma once
// The session layer's small value types: the connection-choice error, the session
// number, and the printed forms of a session and its record.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cluster/cluster_errors.hpp"
#include "core/error_catalog.hpp"

namespace velmora::provider {

using cluster::ProviderDisconnected;

// Why no HSM connection could be had for a request. Every value counts against the
// connection; none is retried by asking again at once.
VELMORA_CATALOG_ERROR(GetHsmConnectionError, ProviderDisconnected, HsmDisconnected, NoMatchingHsmFound);

}  // namespace velmora::provider
