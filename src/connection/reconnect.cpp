/*
 * Checks the health of a connection and replaces it when needed. reconnect_task drives
 * ReconnectFsm: it carries out the step the machine names and feeds the result back as the next
 * event, until the machine says Done. The disconnect gets the epoch of the state that was looked
 * at, which ties the decision to that state. try_reconnect runs the same disconnect and connect
 * directly, without a look or an epoch.
 */
#include "connection/reconnect.hpp"

#include "dispatcher/log_line.hpp"

namespace velmora::connection {

namespace {

namespace asio = boost::asio;
using Result = std::expected<void, core::HsmConnectionError>;

// Both health flags stay false outside Ready, so they mean something only together with the kind.
// The handles are dereferenced only in Ready.
ReconnectFsm::Looked look_at(const HsmConnection& connection, const HsmConnectionState& state) {
    ReconnectFsm::Looked looked{state.kind(), false, false};
    if (state.kind() == StateKind::Ready) {
        const ConnectionHandles& h = *state.handles();
        looked.servers_healthy = connection.backend().servers_healthy(*h.connected);
        looked.keep_alive_healthy = h.keep_alive->health().load();
    }
    return looked;
}

}  // namespace

// Uses the same look as the task, so both judge a connection by the same three facts.
bool needs_reconnect(const HsmConnection& connection) {
    const ReconnectFsm::Looked looked = look_at(connection, connection.state());
    return needs_reconnect(looked.kind, looked.servers_healthy, looked.keep_alive_healthy);
}

asio::awaitable<Result> disconnect_for_reconnect(HsmConnection& connection, StateUpdaterRef updater,
                                                 std::optional<std::uint64_t> looked_epoch) {
    auto guard = co_await connection.disconnect_for_reconnect(looked_epoch);
    // A refusal returns here, so the clean-up runs only after a disconnect that this call made
    // itself.
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    // Still under the transition lock: no other transition starts before the clean-up ends.
    co_await run_cluster_cleanup(connection, std::move(updater));
    co_return Result{};
}

asio::awaitable<Result> try_reconnect(std::shared_ptr<HsmConnection> connection, StateUpdaterRef updater) {
    // No epoch is passed, so a newer Ready is not spared. The transition lock is released when
    // this call returns, before the connect begins.
    if (auto disconnected = co_await disconnect_for_reconnect(*connection, updater); !disconnected) co_return disconnected;
    co_return co_await connect_hsm_connection(std::move(connection), std::move(updater));
}

asio::awaitable<void> reconnect_task(std::shared_ptr<HsmConnection> connection, StateUpdaterRef updater) {
    ReconnectFsm fsm(connection->hsm_info().debug());
    ReconnectFsm::Event event = ReconnectFsm::Started{};
    // Passes overlap: another task's connect may end between this look and the
    // guarded disconnect, and its fresh Ready must not be torn down.
    std::uint64_t looked_epoch = 0;
    for (;;) {
        ReconnectFsm::Action action = fsm.next(std::move(event));
        switch (action.step) {
            case ReconnectFsm::Step::Look: {
                // One snapshot supplies both the epoch and the kind. Reading the state twice could
                // pair the epoch of one state with the kind of another.
                const HsmConnectionState state = connection->state();
                looked_epoch = state.epoch();
                event = look_at(*connection, state);
                break;
            }
            case ReconnectFsm::Step::Log:
                dispatcher::write_lines({action.line});
                // Logging has no result, but the machine still needs an event to move on.
                event = ReconnectFsm::Completed{};
                break;
            case ReconnectFsm::Step::Disconnect: {
                auto disconnected = co_await disconnect_for_reconnect(*connection, updater, looked_epoch);
                event = ReconnectFsm::Disconnected{std::move(disconnected)};
                break;
            }
            case ReconnectFsm::Step::Connect: {
                // Both shares are copied, not moved, because the loop goes on using them.
                auto connected = co_await connect_hsm_connection(connection, updater);
                event = ReconnectFsm::Connected{std::move(connected)};
                break;
            }
            case ReconnectFsm::Step::Done:
                co_return;
        }
    }
}

}  // namespace velmora::connection
