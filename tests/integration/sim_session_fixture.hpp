#pragma once
// Base of the tests that run sessions against a simulated cluster of two or three nodes: the
// provider built from the cluster's written configuration, its member for each node, and
// one read-write session.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cluster/state_updater.hpp"
#include "common/config_file.hpp"
#include "connection/hsm_connection.hpp"
#include "marshaling/username.hpp"
#include "provider/provider_factory.hpp"
#include "session/binding/brelton_session.hpp"
#include "sim/client_runtime.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_cluster_fixture.hpp"
#include "support/log_capture.hpp"

namespace velmora::sim::testing {

inline constexpr std::chrono::seconds kSessionLongWait{120};

// Quick connects and pool retries; keep-alive and monitor rounds too rare to show up.
inline provider::ProviderHooks quick_session_hooks() {
    using namespace std::chrono_literals;
    connection::BringUpTimings timings;
    timings.request_limit = 30s;
    timings.connect_schedule.attempt_limit = 30s;
    timings.connect_schedule.retries = 1;
    timings.connect_schedule.base_delay = 10ms;
    timings.connect_schedule.max_delay = 20ms;
    provider::ProviderHooks hooks;
    hooks.pool.backend = connection::make_network_backend(timings, {std::chrono::minutes(10), 3});
    hooks.pool.monitor.period = std::chrono::minutes(10);
    hooks.pool_retry_initial = 10ms;
    hooks.pool_retry_maximum = 20ms;
    return hooks;
}

class SimSessionSuite : public SimClusterSuite {
protected:
    // Starts the nodes, builds the provider with `hooks` and opens the session; call it
    // through ASSERT_NO_FATAL_FAILURE.
    // `cluster_options`, when not empty, is the JSON object text of the cluster's "options".
    void start_session(SimCluster::Options options, provider::ProviderHooks hooks = quick_session_hooks(),
                       const std::string& cluster_options = {}) {
        cluster_ = std::make_unique<SimCluster>(*pki_, std::move(options));
        auto written = cluster_->write_config(dir_, {}, cluster_options);
        auto text = common::read_config_file(written.path);
        ASSERT_TRUE(text.has_value());
        auto sdk = common::SdkConfig::create(*text);
        ASSERT_TRUE(sdk.has_value());
        auto built = rt_.run(provider::instantiate_cluster_providers(
                                 sdk->config().clusters,
                                 core::build_client_info(core::ClientKind::Ksp, std::string("test-os")), std::nullopt,
                                 std::move(hooks)),
                             kSessionLongWait);
        ASSERT_EQ(built.size(), 1u);
        ASSERT_TRUE(built.front().has_value()) << built.front().error().display();
        provider_ = *built.front();
        for (const auto& member : rt_.run(provider_->connection_pool()->get_all_connections())) {
            for (std::size_t i = 0; i < cluster_->size() && i < members_.size(); ++i) {
                if (member->hsm_info().ip() == cluster_->host(i)) members_[i] = member;
            }
        }
        for (std::size_t i = 0; i < cluster_->size() && i < members_.size(); ++i) ASSERT_NE(members_[i], nullptr) << "node " << i;
        session_ = rt_.run(session::create_session(provider_, true));
    }
    // Each connection sends its first keep-alive on a task of its own right after its
    // connect, and start_session does not wait for it: a test that counts the requests an
    // operation sends waits here first. Call it through ASSERT_NO_FATAL_FAILURE.
    void wait_for_first_keep_alives() {
        for (std::size_t i = 0; i < cluster_->size() && i < members_.size(); ++i) {
            ASSERT_TRUE(logs_.wait_for(spdlog::level::trace, "Keep-alive processed for " + members_[i]->hsm_info().ip()))
                << members_[i]->display();
        }
    }
    // Records a login of `type` in the provider without asking an HSM; none: logged out.
    // Approving a quorum token needs the user's name as well.
    void log_in(std::optional<codec::UserType> type, std::optional<std::string> name = std::nullopt) {
        if (!type) {
            rt_.run(provider_->state_updater()->clear_login());
            return;
        }
        cluster::LoginRecord record;
        record.credentials.user_type = *type;
        if (name) record.credentials.username = marshaling::new_fixed_username(*name).value();
        rt_.run(provider_->state_updater()->set_login(std::move(record)));
    }
    void TearDown() override {
        session_.reset();
        members_ = {};
        provider_.reset();
        cluster_.reset();
        SimClusterSuite::TearDown();
    }

    // Declared before the runtime, so it outlives every thread that logs into it.
    test_support::LogCapture logs_;
    ClientRuntime rt_{2};
    std::unique_ptr<SimCluster> cluster_;
    std::shared_ptr<provider::Ark1Connection> provider_;
    std::array<std::shared_ptr<connection::HsmConnection>, 3> members_;
    std::shared_ptr<session::BreltonSession> session_;
};

}  // namespace velmora::sim::testing
