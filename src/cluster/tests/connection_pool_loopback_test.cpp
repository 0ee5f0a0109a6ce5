// A pool of one real HSM: the simulated HSM over loopback, reached through the network
// backend, answers the cluster information request with itself and one more node, which
// the pool adds although nothing listens there.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "cluster/connection_pool.hpp"
#include "connection/tests/lifecycle_fakes.hpp"
#include "sim/e2e_server.hpp"
#include "sim/handlers_mgmt.hpp"
#include "sim/hsm_simulator.hpp"
#include "sim/test_pki.hpp"

namespace velmora::cluster {
namespace connection_pool_loopback_test {

using namespace std::chrono_literals;
using connection::HsmInfo;

// The generated keys and certificates are shared by the suite, while each test gets its own
// simulator, handlers, runtime and log capture. A test thus starts from a pool and a simulated HSM
// that no earlier test has touched.
class PoolLoopbackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new sim::TestPki(sim::TestPki::generate()); }
    static void TearDownTestSuite() {
        delete pki_;
        // Cleared after the delete, so that no dangling pointer is left in the static member.
        pki_ = nullptr;
    }

    void SetUp() override {
        // The process id keeps test programs running side by side apart. Tests within one process
        // reuse the name, which works because TearDown removes the directory.
        dir_ = std::filesystem::temp_directory_path() / ("velmora-pool-loopback-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "hsm-ca.pem") << pki_->ca.cert_pem();

        // The simulator has to exist first, since both sets of handlers are installed into it.
        sim_ = std::make_unique<sim::HsmSimulator>(sim::HsmSimulator::Options::from(*pki_));
        e2e_ = std::make_unique<sim::E2eServer>(sim::E2eServer::Options::from(*pki_));
        e2e_->install(*sim_);
        sim::MgmtConfig mgmt;
        // The last number of each entry is the node id and the one before it the second id: the
        // second test reads 2 and 1 for 127.0.0.2.
        mgmt.cluster_nodes = {{"127.0.0.1", 1, 1}, {"127.0.0.2", 1, 2}};
        mgmt_ = std::make_unique<sim::MgmtHandlers>(mgmt);
        mgmt_->install(*sim_);
    }
    void TearDown() override {
        // Members are destroyed in reverse order of declaration, which would remove the handlers
        // before the simulator they are installed in. Resetting it here ends the simulator first.
        sim_.reset();
        std::filesystem::remove_all(dir_);
    }

    ConnectionPoolArgs args() const {
        connection::TlsFileOptions files;
        files.hsm_ca_file = (dir_ / "hsm-ca.pem").string();
        const std::string ca = pki_->ca.cert_pem();
        // The authority certificate and the client pair are handed over as bytes already in
        // memory, whereas the HSM certificate above is given as a path.
        files.ca_certificates = std::vector<connection::ByteBuffer>{connection::ByteBuffer(ca.begin(), ca.end())};
        files.client_cert_and_key = connection::CertificateAndKey{
            connection::ByteBuffer(pki_->client.cert_pem.begin(), pki_->client.cert_pem.end()),
            secret_alloc::SecretVec::from_string(std::string(pki_->client.key_pem))};
        ConnectionPoolArgs a;
        a.tls_file_options = std::move(files);
        // Only the first node is configured, on the port the simulator reports. The second can
        // enter the pool only through the cluster information reply.
        a.servers = {HsmInfo("127.0.0.1", sim_->port())};
        a.client_info = core::build_client_info(core::ClientKind::Ksp, std::string("test-os"));
        a.request_timeout = 30s;
        return a;
    }
    static PoolHooks hooks() {
        // Generous: under the sanitizers on a loaded machine a TLS handshake may take seconds.
        connection::BringUpTimings timings;
        timings.request_limit = 30s;
        timings.connect_schedule.attempt_limit = 30s;
        // One retry with delays of 10 to 20 ms keeps the wait for the unreachable node short,
        // while the generous limits above apply to an attempt that is making progress.
        timings.connect_schedule.retries = 1;
        timings.connect_schedule.base_delay = 10ms;
        timings.connect_schedule.max_delay = 20ms;
        PoolHooks h;
        h.backend = connection::make_network_backend(timings, {std::chrono::minutes(10), 3});
        return h;
    }

    static sim::TestPki* pki_;
    std::filesystem::path dir_;
    // Declared before the runtime, so the capture is in place before the runtime is built and
    // outlasts it on destruction.
    test_support::LogCapture logs_;
    sim::ClientRuntime rt_;
    std::unique_ptr<sim::HsmSimulator> sim_;
    std::unique_ptr<sim::E2eServer> e2e_;
    std::unique_ptr<sim::MgmtHandlers> mgmt_;
};

sim::TestPki* PoolLoopbackTest::pki_ = nullptr;

// A member whose transitions a clean-up holds off is not judged from what it was: it reads
// the Disconnected the clean-up set, and so is out of every look at the usable members.
TEST_F(PoolLoopbackTest, AMemberACleanUpHoldsIsNotUsable) {
    auto created = rt_.run(ConnectionPool::create(args(), hooks()));
    ASSERT_TRUE(created) << created.error().display();
    const std::shared_ptr<ConnectionPool> pool = *created;
    const auto usable = pool->get_usable_connections();
    // The node that cannot be reached belongs to the pool too, but only the connected one counts
    // as usable.
    ASSERT_EQ(usable.size(), 1u);
    const auto member = usable.front();

    ReadCandidates read;
    pool->usable_read(read);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read.front().connection, member);
    EXPECT_EQ(read.front().metrics, member->get_connection_metrics().value());

