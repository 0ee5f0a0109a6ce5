#pragma once
// What a session records of the session keys it made: the tracker its record holds. The
// operations on it (tracking, clean-up, deletion) are in session_keys.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "async/mutex.hpp"
#include "connection/hsm_info.hpp"

namespace velmora::session {

struct EphemeralHsmKey;

struct TrackedEphemeralKey {
    std::uint64_t handle = 0;
    std::weak_ptr<EphemeralHsmKey> key;
    connection::HsmInfo hsm;  // the HSM the key lives on, kept for a key object already released
};

struct EphemeralKeyTracker {
    async::Mutex mutex;
    std::vector<TrackedEphemeralKey> keys;  // guarded by mutex
    // Where the first key was tracked: the session's release hands its table clean-up
    // there when the table's lock is busy at that moment.
    std::optional<boost::asio::any_io_executor> executor;  // guarded by mutex
};

}  // namespace velmora::session
