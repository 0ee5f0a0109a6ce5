// The simulated cluster: no two nodes hand out one handle; a node taken down refuses
// connects and comes back on its port; the configuration it writes brings up a pool of
// its nodes, each recording its own node id, whether the nodes are configured or
// discovered, over IPv4 or IPv6. A test's own random data handler may reset the
// connection a request came on, or pass requests on to the node's standard handler; an
// answer released while it is made is not kept back.

#include <atomic>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <unistd.h>

#include "cluster/config_utils.hpp"
#include "cluster/connection_pool.hpp"
#include "codec/random_commands.hpp"
#include "config/config_model.hpp"
#include "connection/request_loop.hpp"
#include "core/firmware_error.hpp"
#include "sim/client_runtime.hpp"
#include "sim/object_store.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_cluster_fixture.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::integration {
namespace sim_cluster_test {

using test_support::IsError;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using StateKind = connection::HsmConnectionState::Kind;

// A plain TCP connect to node `i`: the error, none when it was accepted.
boost::system::error_code tcp_connect(const sim::SimCluster& cluster, std::size_t i) {
    // The connect below blocks, so this io_context is never run; the socket only needs one to be
    // built on. The socket closes on return, so a successful call leaves the node with a
    // connection it sees open and then end.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    // Passing `ec` makes a refusal a return value instead of an exception, so tests can compare it
    // with connection_refused. Text that is not an IP address still throws, from make_address.
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address(cluster.host(i)), cluster.port()), ec);
    return ec;
}

// Pool arguments of the servers in `details`.
std::expected<cluster::ConnectionPoolArgs, std::string> pool_args(const config::ClusterDetails& details) {
    // The two loading steps fail with errors of their own; both are turned into display text, so a
    // caller can print or throw the reason but not tell the kinds apart.
    auto files = cluster::load_tls_file_options(details);
    if (!files) return std::unexpected(files.error().display());
    auto servers = cluster::build_server_info_list(details.servers);
    if (!servers) return std::unexpected(servers.error().display());
    cluster::ConnectionPoolArgs args;
    args.tls_file_options = std::move(*files);
    args.servers = std::move(*servers);
    args.client_info = core::build_client_info(core::ClientKind::Ksp, std::string("test-os"));
    // The timeout is fixed here and not taken from `details`, so a timeout written into a
    // configuration has no effect on pools built through this function.
    args.request_timeout = 30s;
    return args;
}

// Settings shared by the pools in these tests: long limits, so that a slow handshake is not taken
// for a failure, but short pauses between connect attempts, so that a retry costs milliseconds.
cluster::PoolHooks pool_hooks() {
    // Generous: under the sanitizers on a loaded machine a TLS handshake may take seconds.
    connection::BringUpTimings timings;
    timings.request_limit = 30s;
    timings.connect_schedule.attempt_limit = 30s;
    // One retry with a delay between 10 and 20 ms: a node that is really unreachable is reported
    // soon, while each attempt alone may still use its full 30 s.
    timings.connect_schedule.retries = 1;
    timings.connect_schedule.base_delay = 10ms;
    timings.connect_schedule.max_delay = 20ms;
    cluster::PoolHooks hooks;
    hooks.backend = connection::make_network_backend(timings, {std::chrono::minutes(10), 3});
    // An hour is far longer than the 120 s allowed for creating a pool, so the monitor's period
    // does not run out in the middle of a test and disturb its counts.
    hooks.monitor.period = std::chrono::hours(1);
    return hooks;
}

// The one member of a pool of node 0 alone, up.
std::shared_ptr<connection::HsmConnection> single_member(sim::ClientRuntime& rt, const sim::SimCluster& cluster,
                                                         const fs::path& dir,
                                                         std::shared_ptr<cluster::ConnectionPool>& pool) {
    // The configuration lists index 0 alone. Discovery could still add further nodes, so callers
    // pass a cluster of one node; with more, the member count check below throws.
    auto parsed = config::VelmoraConfig::from_json(cluster.write_config(dir, std::vector<std::size_t>{0}).text);
    // Failures throw because the function returns a value, and googletest's ASSERT macros need a
    // void function. The exception ends the calling test with the error's text.
    if (!parsed) throw std::runtime_error(parsed.error().display());
    auto args = pool_args(parsed->clusters.at(0).cluster);
    if (!args) throw std::runtime_error(args.error());
    auto created = rt.run(cluster::ConnectionPool::create(std::move(*args), pool_hooks()), 120s);
    if (!created) throw std::runtime_error(created.error().display());
    // The pool goes out through the reference parameter, so the caller owns it and decides how
    // long it lives beside the returned member.
    pool = std::move(*created);
    const auto all = rt.run(pool->get_all_connections());
    if (all.size() != 1) throw std::runtime_error("expected one member");
    // Waiting for Ready here lets callers ask for a session handle at once, without a wait of
    // their own.
    rt.run(all[0]->state_reached(StateKind::Ready));
    return all[0];
}

