#pragma once
// Errors of the layers between a session and the wire: the connection bring-up
// commands, the end-to-end channel, one HSM connection and the persistent-key
// mitigation, with the conversions that carry them upward:
//
//   end-to-end error  -> HsmConnectionError           (hsm_connection_error_from)
//   dispatcher error  -> HsmConnectionError           (end-to-end layer, with the factories below)
//   HsmConnectionError -> any operation error         (to_operation_error<Op>)
//
// The dispatcher's own errors live with the dispatcher; here they travel boxed.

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

}  // namespace velmora::connection
