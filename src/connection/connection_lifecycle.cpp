#include "connection/connection_lifecycle.hpp"

#include <boost/asio/this_coro.hpp>

#include "async/log_context.hpp"
#include "core/login_user_errors.hpp"
#include "platform/log.hpp"

namespace velmora::connection {

namespace {

namespace asio = boost::asio;
using platform::LogLevel;
using ErrorKind = core::HsmConnectionErrorKind;
using StateKind = HsmConnectionState::Kind;
using Result = std::expected<void, core::HsmConnectionError>;

template <class... Args>
void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    platform::log(level, kHsmConnectionImplLogTarget, format, std::forward<Args>(args)...);
}

core::HsmConnectionError transition_error(StateKind from, StateKind to) {
    return core::HsmConnectionError::invalid_state_transition(from, to);
}

// Step 1 of connect: Disconnected becomes Connecting under a fresh epoch.
asio::awaitable<std::expected<std::uint64_t, core::HsmConnectionError>> begin_connecting(HsmConnection& c) {
    auto guard = co_await StateAccess::lock(c).write();
    HsmConnectionState& state = StateAccess::state(c);
    switch (state.kind()) {
        case StateKind::Disconnected:
            state = HsmConnectionState::connecting();
            co_return ++StateAccess::connect_epoch(c);
        case StateKind::Connected:
        case StateKind::Connecting:
            co_return std::unexpected(core::HsmConnectionError(ErrorKind::ConnectingInProgress));
        case StateKind::Ready:
        case StateKind::FailedAuthentication:
            break;
    }
    co_return std::unexpected(transition_error(state.kind(), StateKind::Connecting));
}

// Step 7: the keep-alive worker of this connect, cancelled with the last handle.
ConnectionHandles start_keep_alive(HsmConnection& c, std::shared_ptr<const ConnectedHsm> connected,
                                   const asio::any_io_executor& executor) {
    auto failures = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto health = std::make_shared<std::atomic<bool>>(true);
    auto target = c.backend().keep_alive_target(connected);
    auto task = async::spawn_with_log_context(
        executor, dispatcher::keep_alive_worker(c.backend().keep_alive_settings(), failures, target, health,
                                                c.pool_notifier()));
    return ConnectionHandles{std::move(connected), std::move(failures),
                             std::make_shared<KeepAliveTask>(std::move(target), std::move(task)), std::move(health)};
}

// Step 8: install the record, unless this connect's Connecting was overtaken.
asio::awaitable<Result> install_connected(HsmConnection& c, std::uint64_t epoch, ConnectionHandles handles) {
    auto guard = co_await StateAccess::lock(c).write();
    HsmConnectionState& state = StateAccess::state(c);
    if (state.kind() != StateKind::Connecting || StateAccess::connect_epoch(c) != epoch) {
        const StateKind found = state.kind();
        guard.unlock();
        // `handles` goes with this frame: the record and its keep-alive are released.
        co_return std::unexpected(transition_error(found, StateKind::Connected));
    }
    state = HsmConnectionState::connected(std::move(handles));
    co_return Result{};
}

// Step 10.
asio::awaitable<Result> become_ready(HsmConnection& c) {
    auto guard = co_await StateAccess::lock(c).write();
    HsmConnectionState& state = StateAccess::state(c);
    switch (state.kind()) {
        case StateKind::Connected:
            state = HsmConnectionState::ready(*state.handles());
            co_return Result{};
        case StateKind::Connecting:
            co_return std::unexpected(core::HsmConnectionError(ErrorKind::ConnectingInProgress));
        case StateKind::Disconnected:
            co_return std::unexpected(core::HsmConnectionError(ErrorKind::Disconnected));
        case StateKind::Ready:
        case StateKind::FailedAuthentication:
            break;
    }
    co_return std::unexpected(transition_error(state.kind(), StateKind::Ready));
}

// Step 11: a refused state update.
asio::awaitable<core::HsmConnectionError> handle_update_failure(std::shared_ptr<HsmConnection> c, StateUpdaterRef updater,
                                                                StateUpdateError error) {
    if (reaction_to(error) == StateUpdateReaction::MarkFailedAuthentication) {
        if (auto marked = co_await mark_failed_authentication(c); !marked) {
            log(LogLevel::err, "Failed to mark connection as failed authentication, falling back to disconnected. {}.",
                marked.error().display());
            co_await cleanup_hsm_connection_state(c, updater);
        }
    } else {
        co_await cleanup_hsm_connection_state(c, updater);
    }
    if (error.kind() == core::UpdateHsmConnectionErrorKind::Login) {
        if (const auto* login = error.payload_as<core::LoginError>()) {
            co_return core::HsmConnectionError::login(core::InnerErrorBox(*login), c->display());
        }
    }
    co_return core::HsmConnectionError::boxing(ErrorKind::InitializationError, std::move(error));
}

// Back to Disconnected, if the Connecting or Connected found is the one the connect of
// `epoch` set. Only under the state write lock.
void disconnect_if_ours(HsmConnection& c, std::uint64_t epoch, async::WriteGuard& guard) {
    HsmConnectionState& state = StateAccess::state(c);
    const bool ours = state.kind() == StateKind::Connecting || state.kind() == StateKind::Connected;
    if (!ours || StateAccess::connect_epoch(c) != epoch) return;
    HsmConnectionState old = std::exchange(state, HsmConnectionState::disconnected());
    guard.unlock();
    // `old` goes here: its keep-alive is cancelled.
}

asio::awaitable<void> settle_abandoned(std::shared_ptr<HsmConnection> c, std::uint64_t epoch) {
    auto guard = co_await StateAccess::lock(*c).write();
    disconnect_if_ours(*c, epoch, guard);
}

// Settles a connect abandoned half-way (its task cancelled): a Connecting or Connected
// that it set and nobody finished would refuse every later connect and reconnect.
class AbandonedConnect {
public:
    explicit AbandonedConnect(std::shared_ptr<HsmConnection> c) : c_(std::move(c)) {}
    AbandonedConnect(const AbandonedConnect&) = delete;
    AbandonedConnect& operator=(const AbandonedConnect&) = delete;
    ~AbandonedConnect() {
        if (!epoch_) return;
        if (auto guard = StateAccess::lock(*c_).try_write()) {
            disconnect_if_ours(*c_, *epoch_, *guard);
            return;
        }
        // Someone holds the lock for a moment; a destructor cannot wait for it, a task can.
        async::spawn_with_log_context(executor_, settle_abandoned(c_, *epoch_)).detach();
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

asio::awaitable<Result> connect_steps(std::shared_ptr<HsmConnection> connection, StateUpdaterRef updater,
                                      AbandonedConnect& abandoned);

}  // namespace

StateUpdateReaction reaction_to(const StateUpdateError& error) noexcept {
    using L = core::LoginErrorKind;
    if (error.kind() == core::UpdateHsmConnectionErrorKind::MfaCredentials) {
        return StateUpdateReaction::MarkFailedAuthentication;
    }
    const auto* login = error.payload_as<core::LoginError>();
    if (login == nullptr) return StateUpdateReaction::CleanUp;
    switch (login->kind()) {
        case L::Mfa:
        case L::NotImplemented:
        case L::CryptoOfficerLoginDuringReadOnlySession:
        case L::IncorrectAuthenticationCredentials:
        case L::InvalidRole:
        case L::UserLocked:
            return StateUpdateReaction::MarkFailedAuthentication;
        case L::AlreadyLoggedIn:
        case L::AnotherUserAlreadyLoggedIn:
        case L::AuthenticationCredentialRetrievalFailure:
        case L::Device:
        case L::Provider:
        case L::InternalError:
        case L::InvalidSession:
            break;
    }
    return StateUpdateReaction::CleanUp;
}

asio::awaitable<Result> connect_hsm_connection(std::shared_ptr<HsmConnection> connection, StateUpdaterRef updater) {
    AbandonedConnect abandoned(connection);
    auto result = co_await connect_steps(std::move(connection), std::move(updater), abandoned);
    abandoned.finished();
    co_return result;
}

namespace {

asio::awaitable<Result> connect_steps(std::shared_ptr<HsmConnection> connection, StateUpdaterRef updater,
                                      AbandonedConnect& abandoned) {
    HsmConnection& c = *connection;
    auto epoch = co_await begin_connecting(c);
    if (!epoch) co_return std::unexpected(std::move(epoch.error()));
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    abandoned.own(*epoch, executor);

    log(LogLevel::info, "HSM {} is connecting", c.display());
    auto brought_up = co_await c.backend().bring_up(c);
    if (!brought_up) {
        co_await cleanup_hsm_connection_state(connection, updater);
        co_return std::unexpected(std::move(brought_up.error()));
    }
    std::shared_ptr<const ConnectedHsm> connected = std::move(*brought_up);
    log(LogLevel::info, "HSM {} has fips state {}", c.display(), connected->fips_state());

    const std::uint32_t node_id = connected->server_info_node_id();
    const std::uint32_t second_id = connected->server_info_second_id();

    auto handles = start_keep_alive(c, std::move(connected), executor);
    if (auto installed = co_await install_connected(c, *epoch, std::move(handles)); !installed) {
        co_return installed;
    }
    // Only an installed record names the HSM: an overtaken bring-up leaves the cells alone.
    co_await c.hsm_info().node_id().write(node_id);
    co_await c.hsm_info().second_id().write(second_id);
    log(LogLevel::info, "Updating the state of HSM {}", c.display());

    if (auto state_updater = updater.lock()) {
        log(LogLevel::debug, "Updating internal HSM connection state");
        auto updated = co_await state_updater->update_hsm_connection(connection);
        state_updater.reset();
        if (!updated) co_return std::unexpected(co_await handle_update_failure(connection, updater, std::move(updated.error())));
    }

    if (auto ready = co_await become_ready(c); !ready) co_return ready;
    log(LogLevel::info, "HSM {} is connected and ready", c.display());
    co_return Result{};
}

}  // namespace

asio::awaitable<void> run_cluster_cleanup(std::shared_ptr<HsmConnection> connection, StateUpdaterRef updater) {
    auto state_updater = updater.lock();
    if (!state_updater) co_return;
    log(LogLevel::debug, "Cleaning up HSM connection state");
    if (auto cleaned = co_await state_updater->cleanup_hsm_connection(connection); !cleaned) {
        log(LogLevel::warn, "Hsm connection cleanup failed: {}", cleaned.error()->display());
    }
}

asio::awaitable<void> cleanup_hsm_connection_state(std::shared_ptr<HsmConnection> connection, StateUpdaterRef updater) {
    {
        auto guard = co_await StateAccess::lock(*connection).write();
        HsmConnectionState old = std::exchange(StateAccess::state(*connection), HsmConnectionState::disconnected());
        guard.unlock();
        // `old` goes here: its keep-alive is cancelled, its record released once no
        // request holds it.
    }
    co_await run_cluster_cleanup(std::move(connection), std::move(updater));
}

asio::awaitable<Result> mark_failed_authentication(std::shared_ptr<HsmConnection> connection) {
    auto guard = co_await StateAccess::lock(*connection).write();
    HsmConnectionState& state = StateAccess::state(*connection);
    if (state.kind() != StateKind::Connected) {
        co_return std::unexpected(transition_error(state.kind(), StateKind::FailedAuthentication));
    }
    state = HsmConnectionState::failed_authentication(*state.handles());
    co_return Result{};
}

asio::awaitable<Result> reconnect(std::shared_ptr<HsmConnection> connection, StateUpdaterRef updater) {
    co_await cleanup_hsm_connection_state(connection, updater);
    co_return co_await connect_hsm_connection(std::move(connection), std::move(updater));
}

asio::awaitable<NodeMembership> probe_node_membership(std::shared_ptr<HsmConnection> connection,
                                                      std::function<bool(std::uint32_t)> contains, std::uint64_t word) {
    const std::optional<std::uint32_t> node_id = co_await connection->read_node_id();
    const bool found = node_id && contains(*node_id);
    co_return NodeMembership{node_id, std::move(connection), found, word};
}

}  // namespace velmora::connection