    auto held = rt_.run(member->disconnect_for_reconnect());
    ASSERT_TRUE(held);
    for (const auto& m : pool->get_usable_connections()) EXPECT_NE(m, member) << "not judged from what the member was";
    // Passes the container that still holds the member from the first read. The call must replace
    // the old contents and not add to them, or the loop below would find the member again.
    pool->usable_read(read);
    for (const auto& c : read) EXPECT_NE(c.connection, member) << "not judged from what the member was";
    // Kept until here so that both looks at the pool take place while the clean-up still holds the
    // member.
    held->unlock();
}

TEST_F(PoolLoopbackTest, ConnectsTheConfiguredHsmAndAddsTheNodesItReports) {
    auto created = rt_.run(ConnectionPool::create(args(), hooks()));
    ASSERT_TRUE(created) << created.error().display();
    const std::shared_ptr<ConnectionPool> pool = *created;
    const std::string port = std::to_string(sim_->port());

    const auto usable = pool->get_usable_connections();
    ASSERT_EQ(usable.size(), 1u);
    EXPECT_EQ(usable.front()->display(), "127.0.0.1:" + port);
    const auto all = rt_.run(pool->get_all_connections());
    ASSERT_EQ(all.size(), 2u);

    // The question went out as the bare cluster information header.
    bool asked = false;
    // Looks for one match among the headers received, since the exchange may include other
    // commands as well.
    for (const auto& h : sim_->received_headers()) {
        asked = asked || (h.msg_type == codec::kMsgTypeClusterInfo && h.out_len == codec::kClusterInfoSize && h.in_len == 0);
    }
    EXPECT_TRUE(asked);
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, R"(Configuration file is missing 1 HSM IP address(es): ["127.0.0.2"].)"));
    // The node is tried more than once, yet the failure must appear as a single error line.
    EXPECT_EQ(logs_.count(spdlog::level::err, "Failed to connect to HSM 127.0.0.2:" + port + " with error: "), 1u);

    for (const auto& member : all) {
        // The order of the members is not assumed, so the added node is picked out by its address.
        if (member->hsm_info().ip() != "127.0.0.2") continue;
        EXPECT_EQ(member->hsm_info().node_id().read(), 2u);
        EXPECT_EQ(member->hsm_info().second_id().read(), 1u);
    }
}

}  // namespace connection_pool_loopback_test
}  // namespace velmora::cluster
