#pragma once
// Keeping a persistent key's record of the nodes that hold it current enough to choose a
// connection for it, and saying whether enough nodes hold it.

#include <cstdint>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "provider/session_errors.hpp"
#include "session/core/session_state.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

inline constexpr std::string_view kKeyAvailabilityLogTarget =
    "velmora_provider::ark1::session::key_management::key_availability_handler";

struct KeyAvailability {
    bool enough = false;
    std::uint64_t handle = 0;
};

// A session key is always enough. For a persistent key a refresh from every HSM starts
// on each call and runs to its end on its own; the caller waits for it only when no
// connected HSM is recorded for the key, or when fewer than 2 nodes are (unless the
// cluster switched the check off).
[[nodiscard]] boost::asio::awaitable<std::expected<KeyAvailability, provider::GetHsmConnectionError>>
update_key_availability(const BreltonSessionInternal& session, HsmKey key);

}  // namespace velmora::session
