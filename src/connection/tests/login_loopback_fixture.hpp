#pragma once
// A Ready HsmConnection on the simulated HSM over loopback, for the password encryption
// and login tests: management session 0x2A, cryptographic session 0x3A, an officer
// "admin" with the password "officer-pw", and a throttling retry that waits 1 ms.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "async/notifier.hpp"
#include "connection/connection_lifecycle.hpp"
#include "connection/hsm_connection.hpp"
#include "core/client_info.hpp"
#include "sim/client_runtime.hpp"
#include "sim/e2e_server.hpp"
#include "sim/handlers_mgmt.hpp"
#include "sim/hsm_simulator.hpp"
#include "sim/log_capture.hpp"
#include "sim/test_pki.hpp"

namespace velmora::connection::login_testing {

using namespace std::chrono_literals;
using marshaling::Bytes;

inline constexpr std::uint32_t kManagementHandle = 0x2A;
inline constexpr std::uint32_t kCryptoHandle = 0x3A;
inline constexpr std::uint32_t kAppFlags = 0x01020304;  // the initialisation value bound into passwords
inline constexpr std::string_view kOfficerPassword = "officer-pw";

class NoClusterMessages final : public ClusterMessageHandler {
public:
    std::string debug() const override { return "ClusterMessageHandler { cluster_info_filepath: None }"; }
    boost::asio::awaitable<bool> apply_cluster_info(ClusterInfoMessage) override { co_return true; }
    boost::asio::awaitable<std::optional<std::weak_ptr<PersistentKeyMitigationTracker>>> upgrade_connection_pool()
        override {
        co_return std::nullopt;
    }
};

class NoClusterSetup final : public OutOfBandSetup {
public:
    std::unique_ptr<ClusterMessageHandler> make_handler() const override { return std::make_unique<NoClusterMessages>(); }
};

// Up to three retries, 1 ms apart.
class QuickRetry final : public dispatcher::RetryStrategy {
public:
    std::string debug() const override { return "QuickRetry"; }
    std::optional<std::chrono::nanoseconds> retry_wait_for_attempt(std::uint8_t attempt) const override {
        if (attempt > 3) return std::nullopt;
        return std::chrono::milliseconds(1);
    }
    std::unique_ptr<dispatcher::RetryStrategy> clone_box() const override { return std::make_unique<QuickRetry>(*this); }
};

class LoginLoopbackTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { pki_ = new sim::TestPki(sim::TestPki::generate()); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("velmora-login-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "hsm-ca.pem") << pki_->ca.cert_pem();

        sim_ = std::make_unique<sim::HsmSimulator>(sim::HsmSimulator::Options::from(*pki_));
        auto e2e_options = sim::E2eServer::Options::from(*pki_);
        e2e_options.e2e_session_handle = kManagementHandle;
        e2e_options.e2e_session_handle_step = kCryptoHandle - kManagementHandle;
        e2e_ = std::make_unique<sim::E2eServer>(e2e_options);
        e2e_->install(*sim_);
        sim::MgmtConfig config;
        config.officer_password = Bytes(kOfficerPassword.begin(), kOfficerPassword.end());
        config.app_flags = kAppFlags;
        mgmt_ = std::make_unique<sim::MgmtHandlers>(config);
        mgmt_->install(*sim_);

        auto settings = std::make_shared<TlsFileOptions>();
        settings->hsm_ca_file = (dir_ / "hsm-ca.pem").string();
        const std::string ca = pki_->ca.cert_pem();
        settings->ca_certificates = std::vector<ByteBuffer>{ByteBuffer(ca.begin(), ca.end())};
        settings->client_cert_and_key =
            CertificateAndKey{ByteBuffer(pki_->client.cert_pem.begin(), pki_->client.cert_pem.end()),
                              secret_alloc::SecretVec::from_string(std::string(pki_->client.key_pem))};
        pool_.connection_settings = std::move(settings);
        pool_.default_tls = std::make_shared<DefaultTlsMaterial>();
        pool_.client_info = core::build_client_info(core::ClientKind::Ksp, std::string("test-os"));
        pool_.network_settings = tls::AddressTranslation::passthrough();
        pool_.pool_notifier = std::make_shared<async::Notifier>();
        pool_.retry_strategy = &retry_;
    }
    void TearDown() override {
        sim_.reset();
        std::filesystem::remove_all(dir_);
    }

    // A connection to the simulator that was never connected.
    std::shared_ptr<HsmConnection> unconnected() {
        BringUpTimings t;
        t.request_limit = 2s;
        t.connect_schedule.attempt_limit = 2s;
        t.connect_schedule.retries = 1;
        t.connect_schedule.base_delay = 10ms;
        t.connect_schedule.max_delay = 20ms;
        return HsmConnection::create(pool_, HsmInfo("127.0.0.1", sim_->port()), std::make_shared<NoClusterSetup>(), 3s,
                                     false, make_network_backend(t, {std::chrono::minutes(10), 3}));
    }
    std::shared_ptr<HsmConnection> connected() {
        auto c = unconnected();
        auto result = rt_.run(connect_hsm_connection(c));
        if (!result) ADD_FAILURE() << result.error().display();
        return c;
    }
    // The password encryption key the simulator handed out.
    std::array<std::uint8_t, 32> pek() const {
        const Bytes details = mgmt_->server_details();
        std::array<std::uint8_t, 32> key{};
        std::copy_n(details.begin() + 24, key.size(), key.begin());
        return key;
    }
    std::size_t errors_recorded(const std::shared_ptr<HsmConnection>& c) {
        auto metrics = rt_.run(c->get_connection_metrics()).value();
        return rt_.run(metrics->error_timestamps()).size();
    }

    static inline sim::TestPki* pki_ = nullptr;
    std::filesystem::path dir_;
    sim::LogCapture logs_;
    sim::ClientRuntime rt_;  // outlives what runs on it
    std::unique_ptr<sim::HsmSimulator> sim_;
    std::unique_ptr<sim::E2eServer> e2e_;
    std::unique_ptr<sim::MgmtHandlers> mgmt_;
    QuickRetry retry_;
    PoolConnectionSettings pool_;
};

}  // namespace velmora::connection::login_testing
