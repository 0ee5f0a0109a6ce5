#pragma once
// A connection to the simulated HSM as the management commands use it: the outer TLS
// socket and its dispatcher, the end-to-end session on top, and the simulator's
// management handlers behind it. Set-up commands travel plain, the others end to end
// under the session handle of the end-to-end session.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "codec/e2e_commands.hpp"
#include "e2e/e2e_channel.hpp"
#include "marshaling/secret_packet.hpp"
#include "sim/e2e_server.hpp"
#include "sim/handlers_mgmt.hpp"
#include "support/loopback/transport_fixture.hpp"

namespace velmora::integration {

using namespace test_support;  // the loopback fixture and what it names

inline const marshaling::Bytes kOfficerPassword = {'o', 'f', 'f', 'i', 'c', 'e', 'r', '-', 'p', 'w'};

class MgmtWireTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        dir_ = std::filesystem::temp_directory_path() /
               ("velmora-mgmt-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        const auto ca_file = dir_ / "hsm-ca.pem";
        std::ofstream(ca_file) << pki_->ca.cert_pem();

        e2e_ = std::make_unique<sim::E2eServer>(sim::E2eServer::Options::from(*pki_));
        e2e_->install(*sim_);
        mgmt_ = std::make_unique<sim::MgmtHandlers>(config());
        mgmt_->install(*sim_);

        connect();
        sender_ = std::make_shared<e2e::DispatcherRequestSender>(
            std::shared_ptr<dispatcher::Dispatcher>(dispatcher_.get(), [](dispatcher::Dispatcher*) {}));
        e2e::E2eTlsConfig tls;
        tls.hsm_ca_file = ca_file.string();
        auto negotiated = rt_.run(e2e::negotiate_e2e_session(*sender_, tls, 0, e2e::ConnectionKind::Management));
        if (!negotiated) throw std::runtime_error(negotiated.error().display());
        server_ = std::make_shared<e2e::ServerConnection>(
            e2e::ServerConnection{sender_, negotiated->channel, negotiated->e2e_session_handle});
        session_ = negotiated->e2e_session_handle;
    }
    void TearDown() override {
        server_.reset();
        TransportTest::TearDown();
        std::filesystem::remove_all(dir_);
    }

    virtual sim::MgmtConfig config() const {
        sim::MgmtConfig c;
        c.officer_password = kOfficerPassword;
        c.clear_login_passwords = true;  // the commands here are sent as built, without a session's encryption
        c.cluster_nodes = {{"hsm-b.example", 1, 2}, {"hsm-c.example", 2, 3}};
        return c;
    }

    // A request sent as it is, answered by the simulator directly.
    HsmResponse plain(HsmRequest request) {
        auto r = send(std::move(request));
        if (!r) throw std::runtime_error(r.error().display());
        return std::move(*r);
    }

    // A request sent through the end-to-end session.
    HsmResponse secure(const HsmRequest& request) {
        auto formatted = codec::prepare_e2e_request(request);
        if (!formatted) throw std::runtime_error(formatted.error().display());
        return finish(rt_.run(e2e::send_e2e_request(5s, formatted->request, formatted->lengths, *server_, metrics_)));
    }
    HsmResponse secure(const marshaling::SecretHsmRequest& request) {
        auto formatted = codec::prepare_e2e_request_secret(request);
        if (!formatted) throw std::runtime_error(formatted.error().display());
        return finish(rt_.run(e2e::send_e2e_request(5s, formatted->request, formatted->lengths, *server_, metrics_)));
    }

    std::filesystem::path dir_;
    std::unique_ptr<sim::E2eServer> e2e_;
    std::unique_ptr<sim::MgmtHandlers> mgmt_;
    std::shared_ptr<e2e::RequestSender> sender_;
    std::shared_ptr<e2e::ServerConnection> server_;
    e2e::HsmConnectionMetrics metrics_;
    std::uint32_t session_ = 0;

private:
    static HsmResponse finish(std::expected<HsmResponse, e2e::HsmConnectionError> r) {
        if (!r) throw std::runtime_error(r.error().display());
        return std::move(*r);
    }
};

}  // namespace velmora::integration
