#pragma once
// What the session tests share: a cluster provider over the pool fixture's fake bring-ups
// with every lookup wait at zero, sessions on it, a retry strategy that never waits, and
// driver sends answered from a script instead of an HSM, recorded with the waits asked for.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cluster/tests/pool_fixtures.hpp"
#include "dispatcher/log_targets.hpp"
#include "provider/availability_refreshes.hpp"
#include "provider/tests/provider_fixtures.hpp"
#include "session/binding/brelton_session.hpp"
#include "session/core/request_driver.hpp"
#include "support/log_capture.hpp"

namespace velmora::session::fixtures {

using namespace std::chrono_literals;

// Waits `wait` before each retry up to `retries` of them, then stops.
class FixedRetry final : public dispatcher::RetryStrategy {
public:
    explicit FixedRetry(std::uint64_t retries, std::chrono::nanoseconds wait = 0ns) : retries_(retries), wait_(wait) {}
    [[nodiscard]] std::string debug() const override { return "FixedRetry"; }
    [[nodiscard]] std::optional<std::chrono::nanoseconds> retry_wait_for_attempt(std::uint8_t attempt) const override {
        if (attempt > retries_) return std::nullopt;
        return wait_;
    }
    [[nodiscard]] std::unique_ptr<RetryStrategy> clone_box() const override { return std::make_unique<FixedRetry>(*this); }

private:
    std::uint64_t retries_;
    std::chrono::nanoseconds wait_;
};

inline marshaling::HsmResponse answer(std::uint32_t status, std::vector<std::uint8_t> payload = {}) {
    marshaling::HsmResponse r;
    r.header.status = status;
    r.payload = std::move(payload);
    return r;
}

// The connection went away under the request.
inline core::HsmConnectionError dropped() { return core::HsmConnectionError(core::HsmConnectionErrorKind::Disconnected); }
// The answer could not be read off the end-to-end channel.
inline core::HsmConnectionError garbled() {
    return core::HsmConnectionError::boxing(core::HsmConnectionErrorKind::E2eResponseProcessingError,
                                            core::FirmwareError(core::FirmwareErrorKind::HsmResponseProcessing));
}
// The HSM's end of the channel reports a broken session.
inline core::HsmConnectionError server_channel_broken() {
    return core::HsmConnectionError::server_response_error(
        core::FirmwareError::with_code(core::FirmwareErrorKind::InvalidSession, 139));
}

// The lines of a run as "level|message", in no particular order (a stream writes some of
// them from its own task), without the keep-alives' that may fall between.
inline std::vector<std::string> sorted_lines(const test_support::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
        if (r.target != dispatcher::detail::kKeepAliveTarget) out.push_back(std::to_string(r.level) + "|" + r.message);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Sends answered in order from a script (the last step repeats), each send recorded with
// the address it went to; waits recorded and never slept. A send whose answer is secret
// takes its step from the same script and moves the answer into secret memory.
class ScriptedIo {
public:
    using Step = std::function<SendOutcome(const connection::HsmConnection&, const marshaling::HsmRequest&)>;

    static Step reply(marshaling::HsmResponse response) {
        return [response](const auto&, const auto&) { return SendOutcome{response, true}; };
    }
    static Step fail(core::HsmConnectionError error, bool handed_over = true) {
        return [error, handed_over](const auto&, const auto&) { return SendOutcome{std::unexpected(error), handed_over}; };
    }

    ScriptedIo() = default;
    ScriptedIo(const ScriptedIo&) = delete;
    ScriptedIo& operator=(const ScriptedIo&) = delete;

    // A new script; what was recorded is forgotten.
    void script(std::vector<Step> steps) {
        std::lock_guard lock(mutex_);
        steps_.assign(steps.begin(), steps.end());
        sent_to_.clear();
        requests_.clear();
        waits_.clear();
    }
    [[nodiscard]] std::vector<std::string> sent_to() const {
        std::lock_guard lock(mutex_);
        return sent_to_;
    }
    [[nodiscard]] std::vector<marshaling::HsmRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    [[nodiscard]] std::vector<std::chrono::nanoseconds> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }
    [[nodiscard]] const DriverIo& io() const { return io_; }

    // The driver's wait: recorded, never waited (a manual clock that never moves).
    boost::asio::awaitable<void> record_wait(std::chrono::nanoseconds wait) const {
        std::lock_guard lock(mutex_);
        waits_.push_back(wait);
        co_return;
    }

private:
    boost::asio::awaitable<SendOutcome> send(connection::HsmConnection& connection, marshaling::HsmRequest request) {
        Step step;
        {
            std::lock_guard lock(mutex_);
            sent_to_.push_back(connection.display());
            requests_.push_back(request);
            if (steps_.empty()) throw std::logic_error("no scripted answer");
            step = steps_.front();
            if (steps_.size() > 1) steps_.pop_front();
        }
        co_return step(connection, request);
    }
    boost::asio::awaitable<SecretSendOutcome> send_secret(connection::HsmConnection& connection,
                                                          marshaling::HsmRequest request) {
        SendOutcome plain = co_await send(connection, std::move(request));
        if (!plain.result) co_return SecretSendOutcome{std::unexpected(std::move(plain.result.error())), plain.handed_over};
        co_return SecretSendOutcome{marshaling::to_secret_response(std::move(*plain.result)), plain.handed_over};
    }
    mutable std::mutex mutex_;
    std::deque<Step> steps_;
    std::vector<std::string> sent_to_;
    std::vector<marshaling::HsmRequest> requests_;
    mutable std::vector<std::chrono::nanoseconds> waits_;
    DriverIo io_ = DriverIo::scripted(
        {[this](connection::HsmConnection& c, marshaling::HsmRequest r) { return send(c, std::move(r)); },
         [this](connection::HsmConnection& c, marshaling::HsmRequest r) { return send_secret(c, std::move(r)); },
         [this](std::chrono::nanoseconds w) { return record_wait(w); }});
};

inline config::VelmoraCluster provider_entry(const std::vector<std::string>& hosts) {
    config::VelmoraCluster entry;
    entry.type = "ark1";
    entry.cluster.hsm_ca_file = "/nonexistent/ca.pem";
    for (const auto& h : hosts) entry.cluster.servers.push_back({h, 1792, true});
    return entry;
}

// Holds the availability refresh of one key handle while it lives, taken once no earlier
// refresh of the provider runs (a refresh's last sign is its end line, which wakes the wait
// on `logs`). Operations on the key join this refresh instead of asking the HSMs, so no
// refresh writes the key's record behind a test that counts requests; on release the
// joined waits end having learnt nothing.
class HeldAvailabilityRefresh {
public:
    HeldAvailabilityRefresh(provider::Ark1Connection& provider, std::uint64_t handle, const test_support::LogCapture& logs)
        : refreshes_(provider.availability_refreshes()), handle_(handle) {
        if (!logs.wait_until([this] { return refreshes_.size() == 0; })) {
            throw test_support::WaitExpired("an earlier availability refresh did not end");
        }
        held_ = refreshes_.join_or_start(handle, [] { return std::make_shared<provider::AvailabilityRefresh>(); });
    }
    ~HeldAvailabilityRefresh() {
        held_->outcome.close();
        refreshes_.remove_if_same(handle_, held_.get());
    }
    HeldAvailabilityRefresh(const HeldAvailabilityRefresh&) = delete;
    HeldAvailabilityRefresh& operator=(const HeldAvailabilityRefresh&) = delete;

private:
    provider::AvailabilityRefreshes& refreshes_;
    std::uint64_t handle_;
    std::shared_ptr<provider::AvailabilityRefresh> held_;
};

// A provider on fake HSMs "hsm-a", "hsm-b", ... and sessions on it.
class SessionFixture {
public:
    // `node_ids`: the node each host reports, in the order of `hosts` (default: one each).
    explicit SessionFixture(std::vector<std::string> hosts = {"hsm-a"},
                            const std::function<void(config::VelmoraCluster&)>& adjust = {},
                            const std::vector<std::uint32_t>& node_ids = {}) {
        for (std::size_t i = 0; i < node_ids.size() && i < hosts.size(); ++i) {
            connection::testing::FakeRecordShape shape;
            shape.node_id = node_ids[i];
            fx.backend->shape(hosts[i], shape);
        }
        auto entry = provider_entry(hosts);
        if (adjust) adjust(entry);
        auto created = fx.rt.run(provider::Ark1Connection::create(
            std::move(entry), std::nullopt, core::build_client_info(core::ClientKind::Ksp, std::string("test-os")),
            false, provider::testing::immediate_hooks(fx.hooks)));
        if (!created) throw std::runtime_error(created.error().display());
        provider = *created;
    }

