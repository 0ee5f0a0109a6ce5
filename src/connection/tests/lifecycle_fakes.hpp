#pragma once
// Stand-ins for the network side of an HsmConnection (bring-up, keep-alive target,
// dispatcher health) and for the pool's state updater, so the state machine runs
// without sockets.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/notifier.hpp"
#include "connection/connection_lifecycle.hpp"
#include "connection/hsm_connection.hpp"
#include "connection/tests/test_support.hpp"
#include "core/login_user_errors.hpp"
#include "dispatcher/dispatcher_error.hpp"
#include "e2e/e2e_channel.hpp"
#include "sim/client_runtime.hpp"
#include "support/log_capture.hpp"

namespace velmora::connection::testing {

using namespace std::chrono_literals;
using StateKind = HsmConnectionState::Kind;

// What a fake bring-up reports.
struct FakeRecordShape {
    bool single = false;
    std::uint32_t management_handle = 0x2A;
    std::uint32_t crypto_handle = 0x3A;
    std::uint32_t fips_state = 2;
    std::uint32_t node_id = 7;
    std::uint32_t second_id = 9;
};

// The socket of a record that has none: every request finds the line gone.
class UnreachableSender final : public e2e::RequestSender {
public:
    [[nodiscard]] boost::asio::awaitable<e2e::DispatchResult> send_dispatched_request(marshaling::HsmRequest,
                                                                                      std::chrono::nanoseconds) override {
        co_return std::unexpected(dispatcher::DispatcherError::disconnected("The fake record has no socket."));
    }
};

// A channel with fixed keys over that sender: a request sent on a fake record is sealed
// and then fails as a lost connection, as on a line that dropped.
inline std::shared_ptr<e2e::E2eChannel> unreachable_channel() {
    const std::vector<std::uint8_t> master(48, 0x5A);
    const std::vector<std::uint8_t> random(32, 0xA5);
    auto records = e2e::RecordLayer::from_master_secret(e2e::RecordCipher::Aes128Gcm, "SHA256", master, random, random,
                                                        e2e::RecordRole::Client);
    if (!records) throw std::runtime_error(records.error().display());
    return std::make_shared<e2e::E2eChannel>(e2e::E2eConnector(std::move(*records)));
}

// A connected record without sockets: its server connections carry session handles, and
// a request sent on one fails as disconnected. `released` counts it when its last holder
// lets go.
inline std::shared_ptr<const ConnectedHsm> fake_connected(const HsmInfo& hsm, const FakeRecordShape& shape,
                                                          std::shared_ptr<Counter> released = nullptr) {
    const auto server = [](std::uint32_t handle) {
        HsmServerConnection c;
        c.e2e = std::make_shared<e2e::ServerConnection>(
            e2e::ServerConnection{std::make_shared<UnreachableSender>(), unreachable_channel(), handle});
        return c;
    };
    codec::ServerDetails details{};
    for (int i = 0; i < 4; ++i) {
        details[static_cast<std::size_t>(16 + i)] = static_cast<std::uint8_t>(shape.node_id >> (8 * i));
        details[static_cast<std::size_t>(20 + i)] = static_cast<std::uint8_t>(shape.second_id >> (8 * i));
    }
    ServerConnectionSet set = shape.single
                                  ? ServerConnectionSet(ServerConnectionSet::Single{server(shape.management_handle)})
                                  : ServerConnectionSet(ServerConnectionSet::Separate{server(shape.management_handle),
                                                                                       server(shape.crypto_handle)});
    auto key = secret_alloc::SecretVec::with_capacity(codec::kPasswordKeySize);
    if (!key.resize(codec::kPasswordKeySize)) throw std::bad_alloc();
    auto* record = new ConnectedHsm(hsm, std::make_shared<e2e::HsmConnectionMetrics>(),
                                    codec::ServerInformation{details, std::move(key)},
                                    codec::AppInitializeResult{}, std::move(set), 0, shape.fips_state);
    return std::shared_ptr<const ConnectedHsm>(record, [released = std::move(released)](const ConnectedHsm* r) {
        delete r;
        if (released) released->add();
    });
}

// Records picked out by identity while they live: a released record's address may be
// reused by a new one, which must not count as picked.
class RecordSet {
public:
    void add(const std::shared_ptr<const ConnectedHsm>& record) { records_.emplace_back(record, record.get()); }
    [[nodiscard]] bool holds(const ConnectedHsm& record) const {
        for (const auto& [weak, address] : records_) {
            if (address == &record && !weak.expired()) return true;
        }
        return false;
    }

private:
    std::vector<std::pair<std::weak_ptr<const ConnectedHsm>, const ConnectedHsm*>> records_;
};

class FakeKeepAlive final : public dispatcher::KeepAliveTarget {
public:
    FakeKeepAlive(std::shared_ptr<const ConnectedHsm> connected, std::shared_ptr<Counter> probes,
                  std::shared_ptr<std::atomic<bool>> fail)
        : connected_(std::move(connected)), probes_(std::move(probes)), fail_(std::move(fail)) {}
    std::string keep_alive_name() const override { return connected_->hsm_info().debug(); }
    boost::asio::awaitable<std::expected<void, std::string>> keep_alive() override {
        probes_->add();
        if (fail_->load()) co_return std::unexpected(std::string("no answer"));
        co_return std::expected<void, std::string>{};
    }
    void clear_pending() override {}

private:
    std::shared_ptr<const ConnectedHsm> connected_;  // as the real target: it keeps the record
    std::shared_ptr<Counter> probes_;
    std::shared_ptr<std::atomic<bool>> fail_;
};

class FakeBackend final : public ConnectionBackend {
public:
    struct Outcome {
        std::optional<core::HsmConnectionError> error;
        FakeRecordShape shape;
        bool gated = false;  // waits for open_gate()
    };

