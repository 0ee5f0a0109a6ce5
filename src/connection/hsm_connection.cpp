#include "connection/hsm_connection.hpp"

#include <fmt/format.h>

#include "connection/keep_alive_request.hpp"

namespace velmora::connection {

namespace {

using ErrorKind = core::HsmConnectionErrorKind;

core::HsmConnectionError disconnected() { return core::HsmConnectionError(ErrorKind::Disconnected); }

std::expected<std::uint32_t, core::HsmConnectionError> session_handle_of(const BringUpResult& connected,
                                                                         bool management) {
    if (!connected) return std::unexpected(connected.error());
    return management ? (*connected)->management_session_handle() : (*connected)->session_handle();
}

std::expected<std::shared_ptr<e2e::HsmConnectionMetrics>, core::HsmConnectionError> metrics_of(
    BringUpResult connected) {
    if (!connected) return std::unexpected(std::move(connected.error()));
    return (*connected)->metrics();
}

class NetworkBackend final : public ConnectionBackend {
public:
    NetworkBackend(BringUpTimings timings, dispatcher::KeepAliveSettings keep_alive)
        : timings_(timings), keep_alive_(keep_alive) {}

    boost::asio::awaitable<BringUpResult> bring_up(const HsmConnection& c) override {
        if (c.out_of_band_setup() == nullptr) {
            co_return std::unexpected(
                core::HsmConnectionError::with_text(ErrorKind::ImplementationError, "The connection has no out-of-band set-up."));
        }
        const BringUpInputs inputs{*c.out_of_band_setup(), c.connection_settings(), c.default_tls(),
                                   c.network_settings(),   c.hsm_info(),            c.client_info(),
                                   c.pool_notifier(),      c.single_connection()};
        co_return co_await establish_hsm_connection(inputs, timings_);
    }
    std::shared_ptr<dispatcher::KeepAliveTarget> keep_alive_target(std::shared_ptr<const ConnectedHsm> connected) override {
        return std::make_shared<ConnectedHsmKeepAlive>(std::move(connected));
    }
    bool servers_healthy(const ConnectedHsm& connected) const override { return server_connection_is_healthy(connected); }
    dispatcher::KeepAliveSettings keep_alive_settings() const override { return keep_alive_; }

private:
    BringUpTimings timings_;
    dispatcher::KeepAliveSettings keep_alive_;
};

}  // namespace

std::shared_ptr<ConnectionBackend> make_network_backend(BringUpTimings timings, dispatcher::KeepAliveSettings keep_alive) {
    return std::make_shared<NetworkBackend>(timings, keep_alive);
}

std::shared_ptr<HsmConnection> HsmConnection::create(std::shared_ptr<const PoolConnectionSettings> pool,
                                                     HsmInfo hsm_info,
                                                     std::shared_ptr<const OutOfBandSetup> out_of_band_setup,
                                                     std::chrono::nanoseconds request_time_limit, bool single_connection,
                                                     std::shared_ptr<ConnectionBackend> backend) {
    if (!pool) pool = std::make_shared<const PoolConnectionSettings>();
    if (!backend) backend = make_network_backend();
    return std::make_shared<HsmConnection>(Private{}, std::move(pool), std::move(hsm_info), std::move(out_of_band_setup),
                                           request_time_limit, single_connection, std::move(backend));
}

HsmConnection::HsmConnection(Private, std::shared_ptr<const PoolConnectionSettings> pool, HsmInfo hsm_info,
                             std::shared_ptr<const OutOfBandSetup> out_of_band_setup,
                             std::chrono::nanoseconds request_time_limit, bool single_connection,
                             std::shared_ptr<ConnectionBackend> backend)
    : pool_(std::move(pool)),
      hsm_info_(std::move(hsm_info)),
      out_of_band_setup_(std::move(out_of_band_setup)),
      request_time_limit_(request_time_limit),
      retry_strategy_(pool_->retry_strategy ? pool_->retry_strategy->clone_box() : nullptr),
      single_connection_(single_connection),
      backend_(std::move(backend)) {}

const DefaultTlsMaterial& HsmConnection::default_tls() const noexcept {
    static const DefaultTlsMaterial none;
    return pool_->default_tls ? *pool_->default_tls : none;
}

// The accessors below take the state lock at once when no transition holds or waits for
// it, and wait for it (in a frame of its own) only otherwise.

BringUpResult HsmConnection::server_connection_under_lock() const {
    if (handles_) return handles_->connected;
    return std::unexpected(disconnected());
}

boost::asio::awaitable<BringUpResult> HsmConnection::get_server_connection() const {
    if (auto now = state_lock_.try_borrow_read()) co_return server_connection_under_lock();
    auto guard = co_await state_lock_.read();
    co_return server_connection_under_lock();
}

boost::asio::awaitable<std::expected<std::uint32_t, core::HsmConnectionError>> HsmConnection::get_session_handle() const {
    if (auto now = state_lock_.try_borrow_read()) co_return session_handle_of(server_connection_under_lock(), false);
    auto guard = co_await state_lock_.read();
    co_return session_handle_of(server_connection_under_lock(), false);
}

std::optional<BringUpResult> HsmConnection::try_server_connection() const {
    auto guard = state_lock_.try_borrow_read();
    if (!guard) return std::nullopt;
    return server_connection_under_lock();
}

std::optional<std::expected<std::uint32_t, core::HsmConnectionError>> HsmConnection::try_session_handle() const {
    auto guard = state_lock_.try_borrow_read();
    if (!guard) return std::nullopt;
    return session_handle_of(server_connection_under_lock(), false);
}

boost::asio::awaitable<std::expected<std::uint32_t, core::HsmConnectionError>>
HsmConnection::get_management_session_handle() const {
    if (auto now = state_lock_.try_borrow_read()) co_return session_handle_of(server_connection_under_lock(), true);
    auto guard = co_await state_lock_.read();
    co_return session_handle_of(server_connection_under_lock(), true);
}

boost::asio::awaitable<std::expected<std::shared_ptr<e2e::HsmConnectionMetrics>, core::HsmConnectionError>>
HsmConnection::get_connection_metrics() const {
    if (auto now = try_connection_metrics()) co_return std::move(*now);
    co_return metrics_of(co_await get_server_connection());
}

std::optional<std::expected<std::shared_ptr<e2e::HsmConnectionMetrics>, core::HsmConnectionError>>
HsmConnection::try_connection_metrics() const {
    auto guard = state_lock_.try_borrow_read();
    if (!guard) return std::nullopt;
    return metrics_of(server_connection_under_lock());
}

std::optional<HsmConnection::MetricsAndHealth> HsmConnection::try_metrics_and_health() const {
    auto guard = state_lock_.try_borrow_read();
    if (!guard) return std::nullopt;
    return MetricsAndHealth{metrics_of(server_connection_under_lock()), healthy_under_lock()};
}

std::optional<HsmConnection::UsableRead> HsmConnection::try_usable_read() const {
    auto guard = state_lock_.try_borrow_read();
    if (!guard) return std::nullopt;
    if (!healthy_under_lock()) return UsableRead{};
    // Healthy is Ready, which holds the connected record.
    return UsableRead{true, handles_->connected->metrics()};
}

boost::asio::awaitable<std::optional<std::uint32_t>> HsmConnection::read_node_id() const {
    if (auto now = try_read_node_id()) co_return *now;
    co_return co_await hsm_info_.node_id().read();
}

std::optional<std::optional<std::uint32_t>> HsmConnection::try_read_node_id() const {
    return hsm_info_.node_id().try_read();
}

bool HsmConnection::healthy_under_lock() const {
    if (machine_.kind() != StateKind::Ready) return false;
    return backend_->servers_healthy(*handles_->connected) && handles_->keep_alive->health().load();
}

boost::asio::awaitable<bool> HsmConnection::is_healthy() const {
    if (auto now = try_is_healthy()) co_return *now;
    auto guard = co_await state_lock_.read();
    co_return healthy_under_lock();
}

std::optional<bool> HsmConnection::try_is_healthy() const {
    auto guard = state_lock_.try_borrow_read();
    if (!guard) return std::nullopt;
    return healthy_under_lock();
}

boost::asio::awaitable<HsmConnectionState> HsmConnection::state() const {
    if (auto now = state_lock_.try_borrow_read()) co_return snapshot();
    auto guard = co_await state_lock_.read();
    co_return snapshot();
}

std::optional<HsmConnectionState> HsmConnection::try_state() const {
    auto guard = state_lock_.try_borrow_read();
    if (!guard) return std::nullopt;
    return snapshot();
}

boost::asio::awaitable<async::ReadGuard> HsmConnection::hold_state() const { co_return co_await state_lock_.read(); }

boost::asio::awaitable<void> HsmConnection::state_reached(StateKind kind) const {
    for (;;) {
        auto woken = std::make_shared<async::Notifier>();
        {
            auto guard = co_await state_lock_.read();
            if (machine_.kind() == kind) co_return;
            // Registered while no transition can run: the next one wakes it.
            std::lock_guard lock(watchers_mutex_);
            watchers_.push_back(woken);
        }
        co_await woken->notified();
    }
}

std::optional<ConnectionHandles> HsmConnection::settle_handles() {
    std::optional<ConnectionHandles> released;
    if (!holds_record(machine_.kind())) released = std::exchange(handles_, std::nullopt);
    std::vector<std::shared_ptr<async::Notifier>> woken;
    {
        std::lock_guard lock(watchers_mutex_);
        woken.swap(watchers_);
    }
    // A notifier keeps the wake-up for a waiter that has not reached its wait yet.
    for (const auto& w : woken) w->notify_one();
    return released;
}

boost::asio::awaitable<std::expected<std::uint64_t, core::HsmConnectionError>> HsmConnection::begin_connect() {
    auto guard = co_await state_lock_.write();
    auto epoch = machine_.begin_connect();
    if (epoch) settle_handles();
    co_return epoch;
}

boost::asio::awaitable<ConnectResult> HsmConnection::install(std::uint64_t epoch, ConnectionHandles handles) {
    auto guard = co_await state_lock_.write();
    auto installed = machine_.install(epoch);
    if (!installed) {
        guard.unlock();
        // `handles` go with this frame: the record and its keep-alive are released.
        co_return installed;
    }
    handles_ = std::move(handles);
    settle_handles();
    co_return installed;
}

boost::asio::awaitable<ConnectResult> HsmConnection::become_ready() {
    auto guard = co_await state_lock_.write();
    auto ready = machine_.become_ready();
    if (ready) settle_handles();
    co_return ready;
}

boost::asio::awaitable<ConnectResult> HsmConnection::mark_failed() {
    auto guard = co_await state_lock_.write();
    auto marked = machine_.mark_failed_authentication();
    if (marked) settle_handles();
    co_return marked;
}

boost::asio::awaitable<void> HsmConnection::disconnect() {
    auto guard = co_await state_lock_.write();
    machine_.disconnect();
    std::optional<ConnectionHandles> released = settle_handles();
    guard.unlock();
    // `released` goes here: its keep-alive is cancelled, its record released once no
    // request holds it.
}

boost::asio::awaitable<std::expected<async::WriteGuard, core::HsmConnectionError>>
HsmConnection::disconnect_for_reconnect() {
    auto guard = co_await state_lock_.write();
    if (auto disconnected = machine_.disconnect_for_reconnect(); !disconnected) {
        co_return std::unexpected(std::move(disconnected.error()));
    }
    // The old handles go now: the keep-alive is cancelled before the caller's clean-up.
    settle_handles();
    co_return std::move(guard);
}

bool HsmConnection::try_abandon_connect(std::uint64_t epoch) {
    auto guard = state_lock_.try_write();
    if (!guard) return false;
    std::optional<ConnectionHandles> released;
    if (machine_.abandon(epoch)) released = settle_handles();
    guard->unlock();
    return true;
}

boost::asio::awaitable<void> HsmConnection::abandon_connect(std::uint64_t epoch) {
    auto guard = co_await state_lock_.write();
    std::optional<ConnectionHandles> released;
    if (machine_.abandon(epoch)) released = settle_handles();
    guard.unlock();
}

std::string HsmConnection::debug() const { return fmt::format("HsmConnection {{ hsm_info: {} }}", hsm_info_.debug()); }

}  // namespace velmora::connection