// One random data request of 8 bytes on `member`, through the end-to-end channel or plain.
connection::SendResult send_random(sim::ClientRuntime& rt, connection::HsmConnection& member, bool e2e) {
    // A missing session handle comes back as a failed send, so a test sees it like any other
    // connection error. A request that cannot be built is a mistake in the test itself and throws
    // instead.
    auto handle = member.get_session_handle();
    if (!handle) return std::unexpected(handle.error());
    auto request = codec::create_generate_random_request(*handle, 8);
    if (!request) throw std::runtime_error(request.error().display());
    if (e2e) return rt.run(connection::send_request(member, std::move(*request)));
    return rt.run(connection::send_without_e2e(member, std::move(*request)));
}

// The derived class gives these tests their own suite name. googletest makes the PKI once for the
// suite, and each test's folder name contains the suite name, the process id and the test name.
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
        // The id sits at offset 16 and the next seven bytes are zero, as in a little-endian
        // eight-byte number: node 2 has id 3, so its bytes 16 to 23 are 03 00 00 00 00 00 00 00.
        EXPECT_EQ(details[16], i + 1);
        EXPECT_EQ(std::vector<std::uint8_t>(details.begin() + 17, details.begin() + 24), std::vector<std::uint8_t>(7, 0));
        // Comparing each store with the next, wrapping at 3, covers the pairs 0-1, 1-2 and 2-0, so
        // all three stores are distinct. The 3 must follow the node count above.
        EXPECT_NE(&cluster.store(i), &cluster.store((i + 1) % 3));
    }
    // With `shared_store` both indexes give the same object, so what is stored through one node is
    // there for the other as well.
    sim::SimCluster shared(*pki_, {.nodes = 2, .shared_store = true});
    EXPECT_EQ(&shared.store(0), &shared.store(1));
}

// A handle one node hands out is free on every other, so a key copied there keeps it; an
// object a test puts under a handle of its own keeps every node's later handles above it.
TEST_F(SimClusterTest, NoTwoNodesHandOutOneHandle) {
    sim::SimCluster cluster(*pki_, {.nodes = 2});
    // A set drops duplicates, so one handle given out twice makes it smaller than `made`. With 3
    // rounds, 2 nodes and 3 handles per turn, both must end at 18.
    std::set<std::uint64_t> handed_out;
    std::size_t made = 0;
    for (int round = 0; round < 3; ++round) {
        // The nodes take turns inside each round, so stores that each counted from the same start
        // would already collide in round 0.
        for (std::size_t node = 0; node < cluster.size(); ++node) {
            const auto pair = cluster.store(node).generate_ec_pair(NID_X9_62_prime256v1, {}, {});
            const auto secret = cluster.store(node).generate_secret(sim::kKeyTypeAes, 16, {});
            ASSERT_TRUE(pair.has_value() && secret.has_value());
            handed_out.insert({pair->public_handle, pair->private_handle, *secret});
            made += 3;
        }
    }
    EXPECT_EQ(handed_out.size(), made);
    constexpr std::uint64_t kPlaced = 0x4000;
    // The test picks this handle itself and the store must keep it unchanged. It is placed on node
    // 1 while the next object is made on node 0, so the check after it holds only if both stores
    // draw on one numbering.
    ASSERT_EQ(cluster.store(1).restore({.handle = kPlaced, .object_class = sim::kClassSecretKey,
                                        .key_type = sim::kKeyTypeAes},
                                       nullptr, sim::Bytes(16, 0x11)),
              kPlaced);
    const auto after = cluster.store(0).generate_secret(sim::kKeyTypeAes, 16, {});
    ASSERT_TRUE(after.has_value());
    EXPECT_GT(*after, kPlaced);
}

