/*
 * Takes one HSM connection from Disconnected to Ready and back by performing the steps that a
 * ConnectFsm names. connect_hsm_connection holds the loop: the machine names a step, the loop runs
 * it against the connection, its backend or the state updater, and the outcome goes back in as the
 * next event. A guard in the coroutine frame settles the connection if that loop is cancelled
 * midway. Clean-up disconnects first and then lets the state updater tidy the cluster's side, and
 * reconnect is that clean-up followed by a new connect.
 */
#include "connection/connection_lifecycle.hpp"

#include <boost/asio/this_coro.hpp>

#include "async/log_context.hpp"
#include "dispatcher/log_line.hpp"
#include "platform/log.hpp"

namespace velmora::connection {

namespace {

namespace asio = boost::asio;
using platform::LogLevel;
using Result = std::expected<void, core::HsmConnectionError>;

// The keep-alive worker of one connect, cancelled with the last handle.
ConnectionHandles start_keep_alive(HsmConnection& c, std::shared_ptr<const ConnectedHsm> connected,
                                   const asio::any_io_executor& executor) {
    // One flag shared by the worker and the returned handles, so that what the worker records
    // there can be read through the handles.
    auto health = std::make_shared<std::atomic<bool>>(true);
    // The target is taken from connected before the return statement moves connected into the
    // handles.
    auto target = c.backend().keep_alive_target(connected);
    auto task = async::spawn_with_log_context(
        executor, dispatcher::keep_alive_worker(c.backend().keep_alive_settings(), target, health, c.pool_notifier()));
    return ConnectionHandles{std::move(connected), std::make_shared<const KeepAliveTask>(
                                                       std::move(target), std::move(health), std::move(task))};
}

}  // namespace

// Lives in the connect's coroutine frame, so it is not file-local.
namespace connection_lifecycle_detail {

// Settles a connect abandoned half-way (its task cancelled): a Connecting or Connected
// that it set and nobody finished would refuse every later connect and reconnect. It
// holds a share of the connection for the settling task, which may outlive the connect.
class AbandonedConnect {
public:
    explicit AbandonedConnect(std::shared_ptr<HsmConnection> c) : c_(std::move(c)) {}
    AbandonedConnect(const AbandonedConnect&) = delete;
    AbandonedConnect& operator=(const AbandonedConnect&) = delete;
    ~AbandonedConnect() {
        // A destructor cannot await, so the settling goes to abandon_connect together with an
        // executor to run on. Without an epoch there is nothing to settle: a connect refused by
        // begin_connect never called own, and the state it met belongs to someone else.
        if (epoch_) (void)c_->abandon_connect(*epoch_, executor_);
    }
    // This connect set Connecting under `epoch`, running on `executor`.
    void own(std::uint64_t epoch, asio::any_io_executor executor) noexcept {
        epoch_ = epoch;
        executor_ = std::move(executor);
    }
    // The connect ran to its end.
    void finished() noexcept { epoch_.reset(); }

private:
    std::shared_ptr<HsmConnection> c_;
    std::optional<std::uint64_t> epoch_;
    asio::any_io_executor executor_;
};

}  // namespace connection_lifecycle_detail

using connection_lifecycle_detail::AbandonedConnect;

// The parameters live in the coroutine frame, so this share keeps c valid across the suspensions
// below even if the caller drops its own.
asio::awaitable<Result> connect_hsm_connection(std::shared_ptr<HsmConnection> connection, StateUpdaterRef updater) {
    HsmConnection& c = *connection;
    AbandonedConnect abandoned(connection);
    ConnectFsm fsm(c.display());
    const asio::any_io_executor executor = co_await asio::this_coro::executor;

    std::uint64_t epoch = 0;
    std::shared_ptr<const ConnectedHsm> connected;  // between the bring-up and the install
    std::uint32_t node_id = 0;
    std::uint32_t second_id = 0;
    std::shared_ptr<StateUpdater> state_updater;  // only for the state update
    ConnectFsm::Event event = ConnectFsm::Started{};
    for (;;) {
        // Each step has to leave a new event behind, since the previous one has been moved into
        // the machine.
        ConnectFsm::Action action = fsm.next(std::move(event));
        switch (action.step) {
            case ConnectFsm::Step::Log:
                dispatcher::write_lines({action.line});
                event = ConnectFsm::Completed{};
                break;
            case ConnectFsm::Step::BeginConnecting: {
                auto begun = co_await c.begin_connect();
                if (begun) {
                    epoch = *begun;
                    // Taken over before the next suspension point, so a cancellation from the
                    // bring-up onwards finds the epoch set and does not leave the connection in
                    // Connecting.
                    abandoned.own(epoch, executor);
                    event = ConnectFsm::Begun{};
                } else {
                    event = ConnectFsm::Begun{std::unexpected(std::move(begun.error()))};
                }
                break;
            }
            case ConnectFsm::Step::BringUp: {
                auto brought_up = co_await c.backend().bring_up(c);
                if (brought_up) {
                    connected = std::move(*brought_up);
                    // Copied out while connected is still held: Install moves it away, and
                    // StoreIdentifiers works from these copies.
                    node_id = connected->server_info_node_id();
                    second_id = connected->server_info_second_id();
                    event = ConnectFsm::BroughtUp{connected->fips_state()};
                } else {
                    event = ConnectFsm::BroughtUp{std::unexpected(std::move(brought_up.error()))};
                }
                break;
            }
            case ConnectFsm::Step::Install: {
                // The epoch lets install tell whether the state is still the Connecting this call
                // set; after a clean-up during the bring-up it refuses.
                auto installed = co_await c.install(epoch, start_keep_alive(c, std::move(connected), executor));
                event = ConnectFsm::Installed{std::move(installed)};
                break;
            }
            case ConnectFsm::Step::StoreIdentifiers:
                c.hsm_info().node_id().write(node_id);
                c.hsm_info().second_id().write(second_id);
                event = ConnectFsm::Completed{};
                break;
            case ConnectFsm::Step::FindUpdater:
                // An empty and an expired reference both lock to null, which the machine learns as
                // false. UpdateState dereferences the pointer unchecked, so it may follow only a
                // true answer.
                state_updater = updater.lock();
                event = ConnectFsm::UpdaterFound{state_updater != nullptr};
                break;
            case ConnectFsm::Step::UpdateState: {
                auto updated = co_await state_updater->update_hsm_connection(c);
                // Released at once, so that the connect does not keep the updater alive through
                // its remaining steps.
                state_updater.reset();
                event = ConnectFsm::Updated{std::move(updated)};
                break;
            }
            case ConnectFsm::Step::MarkFailedAuthentication: {
                auto marked = co_await c.mark_failed();
                event = ConnectFsm::Marked{std::move(marked)};
                break;
            }
            case ConnectFsm::Step::CleanUp:
                co_await cleanup_hsm_connection_state(c, updater);
                event = ConnectFsm::Completed{};
                break;
            case ConnectFsm::Step::BecomeReady: {
                auto ready = co_await c.become_ready();
                event = ConnectFsm::BecameReady{std::move(ready)};
                break;
            }
            case ConnectFsm::Step::Done:
                // Disarms the guard for a failed result as well as a good one: by now the machine
                // has run the steps that the failure called for.
                abandoned.finished();
                co_return std::move(action.result);
        }
    }
}

asio::awaitable<void> run_cluster_cleanup(HsmConnection& connection, StateUpdaterRef updater) {
    auto state_updater = updater.lock();
    if (!state_updater) co_return;
    platform::log(LogLevel::debug, kHsmConnectionImplLogTarget, "Cleaning up HSM connection state");
    if (auto cleaned = co_await state_updater->cleanup_hsm_connection(connection); !cleaned) {
        platform::log(LogLevel::warn, kHsmConnectionImplLogTarget, "Hsm connection cleanup failed: {}",
                      cleaned.error()->display());
    }
}

asio::awaitable<void> cleanup_hsm_connection_state(HsmConnection& connection, StateUpdaterRef updater) {
    co_await connection.disconnect();
    co_await run_cluster_cleanup(connection, std::move(updater));
}

asio::awaitable<Result> mark_failed_authentication(HsmConnection& connection) {
    co_return co_await connection.mark_failed();
}

asio::awaitable<Result> reconnect(std::shared_ptr<HsmConnection> connection, StateUpdaterRef updater) {
    co_await cleanup_hsm_connection_state(*connection, updater);
    co_return co_await connect_hsm_connection(std::move(connection), std::move(updater));
}

asio::awaitable<NodeMembership> probe_node_membership(std::shared_ptr<HsmConnection> connection,
                                                      std::function<bool(std::uint32_t)> contains, std::uint64_t word) {
    const std::optional<std::uint32_t> node_id = connection->read_node_id();
    // The test is on the presence of an identifier, not its value: 0 is passed to contains, while
    // a missing one short-circuits to false.
    const bool found = node_id && contains(*node_id);
    co_return NodeMembership{node_id, std::move(connection), found, word};
}

}  // namespace velmora::connection
