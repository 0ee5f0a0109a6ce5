#pragma once
// What keeps requests with a session key and the repair of that key apart: requests hold
// the lock shared while they are in flight, a repair holds it exclusively while it
// re-creates the key on its HSM. The lock is fair, so a waiting repair holds back the
// requests that come after it. The repair in progress is kept here, shared by every
// caller that asks for one meanwhile; it is cleared when the repair ends.

#include <expected>
#include <optional>

#include "async/once_result.hpp"
#include "async/rwlock.hpp"
#include "provider/provider_errors.hpp"

namespace velmora::provider {

using KeyMitigationRun = async::SharableMaybeDoneFuture<std::expected<void, KeyMitigationError>>;

struct OperationTracker {
    async::RwLock lock;
    std::optional<KeyMitigationRun> mitigation;  // guarded by `lock`
};

}  // namespace velmora::provider