    // Later bring-ups take the next outcome; an empty script succeeds with `shape`.
    void script(Outcome o) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(o));
    }
    // Lets the oldest gated bring-up that is still held pass; with none held, the next one
    // to begin. Each has a gate of its own, taken as it begins: which one passes must not
    // depend on which reached its wait first.
    void open_gate() {
        std::shared_ptr<async::Notifier> gate;
        {
            std::lock_guard lock(mutex_);
            if (held_.empty()) {
                ++opened_ahead_;
                return;
            }
            gate = std::move(held_.front());
            held_.pop_front();
        }
        gate->notify_one();
    }

    boost::asio::awaitable<BringUpResult> bring_up(const HsmConnection& c) override {
        auto [o, gate] = next();
        started.add();
        if (gate) co_await gate->notified();
        if (o.error) co_return std::unexpected(*o.error);
        auto record = fake_connected(c.hsm_info(), o.shape, released);
        {
            std::lock_guard lock(mutex_);
            made_.push_back(record);
        }
        co_return record;
    }
    std::shared_ptr<dispatcher::KeepAliveTarget> keep_alive_target(std::shared_ptr<const ConnectedHsm> connected) override {
        return std::make_shared<FakeKeepAlive>(std::move(connected), probes, keep_alive_fails);
    }
    bool servers_healthy(const ConnectedHsm& connected) const override {
        std::lock_guard lock(mutex_);
        return healthy.load() && !unhealthy_.holds(connected);
    }
    // One record's dispatchers failed.
    void fail_dispatchers_of(const ConnectedHsm& connected) {
        std::lock_guard lock(mutex_);
        for (const auto& made : made_) {
            if (auto live = made.lock(); live.get() == &connected) unhealthy_.add(live);
        }
    }
    dispatcher::KeepAliveSettings keep_alive_settings() const override { return {20ms, 3}; }

    // The records made so far, held weakly.
    std::vector<std::weak_ptr<const ConnectedHsm>> made() const {
        std::lock_guard lock(mutex_);
        return made_;
    }

    // Bring-ups begun, records released, keep-alive attempts.
    Counter started;
    std::shared_ptr<Counter> released = std::make_shared<Counter>();
    std::shared_ptr<Counter> probes = std::make_shared<Counter>();
    std::atomic<bool> healthy{true};
    std::shared_ptr<std::atomic<bool>> keep_alive_fails = std::make_shared<std::atomic<bool>>(false);
    FakeRecordShape shape;

