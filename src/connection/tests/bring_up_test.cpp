// Bring-up of an HSM connection against the simulated HSM over loopback.

#include "connection/bring_up.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include "codec/random_commands.hpp"
#include "connection/authorize_session.hpp"
#include "connection/tests/test_support.hpp"
#include "e2e/e2e_send.hpp"
#include "sim/client_runtime.hpp"
#include "sim/e2e_server.hpp"
#include "sim/handlers_mgmt.hpp"
#include "sim/hsm_simulator.hpp"
#include "support/log_capture.hpp"
#include "sim/test_pki.hpp"
#include "support/error_matchers.hpp"

namespace velmora::connection {
namespace bring_up_test {

using test_support::IsError;

using namespace std::chrono_literals;
using core::HsmConnectionErrorKind;
using marshaling::Bytes;
using sim::SetupFault;
using sim::SetupStep;

constexpr std::uint32_t kManagementHandle = 0x2A;
constexpr std::uint32_t kCryptoHandle = 0x3A;
constexpr std::uint32_t kAppHandle = 0x0100;
constexpr std::uint32_t kAppFlags = 2;
constexpr std::uint32_t kFunctionFailed = 0x30000080;

class CountingHandler final : public ClusterMessageHandler {
public:
    [[nodiscard]] std::string debug() const override { return "ClusterMessageHandler { cluster_info_filepath: None }"; }
    boost::asio::awaitable<bool> apply_cluster_info(ClusterInfoMessage) override { co_return true; }
    boost::asio::awaitable<std::optional<std::weak_ptr<PersistentKeyMitigationTracker>>> mitigation_trackers()
        override {
        co_return std::nullopt;
    }
};

class CountingSetup final : public OutOfBandSetup {
public:
    [[nodiscard]] std::unique_ptr<ClusterMessageHandler> make_handler() const override {
        ++made;
        return std::make_unique<CountingHandler>();
    }
    mutable std::atomic<int> made{0};
};

using BringUpResult = std::expected<std::shared_ptr<const ConnectedHsm>, core::HsmConnectionError>;

// Public: the case tables arrange it through lambdas.
class BringUpTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { pki_ = new sim::TestPki(sim::TestPki::generate()); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("velmora-bring-up-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        setup_.made = 0;
        port_.reset();
        std::ofstream(dir_ / "hsm-ca.pem") << pki_->ca.cert_pem();

        sim_ = std::make_unique<sim::HsmSimulator>(sim::HsmSimulator::Options::from(*pki_));
        install_e2e(e2e_options());
        sim::MgmtConfig config;
        config.app_handle = kAppHandle;
        config.app_flags = kAppFlags;
        config.fips_state = 3;
        config.partition_value_high = 0x01020304;
        config.partition_value_low = 0x05060708;
        mgmt_ = std::make_unique<sim::MgmtHandlers>(config);
        mgmt_->install(*sim_);

        settings_.hsm_ca_file = (dir_ / "hsm-ca.pem").string();
        settings_.ca_certificates = std::vector<ByteBuffer>{bytes(pki_->ca.cert_pem())};
        settings_.client_cert_and_key =
            CertificateAndKey{bytes(pki_->client.cert_pem), secret_alloc::SecretVec::from_string(std::string(pki_->client.key_pem))};
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static sim::E2eServer::Options e2e_options() {
        auto o = sim::E2eServer::Options::from(*pki_);
        o.e2e_session_handle = kManagementHandle;
        o.e2e_session_handle_step = kCryptoHandle - kManagementHandle;
        return o;
    }
    void install_e2e(sim::E2eServer::Options options) {
        e2e_ = std::make_unique<sim::E2eServer>(std::move(options));
        e2e_->install(*sim_);
    }

    static ByteBuffer bytes(std::string_view s) { return ByteBuffer(s.begin(), s.end()); }

    // Generous: under the sanitizers on a loaded machine a TLS handshake or an answer may
    // take seconds. Rows that wait for a limit to pass face a peer that never answers.
    static constexpr std::chrono::nanoseconds kGenerous = 30s;
    static constexpr std::chrono::nanoseconds kUnanswered = 3s;

    static BringUpTimings timings(std::chrono::nanoseconds request_limit) {
        BringUpTimings t;
        t.request_limit = request_limit;
        t.connect_schedule.attempt_limit = kGenerous;
        t.connect_schedule.retries = 1;
        t.connect_schedule.base_delay = 10ms;
        t.connect_schedule.max_delay = 20ms;
        return t;
    }

    HsmInfo hsm() const { return HsmInfo("127.0.0.1", port_ ? *port_ : sim_->port()); }

    BringUpResult bring_up(bool single, std::chrono::nanoseconds request_limit = kGenerous) {
        const BringUpInputs inputs{setup_,   settings_, defaults_,  translation_,
                                   hsm(),    core::build_client_info(core::ClientKind::Ksp, std::string("test-os")),
                                   notifier_, single};
        return rt_.run(establish_hsm_connection(inputs, timings(request_limit)), std::chrono::seconds(60));
    }

    std::vector<sim::SetupCall> calls(SetupStep step) const {
        std::vector<sim::SetupCall> out;
        for (auto& c : mgmt_->setup_calls()) {
            if (c.step == step) out.push_back(c);
        }
        return out;
    }

    static sim::TestPki* pki_;
    std::filesystem::path dir_;
    sim::ClientRuntime rt_;  // outlives what runs on it
    std::unique_ptr<sim::HsmSimulator> sim_;
    std::unique_ptr<sim::E2eServer> e2e_;
    std::unique_ptr<sim::MgmtHandlers> mgmt_;
    CountingSetup setup_;
    TlsFileOptions settings_;
    DefaultTlsMaterial defaults_;
    tls::AddressTranslation translation_ = tls::AddressTranslation::passthrough();
    dispatcher::HealthNotifier notifier_ = std::make_shared<async::Notifier>();
    std::optional<std::uint16_t> port_;
};

sim::TestPki* BringUpTest::pki_ = nullptr;

TEST_F(BringUpTest, SucceedsWithOneOrTwoConnections) {
    struct Case {
        const char* name;
        bool single;
        bool from_defaults;  // trust list and client credential come from the deployment defaults
    };
    const Case cases[] = {{"separate", false, false}, {"single", true, false}, {"separate from defaults", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.from_defaults) {
            defaults_.trust_list = {pki_->ca.cert_pem()};
            defaults_.client_credential = std::move(settings_.client_cert_and_key);
            settings_.ca_certificates.reset();
            settings_.client_cert_and_key.reset();
        }
        auto result = bring_up(c.single);
        ASSERT_TRUE(result) << result.error().display();
        const ConnectedHsm& connected = **result;

        EXPECT_EQ(connected.connections().is_single(), c.single);
        EXPECT_EQ(sim_->connections_accepted(), c.single ? 1U : 2U);
        const Bytes details = mgmt_->server_details();
        Bytes kept = details;
        std::fill(kept.begin() + 24, kept.begin() + 56, std::uint8_t{0});
        EXPECT_EQ(Bytes(connected.server_info().begin(), connected.server_info().end()), kept);
        EXPECT_EQ(Bytes(connected.password_key().begin(), connected.password_key().end()),
                  Bytes(details.begin() + 24, details.begin() + 56));
        EXPECT_EQ(connected.app_initialize(), (codec::AppInitializeResult{kAppHandle, kAppFlags}));
        EXPECT_EQ(connected.partition_value(), 0x0102030405060708ULL);
        EXPECT_EQ(connected.fips_state(), 3U);
        EXPECT_EQ(connected.management_session_handle(), kManagementHandle);
        EXPECT_EQ(connected.session_handle(), c.single ? kManagementHandle : kCryptoHandle);
        EXPECT_TRUE(server_connection_is_healthy(connected));
        EXPECT_EQ(connected.hsm_info(), this->hsm());

        // The version offered is 2.9, once, on the management connection.
        const auto versions = calls(SetupStep::ServerVersion);
        ASSERT_EQ(versions.size(), 1U);
        const std::uint64_t management = versions[0].connection;
        ASSERT_EQ(mgmt_->offered_versions().size(), 1U);
        EXPECT_EQ(mgmt_->offered_versions()[0].major, 2);
        EXPECT_EQ(mgmt_->offered_versions()[0].minor, 9);
        EXPECT_EQ(mgmt_->version_reports().size(), 1U);

        // Management negotiation with kind 1, cryptographic with kind 0, same first initialisation value.
        const Bytes init_value = {0x00, 0x01, 0x00, 0x00};
        const auto inits = e2e_->init_requests();
        ASSERT_EQ(inits.size(), c.single ? 1U : 2U);
        EXPECT_EQ(inits[0].connection, management);
        EXPECT_EQ(inits[0].payload, (Bytes{0x00, 0x01, 0x00, 0x00, 1, 0, 0, 0}));
        if (!c.single) {
            EXPECT_NE(inits[1].connection, management);
            EXPECT_EQ(inits[1].payload, (Bytes{0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0}));
        }

        // Both authorisations travel on the management connection under its session.
        const auto authorizations = calls(SetupStep::Authorize);
        ASSERT_EQ(authorizations.size(), c.single ? 1U : 2U);
        for (const auto& a : authorizations) {
            EXPECT_EQ(a.connection, management);
            EXPECT_EQ(a.session, kManagementHandle);
        }
        EXPECT_EQ(authorizations[0].target, kManagementHandle);
        if (!c.single) {
            EXPECT_EQ(authorizations[1].target, kCryptoHandle);
        }

        // The cryptographic connection repeats bytes 56-63 of the management record.
        const auto correlations = calls(SetupStep::CryptoServerInfo);
        ASSERT_EQ(correlations.size(), c.single ? 0U : 1U);
        if (!c.single) {
            EXPECT_EQ(correlations[0].connection, inits[1].connection);
            Bytes expected(48, 0);
            std::copy(details.end() - 8, details.end(), expected.begin());
            EXPECT_EQ(correlations[0].payload, expected);
        }

        const auto partitions = calls(SetupStep::PartitionInfo);
        ASSERT_EQ(partitions.size(), 1U);
        EXPECT_EQ(partitions[0].connection, management);
        EXPECT_EQ(partitions[0].session, kManagementHandle);

        EXPECT_EQ(setup_.made.load(), 1);
        // Authorisations and the partition request are filed as successes.
        EXPECT_EQ(connected.metrics()->success_timestamps().size(), c.single ? 2U : 3U);
        EXPECT_EQ(connected.metrics()->pending_request_count().load(), 0U);
    }
}

TEST_F(BringUpTest, TheResultCarriesLaterRequestsOnBothConnections) {
    auto result = bring_up(false);
    ASSERT_TRUE(result) << result.error().display();
    const auto servers = ConnectedHsm::e2e_servers(*result);

    const Bytes details = mgmt_->server_details();
    auto partition = codec::create_get_partition_info_request(kManagementHandle, std::span(details).first(16));
    ASSERT_TRUE(partition);
    auto answer = rt_.run(e2e::send_management_e2e_request(servers, std::move(*partition), kGenerous));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_TRUE(codec::process_get_partition_info_response(std::move(*answer)));

    auto random = codec::create_generate_random_request((*result)->session_handle(), 16);
    ASSERT_TRUE(random);
    auto random_answer = rt_.run(e2e::send_crypto_e2e_request(servers, std::move(*random), kGenerous));
    ASSERT_TRUE(random_answer) << random_answer.error().display();
    EXPECT_EQ(codec::process_generate_random_response(std::move(*random_answer), 16).value().size(), 16U);

    // The out-of-band task reads what either connection's dispatcher could not match.
    test_support::LogCapture logs;
    const std::string uninterpreted = "UX000: Unable to interpret message type received from server: 20";
    sim_->push_out_of_band(sim::SimReply::ok(Bytes(4, 0)), 20);
    ASSERT_TRUE(logs.wait_for(spdlog::level::warn, uninterpreted, 2));
    EXPECT_EQ(logs.count(spdlog::level::warn, uninterpreted), 2U);

    // A holder keeps the connections after the bring-up's own references are gone; a
    // dropped socket shows in the health test once a dispatcher reports it.
    sim_->reset_all_connections();
    rt_.run(notifier_->notified());
    EXPECT_FALSE(server_connection_is_healthy(**result));
}

TEST_F(BringUpTest, EachFailingStepEndsTheBringUpWithItsError) {
    struct Case {
        const char* name;
        bool single;
        std::function<void(BringUpTest&)> arrange;
        HsmConnectionErrorKind kind;
        const char* cc000;             // the logged text, up to the HSM
        bool out_of_band_task_started;  // and ended once the bring-up let go
        const char* cause_text = "";    // part of the error's text
        std::chrono::nanoseconds request_limit = kGenerous;
    };
    const auto fail = [](SetupStep step, SetupFault fault) {
        return [step, fault](BringUpTest& t) { t.mgmt_->fail_setup_step(step, fault); };
    };
    const Case cases[] = {
        {"management connect refused", false, [](BringUpTest& t) { t.port_ = sim::refusing_port(); },
         HsmConnectionErrorKind::InitializationError, "Failed to establish the management connection to HSM ", false},
        {"server version never answered", false, fail(SetupStep::ServerVersion, {SetupFault::Kind::Silent}),
         HsmConnectionErrorKind::VersionHandshakeFailed, "Version handshake on the management connection to HSM ", false,
         "Timeout trying to handle the request.", kUnanswered},
        {"server information short", false, fail(SetupStep::ServerInfo, {SetupFault::Kind::ShortAnswer}),
         HsmConnectionErrorKind::ServerInfoRequestFailed, "Version handshake on the management connection to HSM ", false,
         "Length: 32. Expected: 64"},
        {"initialise refused", false, fail(SetupStep::AppInitialize, {SetupFault::Kind::ResponseCode, 197}),
         HsmConnectionErrorKind::InitializationError, "Version handshake on the management connection to HSM ", false},
        {"management end-to-end handshake", false,
         [](BringUpTest& t) {
             auto o = e2e_options();
             o.max_tls_version = TLS1_1_VERSION;
             t.install_e2e(o);
         },
         HsmConnectionErrorKind::E2eInitializeError, "End-to-end handshake on the management connection to HSM ", false,
         "TLS negotiation failed."},
        {"management session not authorised", false, fail(SetupStep::Authorize, {SetupFault::Kind::ResponseCode, 1}),
         HsmConnectionErrorKind::AuthorizeSessionFailed, "Failed to authorize the management session on HSM ", false},
        {"cryptographic connect fails", false, fail(SetupStep::Authorize, {SetupFault::Kind::CloseLaterConnections}),
         HsmConnectionErrorKind::InitializationError, "Failed to establish the cryptographic connection to HSM ", true},
        {"correlation refused", false, fail(SetupStep::CryptoServerInfo, {SetupFault::Kind::Status, kFunctionFailed}),
         HsmConnectionErrorKind::ServerInfoRequestFailed,
         "Cryptographic connection handshake failed to correlate with the management connection on HSM ", true},
        {"cryptographic session not authorised", false,
         fail(SetupStep::Authorize, {SetupFault::Kind::ResponseCode, 1, 2}), HsmConnectionErrorKind::AuthorizeSessionFailed,
         "Failed to authorize the cryptographic session on HSM ", true},
        {"partition information refused", false, fail(SetupStep::PartitionInfo, {SetupFault::Kind::ResponseCode, 197}),
         HsmConnectionErrorKind::InitializationError, "Failed to retrieve partition info from HSM ", true},
        {"partition information never answered", true, fail(SetupStep::PartitionInfo, {SetupFault::Kind::Silent}),
         HsmConnectionErrorKind::Timeout, "Failed to retrieve partition info from HSM ", true, "", kUnanswered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange(*this);
        test_support::LogCapture logs;
        const std::string hsm_text = hsm().debug();

        auto result = bring_up(c.single, c.request_limit);
        ASSERT_THAT(result, IsError(c.kind)) << result.error().display();
        EXPECT_NE(result.error().display().find(c.cause_text), std::string::npos) << result.error().display();

        const auto records = logs.records();
        std::vector<std::string> cc000;
        for (const auto& r : records) {
            if (r.message.starts_with("CC000")) {
                EXPECT_EQ(r.level, spdlog::level::err);
                EXPECT_EQ(r.target, kHsmConnectionLogTarget);
                cc000.push_back(r.message);
            }
        }
        ASSERT_EQ(cc000.size(), 1U);
        EXPECT_TRUE(cc000[0].starts_with(std::string("CC000: ") + c.cc000 + hsm_text)) << cc000[0];

        const auto ended = [&] { return logs.count(spdlog::level::debug, "Out of band message sender is dropped") == 1; };
        if (c.out_of_band_task_started) {
            ASSERT_TRUE(logs.wait_until(ended));
        } else {
            EXPECT_EQ(setup_.made.load(), 0);
            EXPECT_FALSE(ended());
        }
        sim_.reset();  // close before the next row's simulator starts
    }
}

TEST_F(BringUpTest, AuthorisationFailuresAndTheirMetrics) {
    auto result = bring_up(false);
    ASSERT_TRUE(result) << result.error().display();
    const HsmServerConnection& management = (*result)->connections().management();
    auto& metrics = *(*result)->metrics();

    struct Case {
        const char* name;
        SetupFault fault;
        const char* cause_text;
        std::size_t new_successes;
        std::chrono::nanoseconds limit;
    };
    // Two authorisations happened during the bring-up; each row is hit by the next one.
    const Case cases[] = {
        // The status alone decides the metric: a refusal in the record is a success.
        {"response code 1", {SetupFault::Kind::ResponseCode, 1, 3}, "Authorize Session Failed", 1, kGenerous},
        // A dispatcher time-out files no metric at all.
        {"never answered", {SetupFault::Kind::Silent, 0, 4}, "Timeout while talking to the HSM.", 0, 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mgmt_->fail_setup_step(SetupStep::Authorize, c.fault);
        const auto successes = metrics.success_timestamps().size();
        const auto errors = metrics.error_timestamps().size();
        auto authorized = rt_.run(authorize_session(management, metrics, kCryptoHandle, c.limit));
        ASSERT_THAT(authorized, IsError(HsmConnectionErrorKind::AuthorizeSessionFailed));
        EXPECT_NE(authorized.error().display().find(c.cause_text), std::string::npos) << authorized.error().display();
        EXPECT_EQ(metrics.success_timestamps().size(), successes + c.new_successes);
        EXPECT_EQ(metrics.error_timestamps().size(), errors);
        EXPECT_EQ(metrics.pending_request_count().load(), 0U);
    }
}

TEST(OutOfBandTaskStart, StartsOncePerConnection) {
    boost::asio::io_context io;
    OnceGuard guard;
    auto [first_tx, first_rx] = async::make_channel<marshaling::HsmResponse>();
    auto [second_tx, second_rx] = async::make_channel<marshaling::HsmResponse>();
    const HsmInfo info("10.0.0.1", 1792);

    EXPECT_TRUE(start_out_of_band_task(guard, io.get_executor(), info, std::move(first_rx), std::make_unique<CountingHandler>()));
    EXPECT_FALSE(
        start_out_of_band_task(guard, io.get_executor(), info, std::move(second_rx), std::make_unique<CountingHandler>()));
    // The second task was never made: its channel is closed at once; the first one runs.
    EXPECT_TRUE(second_tx.is_closed());
    io.poll();  // the first task starts and waits for messages
    EXPECT_FALSE(first_tx.is_closed());
}

}  // namespace bring_up_test
}  // namespace velmora::connection
