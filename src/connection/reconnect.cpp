#include "connection/reconnect.hpp"

#include "platform/log.hpp"

namespace velmora::connection {

namespace {

namespace asio = boost::asio;
using platform::LogLevel;
using StateKind = HsmConnectionState::Kind;
using Result = std::expected<void, core::HsmConnectionError>;

}  // namespace

asio::awaitable<bool> needs_reconnect(const HsmConnection& connection) {
    const HsmConnectionState state = co_await connection.state();
    switch (state.kind()) {
        case StateKind::Disconnected:
            co_return true;
        case StateKind::Ready: {
            const ConnectionHandles& h = *state.handles();
            co_return !connection.backend().servers_healthy(*h.connected) || !h.keep_alive_health->load();
        }
        case StateKind::Connected:
        case StateKind::Connecting:
        case StateKind::FailedAuthentication:
            break;
    }
    co_return false;
}

asio::awaitable<Result> disconnect_for_reconnect(std::shared_ptr<HsmConnection> connection, StateUpdaterRef updater) {
    auto guard = co_await StateAccess::lock(*connection).write();
    HsmConnectionState& state = StateAccess::state(*connection);
    if (state.kind() == StateKind::Connected || state.kind() == StateKind::Connecting) {
        co_return std::unexpected(core::HsmConnectionError(core::HsmConnectionErrorKind::ConnectingInProgress));
    }
    {
        // The old handles go now: the keep-alive is cancelled before the cluster clean-up.
        HsmConnectionState old = std::exchange(state, HsmConnectionState::disconnected());
    }
    // Still under the write lock: no accessor sees the connection half cleaned up.
    co_await run_cluster_cleanup(connection, std::move(updater));
    co_return Result{};
}

asio::awaitable<Result> try_reconnect(std::shared_ptr<HsmConnection> connection, StateUpdaterRef updater) {
    if (auto disconnected = co_await disconnect_for_reconnect(connection, updater); !disconnected) co_return disconnected;
    co_return co_await connect_hsm_connection(std::move(connection), std::move(updater));
}

asio::awaitable<void> reconnect_task(std::shared_ptr<HsmConnection> connection, StateUpdaterRef updater) {
    if (!co_await needs_reconnect(*connection)) co_return;
    const std::string hsm = connection->hsm_info().debug();
    platform::log(LogLevel::info, kHsmConnectionImplLogTarget, "Connection {} is unhealthy, attempting to reconnect", hsm);
    if (auto reconnected = co_await try_reconnect(connection, std::move(updater)); !reconnected) {
        platform::log(LogLevel::warn, kHsmConnectionImplLogTarget, "CC000: Failed to reconnect {}. Error: {}", hsm,
                      reconnected.error().display());
    }
}

}  // namespace velmora::connection