private:
    std::pair<Outcome, std::shared_ptr<async::Notifier>> next() {
        std::lock_guard lock(mutex_);
        if (script_.empty()) return {Outcome{std::nullopt, shape, false}, nullptr};
        Outcome o = std::move(script_.front());
        script_.pop_front();
        std::shared_ptr<async::Notifier> gate;
        if (o.gated && opened_ahead_ > 0) {
            --opened_ahead_;
        } else if (o.gated) {
            gate = std::make_shared<async::Notifier>();
            held_.push_back(gate);
        }
        return {std::move(o), std::move(gate)};
    }

    mutable std::mutex mutex_;
    std::deque<Outcome> script_;
    std::vector<std::weak_ptr<const ConnectedHsm>> made_;
    RecordSet unhealthy_;
    std::deque<std::shared_ptr<async::Notifier>> held_;  // gated bring-ups, oldest first
    std::size_t opened_ahead_ = 0;                       // openings no held bring-up took
};

class FakeStateUpdater final : public StateUpdater {
public:
    boost::asio::awaitable<std::expected<void, StateUpdateError>> update_hsm_connection(
        HsmConnection& connection) override {
        const auto state = connection.state();
        {
            std::lock_guard lock(mutex_);
            seen_at_update_.push_back(state.kind());
        }
        updates.add();
        if (during_update) co_await during_update(connection);
        if (update_error) co_return std::unexpected(*update_error);
        co_return std::expected<void, StateUpdateError>{};
    }
    boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> cleanup_hsm_connection(
        HsmConnection& connection) override {
        cleanups.add();
        if (during_cleanup) co_await during_cleanup(connection);
        if (cleanup_error) co_return std::unexpected(*cleanup_error);
        co_return std::expected<void, core::InnerErrorBox>{};
    }

    std::vector<StateKind> seen_at_update() const {
        std::lock_guard lock(mutex_);
        return seen_at_update_;
    }

    std::optional<StateUpdateError> update_error;
    std::function<boost::asio::awaitable<void>(HsmConnection&)> during_update;
    std::optional<core::InnerErrorBox> cleanup_error;
    std::function<boost::asio::awaitable<void>(HsmConnection&)> during_cleanup;
    // State updates that have seen the state, clean-ups begun.
    Counter updates;
    Counter cleanups;

private:
    mutable std::mutex mutex_;
    std::vector<StateKind> seen_at_update_;
};

inline StateUpdateError login_refused(core::LoginErrorKind kind) {
    return StateUpdateError(core::UpdateHsmConnectionErrorKind::Login,
                            {core::Field::value(core::InnerErrorBox(core::LoginError(kind)))});
}
inline StateUpdateError mfa_present() { return StateUpdateError(core::UpdateHsmConnectionErrorKind::MfaCredentials); }

// Runs `op` on the runtime without waiting for it.
template <class T>
std::future<T> start(sim::ClientRuntime& rt, boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(rt.executor(), std::move(op), boost::asio::use_future);
}

// The messages written under the connection's own target at `level`.
inline std::vector<std::string> messages_at(const test_support::LogCapture& logs, spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
        if (r.level == level && r.target == kHsmConnectionImplLogTarget) out.push_back(r.message);
    }
    return out;
}

// A pool of one connection over the fake backend.
class FakeConnectionFixture {
public:
    std::shared_ptr<HsmConnection> make_connection(bool single = false) {
        backend->shape.single = single;
        auto pool = std::make_shared<PoolConnectionSettings>();
        pool->client_info = core::build_client_info(core::ClientKind::Ksp, std::string("test-os"));
        pool->network_settings = tls::AddressTranslation::passthrough();
        pool->pool_notifier = notifier;
        return HsmConnection::create(std::move(pool), HsmInfo("10.0.0.1", 1792), nullptr, 5s, single, backend);
    }

    std::expected<void, core::HsmConnectionError> connect(const std::shared_ptr<HsmConnection>& c, bool with_updater = true) {
        return rt.run(connect_hsm_connection(c, with_updater ? StateUpdaterRef(updater) : StateUpdaterRef()));
    }
    StateKind kind(const std::shared_ptr<HsmConnection>& c) { return c->state().kind(); }

    // Captures for the whole test, so no task logs while the logger is swapped.
    test_support::LogCapture logs;
    sim::ClientRuntime rt;  // outlives every task
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<FakeStateUpdater> updater = std::make_shared<FakeStateUpdater>();
    dispatcher::HealthNotifier notifier = std::make_shared<async::Notifier>();
};

}  // namespace velmora::connection::testing
