#pragma once
// An HSM simulated over loopback, with management session 0x2A and cryptographic session
// 0x3A, and the pool settings of connections to it: its CA trusted, its client
// certificate presented, no cluster messages.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <unistd.h>

#include "async/notifier.hpp"
#include "connection/connection_lifecycle.hpp"
#include "connection/hsm_connection.hpp"
#include "connection/tests/test_support.hpp"
#include "core/client_info.hpp"
#include "sim/client_runtime.hpp"
#include "sim/e2e_server.hpp"
#include "sim/handlers_mgmt.hpp"
#include "sim/hsm_simulator.hpp"
#include "support/log_capture.hpp"
#include "sim/test_pki.hpp"

namespace velmora::connection::testing {

inline constexpr std::uint32_t kManagementHandle = 0x2A;
inline constexpr std::uint32_t kCryptoHandle = 0x3A;

class LoopbackHsmTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { pki_ = new sim::TestPki(sim::TestPki::generate()); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void TearDown() override {
        sim_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Starts the simulator with `mgmt` behind its management commands. The test's files go
    // in a directory of their own, named after `name` and the test.
    void start_simulator(std::string_view name, const sim::MgmtConfig& mgmt) {
        dir_ = std::filesystem::temp_directory_path() /
               ("velmora-" + std::string(name) + "-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "hsm-ca.pem") << pki_->ca.cert_pem();

        sim_ = std::make_unique<sim::HsmSimulator>(sim::HsmSimulator::Options::from(*pki_));
        auto e2e_options = sim::E2eServer::Options::from(*pki_);
        e2e_options.e2e_session_handle = kManagementHandle;
        e2e_options.e2e_session_handle_step = kCryptoHandle - kManagementHandle;
        e2e_ = std::make_unique<sim::E2eServer>(e2e_options);
        e2e_->install(*sim_);
        mgmt_ = std::make_unique<sim::MgmtHandlers>(mgmt);
        mgmt_->install(*sim_);

        pool_ = std::make_shared<PoolConnectionSettings>();
        TlsFileOptions& settings = pool_->connection_settings;
        settings.hsm_ca_file = (dir_ / "hsm-ca.pem").string();
        const std::string ca = pki_->ca.cert_pem();
        settings.ca_certificates = std::vector<ByteBuffer>{ByteBuffer(ca.begin(), ca.end())};
        settings.client_cert_and_key =
            CertificateAndKey{ByteBuffer(pki_->client.cert_pem.begin(), pki_->client.cert_pem.end()),
                              secret_alloc::SecretVec::from_string(std::string(pki_->client.key_pem))};
        pool_->default_tls = std::make_shared<DefaultTlsMaterial>();
        pool_->client_info = core::build_client_info(core::ClientKind::Ksp, std::string("test-os"));
        pool_->network_settings = tls::AddressTranslation::passthrough();
        pool_->pool_notifier = notifier_;
    }

    // Generous: under the sanitizers on a loaded machine a TLS handshake may take seconds.
    // Each request's wait over a connection.
    static constexpr std::chrono::nanoseconds kRequestLimit = 30s;

    static BringUpTimings quick() {
        BringUpTimings t;
        t.request_limit = 30s;
        t.connect_schedule.attempt_limit = 30s;
        t.connect_schedule.retries = 1;
        t.connect_schedule.base_delay = 10ms;
        t.connect_schedule.max_delay = 20ms;
        return t;
    }

    // A connection to the simulator that was never connected; keep-alives every `period`
    // once it is.
    std::shared_ptr<HsmConnection> unconnected(bool single = false,
                                               std::chrono::nanoseconds period = std::chrono::minutes(10)) {
        return HsmConnection::create(pool_, HsmInfo("127.0.0.1", sim_->port()), std::make_shared<NoClusterSetup>(), kRequestLimit,
                                     single, make_network_backend(quick(), {period, 3}));
    }

    static inline sim::TestPki* pki_ = nullptr;
    std::filesystem::path dir_;
    test_support::LogCapture logs_;
    sim::ClientRuntime rt_;  // outlives what runs on it
    std::unique_ptr<sim::HsmSimulator> sim_;
    std::unique_ptr<sim::E2eServer> e2e_;
    std::unique_ptr<sim::MgmtHandlers> mgmt_;
    // Made anew by each SetUp; a test may change it before it makes its connections.
    std::shared_ptr<PoolConnectionSettings> pool_;
    dispatcher::HealthNotifier notifier_ = std::make_shared<async::Notifier>();
};

}  // namespace velmora::connection::testing