TEST_F(SimClusterTest, AStoppedNodeRefusesConnectsUntilRestarted) {
    sim::SimCluster cluster(*pki_, {.nodes = 2});
    ASSERT_FALSE(tcp_connect(cluster, 1));
    // The kernel can complete a TCP connect before the node has accepted it. Without this wait the
    // stop could come first, and the count of 1 checked afterwards would depend on timing.
    ASSERT_TRUE(cluster.hsm(1).wait_for(sim::HsmSimulator::Counter::ConnectionsAccepted, 1, 20s));

    cluster.stop(1);
    EXPECT_FALSE(cluster.hsm(1).listening());
    EXPECT_EQ(tcp_connect(cluster, 1), asio::error::connection_refused);
    // The refused attempt must not be counted: the total stays at the one connection made before
    // the stop.
    EXPECT_EQ(cluster.hsm(1).connections_accepted(), 1u);
    EXPECT_FALSE(tcp_connect(cluster, 0)) << "the other node stays up";

    cluster.restart(1);
    EXPECT_TRUE(cluster.hsm(1).listening());
    EXPECT_EQ(cluster.hsm(1).port(), cluster.port());
    ASSERT_FALSE(tcp_connect(cluster, 1));
    // The count carries on across the restart: one connection from before the stop plus the one
    // just made gives 2.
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
    // The second row writes node 0 alone, yet the pool must still end with both nodes. The last
    // row names node 0 twice, and the pool must still have two members.
    const std::vector<Case> cases = {
        {"every node configured", false, {0, 1}, {}, 0},
        {"one node configured, the other discovered", false, {0}, {}, 1},
        {"node 0 on an IPv6 literal", true, {0, 1}, {}, 0},
        {"node 0 under a second name", false, {0, 1}, {"localhost"}, 0},
    };
    const bool have_ipv6 = sim::SimCluster::ipv6_loopback_available();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Skipping the test here would also drop the rows after this one, so the loop moves on and
        // the skip is reported once the other rows have run.
        if (c.ipv6 && !have_ipv6) continue;  // reported by the skip below
        // A capture per row keeps the message counts below to that row. It is declared before the
        // cluster and the runtime, so it is destroyed after them and can still take what they log
        // while ending.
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
        // The extra name is added to the parsed details and not to the file. "localhost" leads to
        // the address node 0 already has, so the pool has to notice a second name for a known
        // member.
        for (const auto& host : c.extra_configured) details.servers.push_back({host, cluster.port(), true});
        auto args = pool_args(details);
        ASSERT_TRUE(args) << args.error();

        sim::ClientRuntime rt;
        auto created = rt.run(cluster::ConnectionPool::create(std::move(*args), pool_hooks()), 120s);
        ASSERT_TRUE(created) << created.error().display();
        const auto all = rt.run((*created)->get_all_connections());
        std::set<std::string> members;
        for (const auto& member : all) {
            members.insert(member->display());
            // Discovered members connect in creation too: every member is up.
            rt.run(member->state_reached(StateKind::Ready));
            // The nodes share one port, so the address alone tells which node a member is. If none
            // matches, `node` stops at cluster.size() and the assertion below fails before the
            // index is used.
            std::size_t node = 0;
            while (node < cluster.size() && cluster.host(node) != member->hsm_info().ip()) ++node;
            ASSERT_LT(node, cluster.size()) << member->display();
            EXPECT_EQ(member->read_node_id(), cluster.node_id(node)) << member->display();
        }
        const std::string port = std::to_string(cluster.port());
        // A member's display text is its address, a colon and the port, with no brackets around an
        // IPv6 address. Comparing whole sets catches a missing node as well as an unexpected one.
        EXPECT_EQ(members, (std::set<std::string>{cluster.host(0) + ":" + port, cluster.host(1) + ":" + port}));
        // One warning is expected per node that discovery added: 1 when only node 0 was
        // configured, otherwise 0.
        EXPECT_EQ(logs.count(spdlog::level::warn, "Configuration file is missing"), c.missing);
        EXPECT_EQ(logs.count(spdlog::level::info, "already in the pool as"), c.extra_configured.size());
        created->reset();
    }
    if (!have_ipv6) GTEST_SKIP() << "no ::1 on this machine: the IPv6 row did not run";
}

