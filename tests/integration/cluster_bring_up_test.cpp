// A cluster entry of the configuration, read and checked, brings an HSM up: the CA
// directory is the outer connection's trust list (every entry, as PEM), the client pair
// is the outer connection's credential and the HSM TLS pair that of the end-to-end session.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cluster/config_utils.hpp"
#include "config/config_model.hpp"
#include "connection/bring_up.hpp"
#include "sim/client_runtime.hpp"
#include "sim/e2e_server.hpp"
#include "sim/handlers_mgmt.hpp"
#include "sim/hsm_simulator.hpp"
#include "sim/test_pki.hpp"
#include "support/error_matchers.hpp"

namespace velmora::integration {
namespace cluster_bring_up_test {

using test_support::IsError;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Answers with constants and keeps no state, so a bring-up that uses it gets a valid handler
// without any cluster info being stored.
class NoPool final : public connection::ClusterMessageHandler {
public:
    [[nodiscard]] std::string debug() const override { return "ClusterMessageHandler { cluster_info_filepath: None }"; }
    boost::asio::awaitable<bool> apply_cluster_info(connection::ClusterInfoMessage) override { co_return false; }
    // The empty optional means there is no tracker at all, which differs from holding a weak_ptr
    // that has expired.
    boost::asio::awaitable<std::optional<std::weak_ptr<connection::PersistentKeyMitigationTracker>>>
    mitigation_trackers() override {
        co_return std::nullopt;
    }
};

// Each call hands the caller a fresh handler to own. The class has no state, so a local instance
// in bring_up is enough.
class NoPoolSetup final : public connection::OutOfBandSetup {
public:
    [[nodiscard]] std::unique_ptr<connection::ClusterMessageHandler> make_handler() const override {
        return std::make_unique<NoPool>();
    }
};

// Keeps one set of certificates for the whole suite, while the directory, the simulator with its
// handlers and the client runtime are new for each test.
class ClusterBringUpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new sim::TestPki(sim::TestPki::generate()); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    void SetUp() override {
        // The process id and the test name keep test processes that run at the same time out of
        // each other's files.
        dir_ = fs::temp_directory_path() / ("velmora-cluster-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Creates dir_ as well as "ca". It has to precede the writes, because write() opens a file
        // but creates no directory.
        fs::create_directories(dir_ / "ca");
        write("hsm-ca.pem", pki_->ca.cert_pem());
        write("client.pem", pki_->client.cert_pem);
        write("client.key", pki_->client.key_pem);
        write("e2e-client.pem", pki_->other_client.cert_pem);
        write("e2e-client.key", pki_->other_client.key_pem);

        sim_ = std::make_unique<sim::HsmSimulator>(sim::HsmSimulator::Options::from(*pki_));
        // The end-to-end session only admits clients of the other authority, the outer
        // connection only those of the test CA: each credential must reach its own layer.
        auto e2e_options = sim::E2eServer::Options::from(*pki_);
        e2e_options.client_ca_pem = pki_->other_ca.cert_pem();
        // Makes a missing client certificate fatal to the end-to-end session; the last case of the
        // table depends on that refusal.
        e2e_options.require_client_certificate = true;
        e2e_ = std::make_unique<sim::E2eServer>(std::move(e2e_options));
        e2e_->install(*sim_);
        mgmt_ = std::make_unique<sim::MgmtHandlers>(sim::MgmtConfig{});
        mgmt_->install(*sim_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The temporary stream is closed at the end of the statement, so the text is on file before
    // anything reads it. An existing file of that name is replaced.
    void write(const fs::path& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }

    // Builds the configuration from the files under dir_ and the simulator's port, so sim_ must
    // exist first. The optional pair carries its own trailing comma: when it is left out,
    // "client_key_path" is followed directly by "servers" and the JSON stays valid.
    std::string config_text(bool with_e2e_credential) const {
        const std::string e2e_pair =
            with_e2e_credential ? fmt::format(R"("client_cert_hsm_tls_path":"{}","client_key_hsm_tls_path":"{}",)",
                                              (dir_ / "e2e-client.pem").string(), (dir_ / "e2e-client.key").string())
                                : std::string();
        // Doubled braces are literal ones to fmt; the single pairs take the six arguments in
        // order, the port last.
        return fmt::format(
            R"({{"clusters":[{{"type":"ark1","cluster":{{"hsm_ca_file":"{}","ca_cert_path":"{}",)"
            R"("client_cert_path":"{}","client_key_path":"{}",{})"
            R"("servers":[{{"hostname":"127.0.0.1","port":{},"enable":true}}]}}}}]}})",
            (dir_ / "hsm-ca.pem").string(), (dir_ / "ca").string(), (dir_ / "client.pem").string(),
            (dir_ / "client.key").string(), e2e_pair, sim_->port());
    }

    // Takes the parsed entry through the file loading and the server list to the connection.
    // Failures in those first two steps throw, so the returned error can only come from
    // establishing the connection and a case cannot pass on a preparation error.
    std::expected<std::shared_ptr<const connection::ConnectedHsm>, core::HsmConnectionError> bring_up(
        const config::ClusterDetails& cluster) {
        auto tls_files = cluster::load_tls_file_options(cluster);
        if (!tls_files) throw std::runtime_error(tls_files.error().display());
        auto servers = cluster::build_server_info_list(cluster.servers);
        // Exactly one server is required, since only front() is used below.
        if (!servers || servers->size() != 1) throw std::runtime_error("one server expected");

        // Generous: under the sanitizers on a loaded machine a TLS handshake may take seconds.
        connection::BringUpTimings timings;
        timings.request_limit = 30s;
        timings.connect_schedule.attempt_limit = 30s;
        // With no retries a refused connection is reported after its first attempt, which keeps
        // the failing cases short.
        timings.connect_schedule.retries = 0;
        const connection::DefaultTlsMaterial no_defaults;
        const auto translation = tls::AddressTranslation::passthrough();
        const NoPoolSetup setup;
        const connection::BringUpInputs inputs{setup,
                                               *tls_files,
                                               no_defaults,
                                               translation,
                                               servers->front(),
                                               core::build_client_info(core::ClientKind::Ksp, std::string("test-os")),
                                               std::make_shared<async::Notifier>(),
                                               false};
        // Blocks until the coroutine ends. The limit of 60 s lies above the 30 s set for a request
        // and for a connect attempt, so those can expire first and come back as an error.
        return rt_.run(connection::establish_hsm_connection(inputs, timings), std::chrono::seconds(60));
    }

    static sim::TestPki* pki_;
    fs::path dir_;
    std::unique_ptr<sim::HsmSimulator> sim_;
    std::unique_ptr<sim::E2eServer> e2e_;
    std::unique_ptr<sim::MgmtHandlers> mgmt_;
    // Declared last and therefore destroyed first, before the handlers and the simulator its
    // coroutines talk to.
    sim::ClientRuntime rt_;
};

sim::TestPki* ClusterBringUpTest::pki_ = nullptr;

TEST_F(ClusterBringUpTest, CaDirectoryAndCredentialPairsReachTheirConnections) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> ca_entries;  // file name, PEM text
        bool e2e_credential;
        // Empty means that the bring-up must succeed; otherwise it is the exact kind of the
        // failure.
        std::optional<core::HsmConnectionErrorKind> error;
    };
    const std::string& ca = pki_->ca.cert_pem();
    const std::string& other = pki_->other_ca.cert_pem();
    const std::vector<Case> cases = {
        // Every entry is read, whatever its name; the issuer of the HSM's certificate is one of them.
        {"issuer among other entries", {{"a-unrelated.pem", other}, {"issuer.crt", ca}, {"no-extension", other}}, true, {}},
        {"issuer and another in one entry", {{"bundle", other + ca}}, true, {}},
        {"issuer missing", {{"unrelated.pem", other}}, true, core::HsmConnectionErrorKind::InitializationError},
        {"empty directory", {}, true, core::HsmConnectionErrorKind::InitializationError},
        // Without the HSM TLS pair the end-to-end session presents no certificate.
        {"no end-to-end credential", {{"issuer.pem", ca}}, false, core::HsmConnectionErrorKind::E2eInitializeError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty directory. An issuer.crt left from the first case would
        // let "issuer missing" connect.
        fs::remove_all(dir_ / "ca");
        fs::create_directories(dir_ / "ca");
        for (const auto& [name, text] : c.ca_entries) write(fs::path("ca") / name, text);

        auto parsed = config::VelmoraConfig::from_json(config_text(c.e2e_credential));
        ASSERT_TRUE(parsed.has_value());
        auto result = bring_up(parsed->clusters.front().cluster);
        if (!c.error) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            // Success alone is not enough: the HSM must not end up on a single connection, so the
            // end-to-end session has to be there too.
            EXPECT_FALSE((*result)->connections().is_single());
        } else {
            ASSERT_FALSE(result.has_value());
            // The kind tells the layers apart: a missing issuer gives InitializationError, whereas
            // a missing end-to-end credential gives E2eInitializeError.
            EXPECT_THAT(result, IsError(*c.error));
        }
    }
}

}  // namespace cluster_bring_up_test
}  // namespace velmora::integration
