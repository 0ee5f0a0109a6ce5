#pragma once
// Keeping a persistent key's record of the nodes that hold it current enough to choose a
// connection for it, and saying whether enough nodes hold it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "provider/session_errors.hpp"
#include "session/core/session_state.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/node_set.hpp"

namespace velmora::session {

inline constexpr std::string_view kKeyAvailabilityLogTarget =
    "velmora_provider::ark1::session::key_management::key_availability_handler";

struct KeyAvailability {
    bool enough = false;
    std::uint64_t handle = 0;
};

// A session key is always enough. For a persistent key a refresh from every HSM starts
// on each call and runs to its end on its own (where every node answers from memory and
// none runs, there is nothing to ask and it ends in the call); the caller waits for it only
// when no connected HSM is recorded for the key, or when fewer than 2 nodes are (unless the
// cluster switched the check off). The connections are those the pool publishes; only
// while none is usable (a reconnect) does the call wait for the provider's lookup first.
[[nodiscard]] boost::asio::awaitable<std::expected<KeyAvailability, provider::GetHsmConnectionError>>
update_key_availability(const BreltonSessionInternal& session, HsmKey key);

// Named, not file-local: the join's coroutine frames hold a verdict.
namespace availability_detail {
enum class AvailNodeAnswer : std::uint8_t { Holds, Lacks, Recorded, Unknown };
struct AvailNodeVerdict {
    std::uint32_t node = 0;
    AvailNodeAnswer answer = AvailNodeAnswer::Unknown;
    bool operator==(const AvailNodeVerdict&) const = default;
};
// The refresh's verdicts, in connection order, into `out` (as long as `node_ids`) when every
// node answers from memory: its id is unknown or `recorded`. False when a node not
// recorded must be asked.
[[nodiscard]] bool verdicts_from_memory(std::span<const std::optional<std::uint32_t>> node_ids,
                                        const NodeSet& recorded, std::span<AvailNodeVerdict> out);
// Whether a caller goes on without waiting for the refresh it starts: a recorded node
// serves the key and enough nodes hold it, or nobody counts them (`check_disabled`).
[[nodiscard]] bool goes_on_without_refresh(bool recorded_serves, bool check_disabled, std::size_t recorded_nodes);
}  // namespace availability_detail

}  // namespace velmora::session
