#pragma once
// The error of the digest streams that signing and verification with a digest run.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"

namespace velmora::session {

VELMORA_CATALOG_ERROR(DigestStreamError, InputStreamDrop, OutputStreamDrop, DigestedDataReceivedDuringUpdate,
                      DigestedDataRetrievalFailure, NotInitialized, Digest /* DigestError */);

}  // namespace velmora::session
