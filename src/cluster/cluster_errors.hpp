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

namespace velmora::cluster {

using core::UnitError;

struct ConnectionRetryErrorSpec {
    static constexpr std::string_view name = "ConnectionRetryError";
    static constexpr std::string_view text = "Connection retry attempts on HSM failed";
    static constexpr bool metric = false;
    static constexpr bool retryable = false;
};
struct ProviderDisconnectedSpec {
    static constexpr std::string_view name = "ProviderDisconnected";
    static constexpr std::string_view text = "Provider has disconnected.";
    static constexpr bool metric = false;
    static constexpr bool retryable = false;
};
using ConnectionRetryError = UnitError<ConnectionRetryErrorSpec>;
using ProviderDisconnected = UnitError<ProviderDisconnectedSpec>;

}  // namespace velmora::cluster
