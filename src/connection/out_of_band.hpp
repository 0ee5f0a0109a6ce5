#pragma once
// The out-of-band task of one HSM connection bring-up: it reads what the connection's
// dispatchers could not match to a pending request and hands cluster information to
// the pool and mitigation answers to the task waiting for them.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "connection/cluster_info.hpp"
#include "connection/hsm_info.hpp"
#include "connection/mitigation_tracker.hpp"
#include "core/error_catalog.hpp"
#include "marshaling/packet.hpp"

namespace velmora::connection {

inline constexpr std::string_view kOutOfBandLogTarget =
    "velmora_provider::ark1::hsm_connection::server_connection::out_of_band";

// Header msg_type values of the messages the task understands.
inline constexpr std::uint8_t CLUSTER_INFO_MSG_TYPE = 0x55;
inline constexpr std::uint8_t PERSISTENT_KEY_MITIGATION_RESPONSE_MSG_TYPE = 0x6C;

using OutOfBandReceiver = async::Receiver<marshaling::HsmResponse>;

// Handling a cluster-information message: PayloadTooSmall, Message (text),
// Internal (the wrapped error).
VELMORA_CATALOG_ERROR(OutOfBandError, PayloadTooSmall, Message, Internal);

// Handling a mitigation answer: AcquireTracker (wrapped), ProcessResponse (wrapped),
// SenderNodeIdUnavailable, TrackerNotFound (key handle), NodeTrackerNotFound (node id,
// key handle). Not the error of the mitigation itself, which core declares.
VELMORA_CATALOG_ERROR(PersistentKeyMitigationError, AcquireTracker, ProcessResponse, SenderNodeIdUnavailable,
                      TrackerNotFound, NodeTrackerNotFound);

// The pool's side of the out-of-band task, owned by the task. Every pool member has its
// own; it reaches the pool only through a weak reference.
class ClusterMessageHandler {
public:
    virtual ~ClusterMessageHandler() = default;

    // ClusterMessageHandler { cluster_info_filepath: ... }
    [[nodiscard]] virtual std::string debug() const = 0;

    // Brings the pool in line with the message. False only when the pool no longer
    // exists; an outdated version is still a success.
    [[nodiscard]] virtual boost::asio::awaitable<bool> apply_cluster_info(ClusterInfoMessage message) = 0;

    // The pool's reference to its mitigation tracker (possibly never set or expired), or
    // nullopt when the pool no longer exists. Completes at once.
    [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::weak_ptr<PersistentKeyMitigationTracker>>>
    mitigation_trackers() = 0;
};

// What the pool gives each of its connections so that a bring-up can make the handler
// of its out-of-band task.
class OutOfBandSetup {
public:
    virtual ~OutOfBandSetup() = default;
    [[nodiscard]] virtual std::unique_ptr<ClusterMessageHandler> make_handler() const = 0;
};

// Runs until every sending end of the channel is gone and nothing is queued. Messages
// are handled one at a time in queue order; a failing message is logged and dropped.
[[nodiscard]] boost::asio::awaitable<void> process_out_of_band_messages(HsmInfo hsm_info, OutOfBandReceiver receiver,
                                                                        std::unique_ptr<ClusterMessageHandler> handler);

// One message of each kind; the caller awaits them at once (they keep references).
[[nodiscard]] boost::asio::awaitable<std::expected<void, OutOfBandError>> handle_cluster_info_message(
    marshaling::HsmResponse message, const HsmInfo& hsm_info, ClusterMessageHandler& handler);
[[nodiscard]] boost::asio::awaitable<std::expected<void, PersistentKeyMitigationError>>
handle_persistent_key_mitigation_message(marshaling::HsmResponse message, const HsmInfo& hsm_info,
                                         ClusterMessageHandler& handler);

}  // namespace velmora::connection
