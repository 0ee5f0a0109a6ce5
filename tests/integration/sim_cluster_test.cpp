// The simulated cluster: a node taken down refuses connects and comes back on its port;
// the configuration it writes brings up a pool of its nodes, each recording its own node
// id, whether the nodes are configured or discovered, over IPv4 or IPv6.

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cluster/config_utils.hpp"
#include "cluster/connection_pool.hpp"
#include "config/config_model.hpp"
#include "sim/client_runtime.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_cluster_fixture.hpp"
#include "support/log_capture.hpp"

namespace velmora::integration {
namespace sim_cluster_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using StateKind = connection::HsmConnectionState::Kind;

// A plain TCP connect to node `i`: the error, none when it was accepted.
boost::system::error_code tcp_connect(const sim::SimCluster& cluster, std::size_t i) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address(cluster.host(i)), cluster.port()), ec);
    return ec;
}

class SimClusterTest : public sim::testing::SimClusterSuite {};

TEST_F(SimClusterTest, NodesShareOnePortAndDifferInAddressAndIdentity) {
    sim::SimCluster cluster(*pki_, {.nodes = 3});
    ASSERT_EQ(cluster.size(), 3u);
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cluster.host(i), "127.0.0." + std::to_string(i + 1));
        EXPECT_EQ(cluster.hsm(i).port(), cluster.port());
        EXPECT_EQ(cluster.node_id(i), i + 1);
        EXPECT_EQ(cluster.serial(i), "SIM000000" + std::to_string(i + 1));
        // The server information carries the node id where a connect reads it.
        const sim::Bytes details = cluster.mgmt(i).server_details();
        EXPECT_EQ(details[16], i + 1);
        EXPECT_EQ(std::vector<std::uint8_t>(details.begin() + 17, details.begin() + 24), std::vector<std::uint8_t>(7, 0));
        EXPECT_NE(&cluster.store(i), &cluster.store((i + 1) % 3));
    }
    sim::SimCluster shared(*pki_, {.nodes = 2, .shared_store = true});
    EXPECT_EQ(&shared.store(0), &shared.store(1));
}

TEST_F(SimClusterTest, AStoppedNodeRefusesConnectsUntilRestarted) {
    sim::SimCluster cluster(*pki_, {.nodes = 2});
    ASSERT_FALSE(tcp_connect(cluster, 1));
    ASSERT_TRUE(cluster.hsm(1).wait_for(sim::HsmSimulator::Counter::ConnectionsAccepted, 1, 20s));

    cluster.stop(1);
    EXPECT_FALSE(cluster.hsm(1).listening());
    EXPECT_EQ(tcp_connect(cluster, 1), asio::error::connection_refused);
    EXPECT_EQ(cluster.hsm(1).connections_accepted(), 1u);
    EXPECT_FALSE(tcp_connect(cluster, 0)) << "the other node stays up";

    cluster.restart(1);
    EXPECT_TRUE(cluster.hsm(1).listening());
    EXPECT_EQ(cluster.hsm(1).port(), cluster.port());
    ASSERT_FALSE(tcp_connect(cluster, 1));
    EXPECT_TRUE(cluster.hsm(1).wait_for(sim::HsmSimulator::Counter::ConnectionsAccepted, 2, 20s));
}

TEST_F(SimClusterTest, ItsConfigurationBringsUpAPoolOfItsNodes) {
    struct Case {
        const char* name;
        bool ipv6;
        std::vector<std::size_t> configured;
        std::vector<std::string> extra_configured;  // more host names for the same nodes
        std::size_t missing;                        // nodes the discovery adds
    };
    const std::vector<Case> cases = {
        {"every node configured", false, {0, 1}, {}, 0},
        {"one node configured, the other discovered", false, {0}, {}, 1},
        {"node 0 on an IPv6 literal", true, {0, 1}, {}, 0},
        {"node 0 under a second name", false, {0, 1}, {"localhost"}, 0},
    };
    const bool have_ipv6 = sim::SimCluster::ipv6_loopback_available();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ipv6 && !have_ipv6) continue;  // reported by the skip below
        test_support::LogCapture logs;
        sim::SimCluster cluster(*pki_, {.nodes = 2, .ipv6 = c.ipv6});
        const sim::SimClusterConfig written = cluster.write_config(dir_, c.configured, R"({"client_execution_timeout_in_seconds":30})");
        std::ifstream in(written.path);
        std::stringstream file;
        file << in.rdbuf();
        EXPECT_EQ(file.str(), written.text);

        auto parsed = config::VelmoraConfig::from_json(written.text);
        ASSERT_TRUE(parsed) << parsed.error().display();
        ASSERT_EQ(parsed->clusters.size(), 1u);
        EXPECT_EQ(parsed->clusters[0].type, "ark1");
        config::ClusterDetails details = parsed->clusters[0].cluster;
        for (const auto& host : c.extra_configured) details.servers.push_back({host, cluster.port(), true});
        auto files = cluster::load_tls_file_options(details);
        ASSERT_TRUE(files) << files.error().display();
        auto servers = cluster::build_server_info_list(details.servers);
        ASSERT_TRUE(servers) << servers.error().display();

        cluster::ConnectionPoolArgs args;
        args.tls_file_options = std::move(*files);
        args.servers = std::move(*servers);
        args.client_info = core::build_client_info(core::ClientKind::Ksp, std::string("test-os"));
        args.request_timeout = 30s;
        // Generous: under the sanitizers on a loaded machine a TLS handshake may take seconds.
        connection::BringUpTimings timings;
        timings.request_limit = 30s;
        timings.connect_schedule.attempt_limit = 30s;
        timings.connect_schedule.retries = 1;
        timings.connect_schedule.base_delay = 10ms;
        timings.connect_schedule.max_delay = 20ms;
        cluster::PoolHooks hooks;
        hooks.backend = connection::make_network_backend(timings, {std::chrono::minutes(10), 3});
        hooks.monitor.period = std::chrono::hours(1);

        sim::ClientRuntime rt;
        auto created = rt.run(cluster::ConnectionPool::create(std::move(args), hooks), 120s);
        ASSERT_TRUE(created) << created.error().display();
        const auto all = rt.run((*created)->get_all_connections());
        std::set<std::string> members;
        for (const auto& member : all) {
            members.insert(member->display());
            // Discovered members connect in creation too: every member is up.
            rt.run(member->state_reached(StateKind::Ready));
            std::size_t node = 0;
            while (node < cluster.size() && cluster.host(node) != member->hsm_info().ip()) ++node;
            ASSERT_LT(node, cluster.size()) << member->display();
            EXPECT_EQ(rt.run(member->read_node_id()), cluster.node_id(node)) << member->display();
        }
        const std::string port = std::to_string(cluster.port());
        EXPECT_EQ(members, (std::set<std::string>{cluster.host(0) + ":" + port, cluster.host(1) + ":" + port}));
        EXPECT_EQ(logs.count(spdlog::level::warn, "Configuration file is missing"), c.missing);
        EXPECT_EQ(logs.count(spdlog::level::info, "already in the pool as"), c.extra_configured.size());
        created->reset();
    }
    if (!have_ipv6) GTEST_SKIP() << "no ::1 on this machine: the IPv6 row did not run";
}

}  // namespace sim_cluster_test
}  // namespace velmora::integration
