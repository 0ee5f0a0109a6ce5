#pragma once
// Keeping a persistent key's record of the nodes that hold it current enough to choose a
// connection for it, and saying whether enough nodes hold it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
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
// on each call and runs to its end on its own; the caller waits for it only when no
// connected HSM is recorded for the key, or when fewer than 2 nodes are (unless the
// cluster switched the check off).
[[nodiscard]] boost::asio::awaitable<std::expected<KeyAvailability, provider::GetHsmConnectionError>>
update_key_availability(const BreltonSessionInternal& session, HsmKey key);

// The same as far as it goes without waiting, on the caller's executor: the answer, or the
// rest of it to await. The refresh task has started either way unless the connections
// have to be waited for.
using AvailabilitySoFar =
    std::variant<std::expected<KeyAvailability, provider::GetHsmConnectionError>,
                 boost::asio::awaitable<std::expected<KeyAvailability, provider::GetHsmConnectionError>>>;
[[nodiscard]] AvailabilitySoFar update_key_availability_now(const BreltonSessionInternal& session, const HsmKey& key,
                                                            const boost::asio::any_io_executor& executor);

// Named, not file-local: the join's coroutine frames hold a verdict.
namespace availability_detail {
enum class AvailNodeAnswer : std::uint8_t { Holds, Lacks, Recorded, Unknown };
struct AvailNodeVerdict {
    std::uint32_t node = 0;
    AvailNodeAnswer answer = AvailNodeAnswer::Unknown;
    bool operator==(const AvailNodeVerdict&) const = default;
};
// A connection's node id as read without waiting: nothing while it is still being read,
// an empty id when it is not known.
using ReadNodeId = std::optional<std::optional<std::uint32_t>>;
// The refresh's verdicts, in connection order, into `out` (as long as `node_ids`) when every
// node answers from memory: its id is read at once and is either unknown or `recorded`.
// False when a node id must be waited for or a node not recorded must be asked.
[[nodiscard]] bool verdicts_at_once(std::span<const ReadNodeId> node_ids, const NodeSet& recorded,
                                    std::span<AvailNodeVerdict> out);
// Whether a caller goes on without waiting for the refresh it starts, known before the
// refresh task does: a recorded node serves the key (`recorded_at_once`, nothing when that
// has to be awaited) and enough nodes hold it, or nobody counts them (`check_disabled`).
[[nodiscard]] bool enough_at_once(std::optional<bool> recorded_at_once, bool check_disabled,
                                  std::size_t recorded_nodes);
}  // namespace availability_detail

}  // namespace velmora::session
