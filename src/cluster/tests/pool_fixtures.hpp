#pragma once
// A connection pool without sockets: a backend whose bring-ups succeed or fail by host
// name, a discovery answer the test sets, and a monitor that only counts its checks
// unless a test asks for the real reconnect.

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cluster/connection_pool.hpp"
#include "connection/tests/lifecycle_fakes.hpp"

namespace velmora::cluster::testing {

using namespace std::chrono_literals;
using connection::HsmConnection;
using connection::HsmInfo;
using test_support::Counter;
using connection::testing::FakeRecordShape;
using connection::testing::FakeStateUpdater;
using StateKind = connection::HsmConnectionState::Kind;
using PoolResult = std::expected<std::shared_ptr<ConnectionPool>, ConnectionPoolError>;

inline core::HsmConnectionError send_failure(const std::string& text) {
    return core::HsmConnectionError::with_text(core::HsmConnectionErrorKind::FailedToSend, text);
}

// Bring-ups decided by host name: a host's scripted failures come first, then successes
// with the host's record shape. Without one, each address (host and port) reports a node
// id of its own (from 1000 on, by first bring-up): distinct addresses are distinct HSMs.
class HostBackend final : public connection::ConnectionBackend {
public:
    void fail(const std::string& host, core::HsmConnectionError error, int times = 1) {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < times; ++i) failures_[host].push_back(error);
    }
    // The host's bring-ups wait, until release(host) lets the first one go on.
    void hold(const std::string& host) {
        std::lock_guard lock(mutex_);
        holds_[host] = std::make_shared<async::Notifier>();
    }
    void release(const std::string& host) {
        std::lock_guard lock(mutex_);
        holds_.at(host)->notify_one();  // kept for it when it has not reached its wait yet
        holds_.erase(host);
    }
    // Bring-ups of the host that have returned.
    int ended(const std::string& host) const {
        std::lock_guard lock(mutex_);
        auto it = ended_.find(host);
        return it == ended_.end() ? 0 : it->second;
    }
    void shape(const std::string& host, FakeRecordShape s) {
        std::lock_guard lock(mutex_);
        shapes_[host] = s;
    }
    // The dispatchers of the host's current record failed.
    void fail_dispatchers_of(const connection::ConnectedHsm& record) {
        std::lock_guard lock(mutex_);
        for (const auto& made : made_) {
            if (auto live = made.lock(); live.get() == &record) unhealthy_.add(live);
        }
    }
    int bring_ups(const std::string& host) const {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(host);
        return it == counts_.end() ? 0 : it->second;
    }
    int total_bring_ups() const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& [host, count] : counts_) n += count;
        return n;
    }

    boost::asio::awaitable<connection::BringUpResult> bring_up(const HsmConnection& c) override {
        std::optional<core::HsmConnectionError> error;
        FakeRecordShape s;
        std::shared_ptr<async::Notifier> held;
        const std::string host = c.hsm_info().ip();
        {
            std::lock_guard lock(mutex_);
            ++counts_[host];
            if (auto it = holds_.find(host); it != holds_.end()) held = it->second;
            if (auto it = failures_.find(host); it != failures_.end() && !it->second.empty()) {
                error = it->second.front();
                it->second.pop_front();
            }
            if (auto it = shapes_.find(host); it != shapes_.end()) {
                s = it->second;
            } else {
                const std::string address = c.hsm_info().display();
                s.node_id = node_ids_.try_emplace(address, 1000 + static_cast<std::uint32_t>(node_ids_.size())).first->second;
            }
        }
        if (held) co_await held->notified();
        {
            std::lock_guard lock(mutex_);
            ++ended_[host];
        }
        ended_any.add();
        if (error) co_return std::unexpected(*error);
        auto record = connection::testing::fake_connected(c.hsm_info(), s);
        {
            std::lock_guard lock(mutex_);
            made_.push_back(record);
        }
        co_return record;
    }
    std::shared_ptr<dispatcher::KeepAliveTarget> keep_alive_target(
        std::shared_ptr<const connection::ConnectedHsm> connected) override {
        return std::make_shared<connection::testing::FakeKeepAlive>(std::move(connected), probes_, keep_alive_fails_);
    }
    bool servers_healthy(const connection::ConnectedHsm& connected) const override {
        std::lock_guard lock(mutex_);
        return !unhealthy_.holds(connected);
    }
    dispatcher::KeepAliveSettings keep_alive_settings() const override { return {std::chrono::hours(1), 3}; }

    // Bring-ups of any host that have returned.
    Counter ended_any;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<core::HsmConnectionError>> failures_;
    std::map<std::string, FakeRecordShape> shapes_;
    std::map<std::string, int> counts_;
    std::map<std::string, std::uint32_t> node_ids_;  // by address
    std::map<std::string, int> ended_;
    std::map<std::string, std::shared_ptr<async::Notifier>> holds_;
    std::vector<std::weak_ptr<const connection::ConnectedHsm>> made_;
    connection::testing::RecordSet unhealthy_;
    std::shared_ptr<Counter> probes_ = std::make_shared<Counter>();
    std::shared_ptr<std::atomic<bool>> keep_alive_fails_ = std::make_shared<std::atomic<bool>>(false);
};

