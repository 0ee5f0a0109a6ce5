#pragma once
// The transitions of one HsmConnection: connect (bring-up, keep-alive, hand-over to the
// pool's state updater, Ready), clean-up back to Disconnected, the marking of a
// connection whose login failed, reconnect, and the node-membership probe of the key
// synchronisation.
//
// The order of a connect and the rules of each transition are the state machines of
// lifecycle_fsm.hpp; these coroutines perform their actions. Every transition takes the
// transition lock for one look-and-set only; no lock is held across the bring-up or a
// call of the state updater.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "connection/hsm_connection.hpp"
#include "connection/lifecycle_fsm.hpp"
#include "core/device_errors.hpp"
#include "core/management_errors.hpp"

namespace velmora::connection {

// The pool's side of connect and clean-up, reached through a weak reference: an empty
// or expired reference means there is none and its steps are skipped. Both steps are
// awaited, so they borrow the connection for the call only.
class StateUpdater {
public:
    virtual ~StateUpdater() = default;
    // Logs the provider's current user in on the new connection, if there is one.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, StateUpdateError>> update_hsm_connection(
        HsmConnection& connection) = 0;
    // Cleans up what the cluster keeps for the connection. It may run while the
    // connection's transition lock is held, so it must not start a transition of it.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> cleanup_hsm_connection(
        HsmConnection& connection) = 0;
};

using StateUpdaterRef = std::weak_ptr<StateUpdater>;

// Disconnected to Ready. Refused at once with ConnectingInProgress (Connected,
// Connecting) or InvalidStateTransition (Ready, FailedAuthentication). A failed bring-up
// cleans up and returns its error; a bring-up overtaken by a clean-up (the state is no
// longer the Connecting this call set) is released and answers InvalidStateTransition
// from the state found to Connected; a failed state update marks or cleans up and
// answers Login or InitializationError. A connect abandoned half-way (its task
// cancelled) leaves the connection Disconnected: at once, or, when someone holds the
// transition lock at that moment, as soon as it is released. It takes a share of the
// connection: settling an abandoned connect is a task of its own that may outlive the caller.
[[nodiscard]] boost::asio::awaitable<std::expected<void, core::HsmConnectionError>> connect_hsm_connection(
    std::shared_ptr<HsmConnection> connection, StateUpdaterRef updater = {});

// Disconnected whatever the state was (the keep-alive of the old state is cancelled),
// then the state updater's clean-up. Never fails.
boost::asio::awaitable<void> cleanup_hsm_connection_state(HsmConnection& connection, StateUpdaterRef updater = {});

// The state updater's part of a clean-up: DEBUG "Cleaning up HSM connection state",
// then its cleanup_hsm_connection (a failure is logged at WARN). Nothing without one.
boost::asio::awaitable<void> run_cluster_cleanup(HsmConnection& connection, StateUpdaterRef updater);

// Connected to FailedAuthentication, keeping the handles; any other state answers
// InvalidStateTransition to FailedAuthentication and stays.
[[nodiscard]] boost::asio::awaitable<std::expected<void, core::HsmConnectionError>> mark_failed_authentication(
    HsmConnection& connection);

// Clean-up, then connect, with the same state updater (a share, as connect takes one).
[[nodiscard]] boost::asio::awaitable<std::expected<void, core::HsmConnectionError>> reconnect(
    std::shared_ptr<HsmConnection> connection, StateUpdaterRef updater = {});

struct NodeMembership {
    std::optional<std::uint32_t> node_id;
    std::shared_ptr<HsmConnection> connection;
    bool found = false;
    std::uint64_t word = 0;
};

// Whether the connection's node identifier is among the caller's nodes. Without a node
// identifier `contains` is not asked and the answer is not found. `word` comes back as
// given, and the connection with it (a share), for a caller that probes several at once.
[[nodiscard]] boost::asio::awaitable<NodeMembership> probe_node_membership(
    std::shared_ptr<HsmConnection> connection, std::function<bool(std::uint32_t)> contains, std::uint64_t word);

}  // namespace velmora::connection
