#pragma once
// Errors of one HSM connection's own work: the pool gone under an out-of-band message,
// password encryption, the persistent-key mitigation tracker, the keep-alive answer, and
// the extraction of a masked object.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error_catalog.hpp"

namespace velmora::connection {

using core::UnitError;

// ---------------------------------------------------------------- pool and mitigation
struct ConnectionPoolTerminatedSpec {
    static constexpr std::string_view name = "ConnectionPoolTerminated";
    static constexpr std::string_view text = "Underlying ConnectionPool was terminated";
    static constexpr bool metric = true;
    static constexpr bool retryable = false;
};
using ConnectionPoolTerminated = UnitError<ConnectionPoolTerminatedSpec>;

VELMORA_CATALOG_ERROR(EncryptPasswordError, InvalidKeyIv, Encryption, Device, Provider, InternalError);

struct TrackerUnavailableSpec {
    static constexpr std::string_view name = "TrackerUnavailable";
    static constexpr std::string_view text = "Persistent key mitigation tracker is unavailable.";
    static constexpr bool metric = true;
    static constexpr bool retryable = false;
};
// A persistent-key mitigation answer arrived after its tracker was gone.
using TrackerUnavailable = UnitError<TrackerUnavailableSpec>;

VELMORA_CATALOG_ERROR(KeepAliveResponseError, InvalidResponseError /* header field */);

// ---------------------------------------------------------------- masked objects
// Extracting the masked object of a key.
VELMORA_CATALOG_ERROR(MaskedObjectError, Provider, Device, InvalidLength, Internal /* inner */);

}  // namespace velmora::connection