TEST_F(SimClusterTest, AHandlerMayResetTheConnectionItsRequestCameOn) {
    struct Case {
        const char* name;
        bool e2e;
    };
    const std::vector<Case> cases = {{"plain request", false}, {"end-to-end request", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::Counter resets;  // outlives the cluster whose handler counts on it
        sim::SimCluster cluster(*pki_, {.nodes = 1});
        sim::ClientRuntime rt;
        std::shared_ptr<cluster::ConnectionPool> pool;
        // Each row gets a subfolder named after it, so the second cluster's files do not land on
        // those of the first.
        auto member = single_member(rt, cluster, dir_ / c.name, pool);
        // Installed once the member is Ready, so the bring-up ran with the node's own handlers and
        // `resets` counts just the request sent below.
        cluster.hsm(0).on(sim::kMsgRandom, sim::kOpGenerateRandom, [&resets](const sim::SimRequest&) {
            resets.add();
            sim::SimReply reply;
            reply.reset_connection = true;
            return std::optional<sim::SimReply>(std::move(reply));
        });
        // Taken before the request because connections may have ended during bring-up; waiting for
        // one more than this value then means the reset one.
        const std::size_t ended = cluster.hsm(0).reads_ended();

        const connection::SendResult result = send_random(rt, *member, c.e2e);
        ASSERT_FALSE(result) << "answered with status " << result->header.status;
        EXPECT_THAT(result, IsError(core::HsmConnectionErrorKind::Disconnected));
        // Exactly one call shows that the client reported the lost connection and did not send the
        // request a second time.
        EXPECT_EQ(resets.value(), 1u);
        EXPECT_TRUE(cluster.hsm(0).wait_for(sim::HsmSimulator::Counter::ReadsEnded, ended + 1, 20s));
        pool.reset();
    }
}

TEST_F(SimClusterTest, ARandomHandlerMayPassRequestsOnToTheStandardOne) {
    // The test's handler throttles the first request, then hands every request on.
    struct Case {
        const char* name;
        std::uint32_t status;
        std::size_t bytes;
    };
    const std::vector<Case> calls = {{"first: throttled", sim::kThrottledStatus, 0}, {"second: answered", 0, 8},
                                     {"third: answered", 0, 8}};
    sim::SimCluster cluster(*pki_, {.nodes = 1});
    sim::ClientRuntime rt;
    std::shared_ptr<cluster::ConnectionPool> pool;
    auto member = single_member(rt, cluster, dir_, pool);
    // The standard handler is fetched as a callable and captured by value, so the replacement
    // installed below can still reach it.
    auto standard = cluster.mgmt(0).random_handler();
    // The counter is atomic because the handler need not run on the test's thread, and shared so
    // that the handler's copy and the test look at the same number.
    auto seen = std::make_shared<std::atomic<int>>(0);
    cluster.hsm(0).on(sim::kMsgRandom, sim::kOpGenerateRandom,
                      [standard, seen](const sim::SimRequest& r) -> std::optional<sim::SimReply> {
                          // fetch_add returns the value before the addition: 0 for the first
                          // request, which is throttled, then 1 and 2, which go on to the standard
                          // handler.
                          if (seen->fetch_add(1) == 0) return sim::SimReply::with_status(sim::kThrottledStatus);
                          return standard(r);
                      });
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        const connection::SendResult result = send_random(rt, *member, true);
        // A throttled request is still a delivered answer, so sending succeeds in every row. The
        // status becomes an error only when the response is decoded below.
        ASSERT_TRUE(result) << result.error().display();
        auto bytes = codec::process_generate_random_response(*result, 8);
        if (c.status == 0) {
            ASSERT_TRUE(bytes) << bytes.error().display();
            EXPECT_EQ(bytes->size(), c.bytes);
        } else {
            ASSERT_FALSE(bytes);
            const auto* firmware = bytes.error().payload_as<core::FirmwareError>();
            ASSERT_NE(firmware, nullptr);
            EXPECT_EQ(firmware->kind(), core::FirmwareErrorKind::Throttled);
        }
    }
    // Three sends gave three handler calls, so the throttled request was not repeated behind the
    // test's back.
    EXPECT_EQ(seen->load(), 3);
}

TEST_F(SimClusterTest, AnAnswerReleasedWhileTheNodeMakesItIsSent) {
    // The release comes after the node chose to keep the answer back, before it is made.
    sim::SimCluster cluster(*pki_, {.nodes = 1});
    sim::ClientRuntime rt;
    std::shared_ptr<cluster::ConnectionPool> pool;
    auto member = single_member(rt, cluster, dir_, pool);
    sim::HsmSimulator& node = cluster.hsm(0);
    auto standard = cluster.mgmt(0).random_handler();
    node.on(sim::kMsgRandom, sim::kOpGenerateRandom,
            [standard, &node](const sim::SimRequest& r) -> std::optional<sim::SimReply> {
                // This runs while the node is making the answer to the very request it was told to
                // hold, so the release meets an answer that does not exist yet.
                node.release_held_answers();
                return standard(r);
            });
    // Set after the bring-up and for this one operation, so other traffic is not held. If the
    // release were lost, the send below would get no answer and fail.
    node.hold_answers(sim::kMsgRandom, sim::kOpGenerateRandom);
    const connection::SendResult result = send_random(rt, *member, true);
    ASSERT_TRUE(result) << result.error().display();
    auto bytes = codec::process_generate_random_response(*result, 8);
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(node.held_answers(), 0u);
}

}  // namespace sim_cluster_test
}  // namespace velmora::integration
