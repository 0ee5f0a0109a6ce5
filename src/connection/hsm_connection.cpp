/*
 * Keeps the state of one HSM connection twice: in `machine_`, which decides whether a transition
 * is allowed, and in `published_`, the snapshot that accessors read. A transition takes
 * `transition_lock_`, asks the machine and then calls publish(), which takes `published_lock_`
 * inside it; that order of the two locks must be kept. A connect runs through begin_connect,
 * install with the epoch it was given, and become_ready or mark_failed, while abandon_connect
 * settles one that stopped half-way. The network work itself is delegated to a backend.
 */
#include "connection/hsm_connection.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "async/log_context.hpp"
#include "connection/keep_alive_request.hpp"

namespace velmora::connection {

namespace {

using ErrorKind = core::HsmConnectionErrorKind;

core::HsmConnectionError disconnected() { return core::HsmConnectionError(ErrorKind::Disconnected); }

// Null handles stand for any state without a record, so a connection that is still Connecting is
// reported as Disconnected too.
std::expected<std::uint32_t, core::HsmConnectionError> session_handle_of(const ConnectionHandles* handles,
                                                                         bool management) {
    if (handles == nullptr) return std::unexpected(disconnected());
    return management ? handles->connected->management_session_handle() : handles->connected->session_handle();
}

std::expected<std::shared_ptr<e2e::HsmConnectionMetrics>, core::HsmConnectionError> metrics_of(
    const ConnectionHandles* handles) {
    if (handles == nullptr) return std::unexpected(disconnected());
    return handles->connected->metrics();
}

class NetworkBackend final : public ConnectionBackend {
public:
    NetworkBackend(BringUpTimings timings, dispatcher::KeepAliveSettings keep_alive)
        : timings_(timings), keep_alive_(keep_alive) {}