    std::shared_ptr<BreltonSession> session(bool read_write = true) {
        return fx.rt.run(create_session(provider, read_write));
    }
    // A session whose strategy is `strategy` (null: retries off).
    std::shared_ptr<BreltonSession> session_with(std::unique_ptr<dispatcher::RetryStrategy> strategy) {
        auto s = session();
        s->internal().retry_strategy = std::move(strategy);
        return s;
    }
    std::shared_ptr<connection::HsmConnection> member(const std::string& host) {
        return fx.member(*provider->connection_pool(), host + ":1792");
    }
    std::size_t errors_on(const std::string& host) {
        auto metrics = member(host)->get_connection_metrics();
        if (!metrics) throw std::runtime_error("no metrics");
        return (*metrics)->error_timestamps().size();
    }
    // The provider's logged-in user; nullopt: nobody.
    void log_in(std::optional<codec::UserType> user) {
        if (!user) {
            fx.rt.run(provider->state_updater()->clear_login());
            return;
        }
        cluster::LoginRecord record;
        record.credentials.user_type = *user;
        fx.rt.run(provider->state_updater()->set_login(std::move(record)));
    }
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return fx.rt.run(std::move(op));
    }

    cluster::testing::PoolFixture fx;
    std::shared_ptr<provider::Ark1Connection> provider;
};

}  // namespace velmora::session::fixtures
