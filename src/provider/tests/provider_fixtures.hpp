#pragma once
// What the provider tests share: production hooks over the pool fixture's fake bring-ups,
// with every back-off and lookup wait at zero so no test waits on the clock.

#include <chrono>

#include "cluster/tests/pool_fixtures.hpp"
#include "provider/cluster_provider.hpp"

namespace velmora::provider::testing {

inline ProviderHooks immediate_hooks(const cluster::PoolHooks& pool) {
    ProviderHooks h;
    h.pool = pool;
    h.pool_retry_initial = std::chrono::nanoseconds(0);
    h.pool_retry_maximum = std::chrono::nanoseconds(0);
    h.lookup_delay = std::chrono::nanoseconds(0);
    return h;
}

}  // namespace velmora::provider::testing
