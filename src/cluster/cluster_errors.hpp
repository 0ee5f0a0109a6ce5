#pragma once
// Errors of the cluster's connection pool: the provider gone, and retries of a
// connection that all failed.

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
