#pragma once
// A provider and one read-write session against a simulated HSM, for the probe's cases: the
// node's own threads are never counted (they stand in for the HSM, which holds the secrets
// anyway), and the whole client side, runtime included, can be brought up and torn down
// inside the armed part of a case.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/config_file.hpp"
#include "core/client_info.hpp"
#include "integration/sim_cluster_fixture.hpp"
#include "integration/sim_session_fixture.hpp"
#include "provider/provider_factory.hpp"
#include "secret_probe/freed_block_probe.hpp"
#include "session/binding/brelton_session.hpp"
#include "sim/client_runtime.hpp"
#include "sim/sim_cluster.hpp"
#include "support/log_capture.hpp"

namespace velmora::test::probe {

// The user every node knows.
inline constexpr std::string_view kProbeUser = "probeuser";
inline constexpr std::string_view kProbePassword = "probe-password-for-the-hsm";

class SessionProbeSuite : public sim::testing::SimClusterSuite {
protected:
    // One node knowing the user (and allowing `features`, when given), and its
    // configuration; nothing of the client yet.
    void start_node(std::optional<std::vector<std::string>> features = std::nullopt) {
        sim::SimCluster::Options options{.nodes = 1, .configure = [features](std::size_t, sim::SimNodeConfig& c) {
                                             c.on_thread_start = [] { static thread_local const Pause pause; };
                                             if (features) c.mgmt.allowed_features = *features;
                                         }};
        cluster_ = std::make_unique<sim::SimCluster>(*pki_, std::move(options));
        cluster_->mgmt(0).add_user(sim::SimUser{std::string(kProbeUser), 1,
                                                sim::Bytes(kProbePassword.begin(), kProbePassword.end()), {}, {}});
        const auto written = cluster_->write_config(dir_);
        auto text = common::read_config_file(written.path);
        ASSERT_TRUE(text.has_value());
        auto sdk = common::SdkConfig::create(*text);
        ASSERT_TRUE(sdk.has_value());
        clusters_ = sdk->config().clusters;
    }
    // The runtime, the provider (every connection brought up) and a read-write session.
    void bring_up() {
        rt_ = std::make_unique<sim::ClientRuntime>(2);
        auto built = rt_->run(provider::instantiate_cluster_providers(
                                  clusters_, core::build_client_info(core::ClientKind::Ksp, std::string("test-os")),
                                  std::nullopt, sim::testing::quick_session_hooks()),
                              sim::testing::kSessionLongWait);
        ASSERT_EQ(built.size(), 1u);
        ASSERT_TRUE(built.front().has_value()) << built.front().error().display();
        provider_ = *built.front();
        session_ = rt_->run(session::create_session(provider_, true));
    }
    // Everything of the client goes, its runtime's threads last.
    void tear_down_client() {
        session_.reset();
        provider_.reset();
        rt_.reset();
    }
    void TearDown() override {
        {
            const Pause pause;
            tear_down_client();
        }
        disarm();
        cluster_.reset();
        SimClusterSuite::TearDown();
    }

    // Declared first: outlives every thread that logs into it.
    test_support::LogCapture logs_;
    std::unique_ptr<sim::SimCluster> cluster_;
    std::vector<config::VelmoraCluster> clusters_;
    std::unique_ptr<sim::ClientRuntime> rt_;
    std::shared_ptr<provider::Ark1Connection> provider_;
    std::shared_ptr<session::BreltonSession> session_;
};

}  // namespace velmora::test::probe
