#pragma once
// Candidate connections for the load balancer in the conditions it tells apart, built
// over the connection layer's fake backend (no sockets), plus a clock and a shuffle
// that tests set.

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cluster/load_balancer.hpp"
#include "connection/tests/lifecycle_fakes.hpp"

namespace velmora::cluster::testing {

using namespace std::chrono_literals;
using connection::HsmConnection;
using Metrics = e2e::HsmConnectionMetrics;
using TimePoint = BalancerClock::TimePoint;

enum class Condition {
    Disconnected,          // no metrics: never a candidate
    Ready,                 // weighed by its metrics
    DeadDispatchers,       // Ready, but a reader or writer failed: weight 0
    FailedAuthentication,  // metrics readable, not usable: weight 0
};

class FakeClock final : public BalancerClock {
public:
    TimePoint now() const override { return now_at; }
    std::uint64_t milliseconds_since_boot() const override { return uptime_ms; }

    TimePoint now_at = std::chrono::steady_clock::now();
    std::uint64_t uptime_ms = 0;
};

// A seeded generator behind a lock: deterministic draws, callable from any thread.
inline RandomIndex seeded_random_index(std::uint64_t seed) {
    struct State {
        std::mutex mutex;
        std::mt19937_64 generator;
    };
    auto state = std::make_shared<State>();
    state->generator.seed(seed);
    return [state](std::size_t bound) {
        std::lock_guard lock(state->mutex);
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(state->generator);
    };
}

class CandidatesFixture {
public:
    std::shared_ptr<HsmConnection> make(const std::string& host, Condition condition) {
        auto pool = std::make_shared<connection::PoolConnectionSettings>();
        pool->client_info = core::build_client_info(core::ClientKind::Ksp, std::string("test-os"));
        pool->network_settings = tls::AddressTranslation::passthrough();
        pool->pool_notifier = notifier;
        auto c = HsmConnection::create(std::move(pool), connection::HsmInfo(host, 1792), nullptr, 5s, false, backend);
        switch (condition) {
            case Condition::Disconnected:
                break;
            case Condition::Ready:
                EXPECT_TRUE(rt.run(connection::connect_hsm_connection(c, updater)));
                break;
            case Condition::DeadDispatchers:
                EXPECT_TRUE(rt.run(connection::connect_hsm_connection(c, updater)));
                backend->fail_dispatchers_of(*c->get_server_connection().value());
                break;
            case Condition::FailedAuthentication:
                updater->update_error =
                    connection::testing::login_refused(core::LoginErrorKind::IncorrectAuthenticationCredentials);
                EXPECT_FALSE(rt.run(connection::connect_hsm_connection(c, updater)));
                updater->update_error.reset();
                break;
        }
        return c;
    }

    std::shared_ptr<Metrics> metrics(const std::shared_ptr<HsmConnection>& c) {
        return c->get_connection_metrics().value();
    }
    void record(const std::shared_ptr<HsmConnection>& c, int successes, int errors) {
        auto m = metrics(c);
        for (int i = 0; i < successes; ++i) m->add_success_metric();
        for (int i = 0; i < errors; ++i) m->add_error_metric();
    }
    std::vector<TimePoint> successes(const std::shared_ptr<HsmConnection>& c) {
        return metrics(c)->success_timestamps();
    }
    std::vector<TimePoint> errors(const std::shared_ptr<HsmConnection>& c) {
        return metrics(c)->error_timestamps();
    }

    // Messages written under `target` at `level`.
    std::vector<std::string> messages(std::string_view target, spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (const auto& r : logs.records()) {
            if (r.level == level && r.target == target) out.push_back(r.message);
        }
        return out;
    }

    test_support::LogCapture logs;  // for the whole test, so no task logs while the logger is swapped
    sim::ClientRuntime rt;
    std::shared_ptr<connection::testing::FakeBackend> backend = std::make_shared<connection::testing::FakeBackend>();
    std::shared_ptr<connection::testing::FakeStateUpdater> updater =
        std::make_shared<connection::testing::FakeStateUpdater>();
    dispatcher::HealthNotifier notifier = std::make_shared<async::Notifier>();
};

}  // namespace velmora::cluster::testing