    boost::asio::awaitable<BringUpResult> bring_up(const HsmConnection& c) override {
        // Checked first because the inputs below dereference the pointer.
        if (c.out_of_band_setup() == nullptr) {
            co_return std::unexpected(
                core::HsmConnectionError::with_text(ErrorKind::ImplementationError, "The connection has no out-of-band set-up."));
        }
        const BringUpInputs inputs{*c.out_of_band_setup(), c.connection_settings(), c.default_tls(),
                                   c.network_settings(),   c.hsm_info(),            c.client_info(),
                                   c.pool_notifier(),      c.single_connection()};
        // Awaited here instead of handing the awaitable on: `inputs` lives in this coroutine's
        // frame and so stays alive until the bring-up has finished.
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
    // Both pointers are replaced when null because the constructor and the accessors dereference
    // them without a check.
    if (!pool) pool = std::make_shared<const PoolConnectionSettings>();
    if (!backend) backend = make_network_backend();
    // The constructor must be public for make_shared, and the Private tag keeps outside code from
    // calling it. Shared ownership is required: abandon_connect relies on shared_from_this.
    return std::make_shared<HsmConnection>(Private{}, std::move(pool), std::move(hsm_info), std::move(out_of_band_setup),
                                           request_time_limit, single_connection, std::move(backend));
}

// `retry_strategy_` reads the member `pool_`, not the parameter, which has been moved from by
// then. This works because `pool_` is declared before it, and members are initialised in
// declaration order.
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

// The empty fallback is static so that the returned reference outlives the call.
const DefaultTlsMaterial& HsmConnection::default_tls() const noexcept {
    static const DefaultTlsMaterial none;
    return pool_->default_tls ? *pool_->default_tls : none;
}

// The accessors copy or look at what the last transition published.

BringUpResult HsmConnection::server_connection_published() const {
    if (const ConnectionHandles* h = published_.handles()) return h->connected;
    return std::unexpected(disconnected());
}

bool HsmConnection::healthy_published() const {
    // Must come first: Connecting and Disconnected have no handles, and the next line dereferences
    // them.
    if (published_.kind() != StateKind::Ready) return false;
    const ConnectionHandles& h = *published_.handles();
    return backend_->servers_healthy(*h.connected) && h.keep_alive->health().load();
}

BringUpResult HsmConnection::get_server_connection() const {
    std::shared_lock lock(published_lock_);
    return server_connection_published();
}

std::expected<std::uint32_t, core::HsmConnectionError> HsmConnection::get_session_handle() const {
    std::shared_lock lock(published_lock_);
    return session_handle_of(published_.handles(), false);
}

std::expected<std::uint32_t, core::HsmConnectionError> HsmConnection::get_management_session_handle() const {
    std::shared_lock lock(published_lock_);
    return session_handle_of(published_.handles(), true);
}

std::expected<std::shared_ptr<e2e::HsmConnectionMetrics>, core::HsmConnectionError>
HsmConnection::get_connection_metrics() const {
    std::shared_lock lock(published_lock_);
    return metrics_of(published_.handles());
}

// One lock covers both reads, so they describe the same state. In Connected or
// FailedAuthentication the metrics are present while `healthy` is false.
HsmConnection::MetricsAndHealth HsmConnection::metrics_and_health() const {
    std::shared_lock lock(published_lock_);
    return MetricsAndHealth{metrics_of(published_.handles()), healthy_published()};
}

HsmConnection::UsableRead HsmConnection::usable_read() const {
    std::shared_lock lock(published_lock_);
    if (!healthy_published()) return UsableRead{};
    // Healthy is Ready, which holds the connected record.
    return UsableRead{true, published_.handles()->connected->metrics()};
}

// Needs no `published_lock_`: the identifier is kept in `hsm_info_`, outside the published state,
// so publishing a disconnect does not clear it.
std::optional<std::uint32_t> HsmConnection::read_node_id() const { return hsm_info_.node_id().read(); }

bool HsmConnection::is_healthy() const {
    std::shared_lock lock(published_lock_);
    return healthy_published();
}

HsmConnectionState HsmConnection::state() const {
    std::shared_lock lock(published_lock_);
    return published_;
}

// The holder must not await a transition of this connection before dropping the guard, as that
// transition would wait for the guard itself.
boost::asio::awaitable<async::ReadGuard> HsmConnection::hold_state() const {
    co_return co_await transition_lock_.read();
}

// A wake-up says only that some transition was published, so each round checks the kind again and
// registers a new notifier. A wait for Ready that starts in Connecting is woken at Connected,
// finds the wrong kind, registers again and returns once Ready is seen.
boost::asio::awaitable<void> HsmConnection::state_reached(StateKind kind) const {
    for (;;) {
        auto woken = std::make_shared<async::Notifier>();
        bool reached = false;
        {
            std::unique_lock lock(published_lock_);
            reached = published_.kind() == kind;
            // Registered under the lock the next publication takes: it wakes this one.
            if (!reached) watchers_.push_back(woken);
        }
        if (reached) co_return;
        // Waits outside the block above, since the synchronous lock must not be held across a
        // suspension.
        co_await woken->notified();
    }
}

std::optional<ConnectionHandles> HsmConnection::publish(std::optional<ConnectionHandles> installed) {
    std::optional<ConnectionHandles> released;
    std::vector<std::shared_ptr<async::Notifier>> woken;
    {
        std::unique_lock lock(published_lock_);
        published_.kind_ = machine_.kind();
        published_.epoch_ = machine_.epoch();
        // Without `installed` the present handles stay, which is how become_ready carries those of
        // Connected into Ready.
        if (installed) published_.handles_ = std::move(installed);
        // Exchanged rather than moved: a moved-from optional still counts as engaged, and
        // handles() would go on returning a pointer.
        if (!holds_record(published_.kind_)) released = std::exchange(published_.handles_, std::nullopt);
        // Emptying the list under the lock means each waiter is woken once, and the notifying can
        // happen after the lock is free.
        woken.swap(watchers_);
    }
    // A notifier keeps the wake-up for a waiter that has not reached its wait yet.
    for (const auto& w : woken) w->notify_one();
    return released;
}

boost::asio::awaitable<std::expected<std::uint64_t, core::HsmConnectionError>> HsmConnection::begin_connect() {
    auto guard = co_await transition_lock_.write();
    auto epoch = machine_.begin_connect();
    // A refused connect publishes nothing, so readers and waiters notice no change. On success the
    // epoch goes back to the caller, who passes it to install or abandon_connect.
    if (epoch) publish();
    co_return epoch;
}

boost::asio::awaitable<ConnectResult> HsmConnection::install(std::uint64_t epoch, ConnectionHandles handles) {
    auto guard = co_await transition_lock_.write();
    auto installed = machine_.install(epoch);
    if (!installed) {
        guard.unlock();
        // `handles` go with this frame: the record and its keep-alive are released.
        co_return installed;
    }
    publish(std::move(handles));
    co_return installed;
}

boost::asio::awaitable<ConnectResult> HsmConnection::become_ready() {
    auto guard = co_await transition_lock_.write();
    auto ready = machine_.become_ready();
    if (ready) publish();
    co_return ready;
}

boost::asio::awaitable<ConnectResult> HsmConnection::mark_failed() {
    auto guard = co_await transition_lock_.write();
    // The record stays published after a refused login, so the accessors still return it, but the
    // connection reads as unhealthy because its kind is not Ready.
    auto marked = machine_.mark_failed_authentication();
    if (marked) publish();
    co_return marked;
}

boost::asio::awaitable<void> HsmConnection::disconnect() {
    auto guard = co_await transition_lock_.write();
    machine_.disconnect();
    std::optional<ConnectionHandles> released = publish();
    // Unlocked by hand because `released` was declared after `guard` and would be destroyed before
    // it, with the transition lock still held.
    guard.unlock();
    // `released` goes here: its keep-alive is cancelled, its record released once no
    // request holds it.
}

boost::asio::awaitable<std::expected<async::WriteGuard, core::HsmConnectionError>>
HsmConnection::disconnect_for_reconnect(std::optional<std::uint64_t> looked_epoch) {
    auto guard = co_await transition_lock_.write();
    // On refusal nothing is published, and the lock is freed as the guard goes out of scope.
    if (auto disconnected = machine_.disconnect_for_reconnect(looked_epoch); !disconnected) {
        co_return std::unexpected(std::move(disconnected.error()));
    }
    // The old handles go now: the keep-alive is cancelled before the caller's clean-up,
    // and readers see Disconnected while it runs.
    publish();
    // The lock moves out with the result, so the caller has to drop the guard before awaiting
    // another transition of this connection.
    co_return std::move(guard);
}

bool HsmConnection::abandon_connect(std::uint64_t epoch, const boost::asio::any_io_executor& executor) {
    // The caller must still own a reference to the connection: on the busy path shared_from_this
    // throws if none is left.
    auto guard = transition_lock_.try_write();
    if (!guard) {
        // Someone holds the lock for a moment; the caller cannot wait for it, a task can.
        async::spawn_with_log_context(executor, settle_abandoned(shared_from_this(), epoch)).detach();
        return false;
    }
    std::optional<ConnectionHandles> released;
    // If the machine declines this epoch, the published state is left alone. The result is true
    // all the same, as no task is needed to finish the job.
    if (machine_.abandon(epoch)) released = publish();
    guard->unlock();
    return true;
}

// Static, with the connection passed by value: the detached task may outlive its caller, and the
// copy in its frame keeps the connection alive until the lock has been obtained and released.
boost::asio::awaitable<void> HsmConnection::settle_abandoned(std::shared_ptr<HsmConnection> self, std::uint64_t epoch) {
    auto guard = co_await self->transition_lock_.write();
    std::optional<ConnectionHandles> released;
    if (self->machine_.abandon(epoch)) released = self->publish();
    guard.unlock();
}

std::string HsmConnection::debug() const { return fmt::format("HsmConnection {{ hsm_info: {} }}", hsm_info_.debug()); }

}  // namespace velmora::connection