// The monitor's waits, ended by the test instead of by time: a tick ends the wait under
// way (or the next one, when none is).
class ManualSleeps : public std::enable_shared_from_this<ManualSleeps> {
public:
    MonitorSleep sleeper() {
        return [self = shared_from_this()](std::chrono::steady_clock::duration d) {
            // Recorded at the call: a wait cut short before it ran still counts.
            {
                std::lock_guard lock(self->mutex_);
                self->asked_.push_back(d);
            }
            self->asks_.add();
            return wait(self);
        };
    }
    void tick() { ticks_.notify_one(); }
    // Every wait asked for, in order.
    std::vector<std::chrono::steady_clock::duration> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::size_t count() const { return asked().size(); }
    // Returns once the monitor has asked for `n` waits; false if it never does.
    bool asked_at_least(std::size_t n) const { return asks_.wait_for_at_least(n); }

private:
    static boost::asio::awaitable<void> wait(std::shared_ptr<ManualSleeps> self) { co_await self->ticks_.notified(); }

    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::duration> asked_;
    Counter asks_;
    async::Notifier ticks_;
};

// How many reconnect tasks the monitor started, counted as it starts them.
class ReconnectLog {
public:
    void add() { count_.add(); }
    int count() const { return static_cast<int>(count_.value()); }
    bool reached(std::size_t n) const { return count_.wait_for_at_least(n); }

private:
    Counter count_;
};

// The reconnect the counting hook hands the monitor: nothing to do.
inline boost::asio::awaitable<void> no_reconnect() { co_return; }

class PoolFixture {
public:
    PoolFixture() {
        hooks.backend = backend;
        hooks.discover = [this](std::shared_ptr<HsmConnection> member)
            -> boost::asio::awaitable<std::expected<std::vector<codec::NodeInfo>, core::InnerErrorBox>> {
            {
                std::lock_guard lock(mutex_);
                asked.push_back(member->hsm_info().ip());
            }
            if (discovery_error) co_return std::unexpected(*discovery_error);
            co_return discovered;
        };
        // Creation tests look at the connects of creation alone.
        hooks.monitor.period = std::chrono::hours(1);
        hooks.monitor.reconnect = [log = monitor_reconnects](std::shared_ptr<HsmConnection>, connection::StateUpdaterRef) {
            log->add();
            return no_reconnect();
        };
    }

    ConnectionPoolArgs args(const std::vector<std::string>& hosts, std::uint16_t port = 1792) {
        ConnectionPoolArgs a;
        for (const auto& h : hosts) a.servers.emplace_back(h, port);
        a.client_info = core::build_client_info(core::ClientKind::Ksp, std::string("test-os"));
        a.request_timeout = 5s;
        a.state_updater = updater;
        return a;
    }
    PoolResult create(ConnectionPoolArgs a) { return rt.run(ConnectionPool::create(std::move(a), hooks)); }
    std::shared_ptr<ConnectionPool> create_ok(const std::vector<std::string>& hosts) {
        auto pool = create(args(hosts));
        if (!pool) throw std::runtime_error(pool.error().display());
        return *pool;
    }

    std::set<std::string> hosts_of(const std::vector<std::shared_ptr<HsmConnection>>& members) const {
        std::set<std::string> out;
        for (const auto& m : members) out.insert(m->display());
        return out;
    }
    std::set<std::string> all_hosts(const ConnectionPool& pool) { return hosts_of(rt.run(pool.get_all_connections())); }
    // Also checks that the look that reads metrics finds the same members, each with its own.
    std::set<std::string> usable_hosts(const ConnectionPool& pool) {
        auto usable = hosts_of(pool.get_usable_connections());
        ReadCandidates read;
        pool.usable_read(read);
        std::vector<std::shared_ptr<HsmConnection>> members;
        for (const auto& c : read) {
            members.push_back(c.connection);
            const auto own = c.connection->get_connection_metrics();
            EXPECT_TRUE(own && c.metrics == *own) << c.connection->display();
        }
        EXPECT_EQ(hosts_of(members), usable);
        return usable;
    }
    std::shared_ptr<HsmConnection> member(const ConnectionPool& pool, const std::string& display) {
        for (auto& m : rt.run(pool.get_all_connections())) {
            if (m->display() == display) return m;
        }
        return nullptr;
    }
    StateKind kind(const std::shared_ptr<HsmConnection>& c) { return c->state().kind(); }

    // Messages under `target` at `level`, in order.
    std::vector<std::string> messages(std::string_view target, spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (const auto& r : logs.records()) {
            if (r.target == target && r.level == level) out.push_back(r.message);
        }
        return out;
    }
    std::size_t count(std::string_view target, spdlog::level::level_enum level, std::string_view fragment) const {
        std::size_t n = 0;
        for (const auto& m : messages(target, level)) n += m.find(fragment) != std::string::npos ? 1 : 0;
        return n;
    }
    std::vector<std::string> asked_members() {
        std::lock_guard lock(mutex_);
        return asked;
    }

    test_support::LogCapture logs;
    sim::ClientRuntime rt;  // outlives every pool and task of a test
    std::shared_ptr<HostBackend> backend = std::make_shared<HostBackend>();
    std::shared_ptr<FakeStateUpdater> updater = std::make_shared<FakeStateUpdater>();
    PoolHooks hooks;
    std::vector<codec::NodeInfo> discovered;
    std::optional<core::InnerErrorBox> discovery_error;
    std::shared_ptr<ReconnectLog> monitor_reconnects = std::make_shared<ReconnectLog>();

private:
    std::mutex mutex_;
    std::vector<std::string> asked;
};

}  // namespace velmora::cluster::testing
