#pragma once
// Shared set-up of the transport integration tests: a test PKI, the simulated HSM on
// loopback, a client runtime, and a dispatcher connected to the simulator.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "async/caller_loop.hpp"
#include "async/channel.hpp"
#include "async/notifier.hpp"
#include "async/task.hpp"
#include "async/tests/ring_support.hpp"
#include "async/timeout.hpp"
#include "dispatcher/connect.hpp"
#include "dispatcher/dispatcher.hpp"
#include "marshaling/packet.hpp"
#include "sim/client_runtime.hpp"
#include "sim/hsm_simulator.hpp"
#include "sim/test_pki.hpp"
#include "support/wait.hpp"

namespace velmora::test_support {

using namespace std::chrono_literals;
using dispatcher::Dispatcher;
using marshaling::Bytes;
using marshaling::HsmRequest;
using marshaling::HsmResponse;

inline constexpr std::uint8_t kEchoType = 0x57;
inline constexpr std::uint16_t kEchoOpcode = 0x21C;

// A request of the given type carrying `payload`, as the codec hands it over.
inline HsmRequest make_request(std::uint8_t msg_type, std::uint16_t opcode, Bytes payload = {}) {
    marshaling::MessageHeader h{};
    h.msg_type = msg_type;
    h.opcode = opcode;
    h.inconnid = marshaling::kUnassignedInconnid;
    auto r = marshaling::new_hsm_request(h, {}, std::move(payload));
    return std::move(*r);
}

inline Bytes bytes_of(std::uint64_t v) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
}

class TransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new sim::TestPki(sim::TestPki::generate()); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    void SetUp() override {
        sim_ = std::make_unique<sim::HsmSimulator>(sim::HsmSimulator::Options::from(*pki_));
        sim_->on(kEchoType, kEchoOpcode, [](const sim::SimRequest& r) {
            return std::optional(sim::SimReply::ok(Bytes(r.payload().begin(), r.payload().end())));
        });
        auto [tx, rx] = async::make_channel<HsmResponse>();
        oob_tx_.emplace(std::move(tx));
        oob_rx_.emplace(std::move(rx));
        watcher_ = async::spawn(rt_.executor(), watch_notifier(notifier_, raises_));
    }
    void TearDown() override {
        dispatcher_.reset();
        watcher_ = {};
    }

    static boost::asio::awaitable<void> watch_notifier(std::shared_ptr<async::Notifier> n, Counter& raises) {
        for (;;) {
            co_await n->notified();
            raises.add();
        }
    }

    static tls::ServerTlsConfig client_tls(const std::string& ca, const std::string& cert, const std::string& key) {
        tls::ServerTlsConfig c;
        c.ca_certificates = {ca};
        c.client_identity = tls::ClientIdentityPem{cert, tls::SecretBytes::from_string(std::string(key))};
        return c;
    }
    static tls::ServerTlsConfig good_tls() { return client_tls(pki_->ca.cert_pem(), pki_->client.cert_pem, pki_->client.key_pem); }

    // Short waits between attempts; a generous limit for each, as under the sanitizers on a
    // loaded machine a TLS handshake may take seconds.
    static tls::ConnectSchedule quick_schedule() {
        tls::ConnectSchedule s;
        s.attempt_limit = 30s;
        s.base_delay = 10ms;
        s.max_delay = 80ms;
        return s;
    }

    std::expected<std::unique_ptr<Dispatcher>, tls::ConnectionSetupError> try_connect(
        const tls::ServerTlsConfig& tls, std::uint16_t port, tls::ConnectSchedule schedule,
        dispatcher::DispatcherTimings timings = {}) {
        const auto translation = tls::AddressTranslation::passthrough();
        dispatcher::ServerConnectionInputs inputs{tls, translation, tls::HsmAddress{"127.0.0.1", port}};
        return rt_.run(dispatcher::tls_connect_with_timeout(inputs, *oob_tx_, notifier_, schedule, timings), 120s);
    }

    Dispatcher& connect(dispatcher::DispatcherTimings timings = {}) {
        auto d = try_connect(good_tls(), sim_->port(), quick_schedule(), timings);
        if (!d) throw std::runtime_error(d.error().display());
        dispatcher_ = std::move(*d);
        return *dispatcher_;
    }

    // A dispatcher whose socket is bound to a worker of `ring`: connected from a caller's
    // loop over it, as an export's first command connects.
    std::unique_ptr<Dispatcher> connect_over(const std::shared_ptr<async::WorkerRing>& ring) {
        const auto translation = tls::AddressTranslation::passthrough();
        const auto tls_config = good_tls();
        dispatcher::ServerConnectionInputs inputs{tls_config, translation, tls::HsmAddress{"127.0.0.1", sim_->port()}};
        async::CallerLoop loop(ring->at(0));
        auto connected = async::testing::run_on_loop(
            loop, dispatcher::tls_connect_with_timeout(inputs, *oob_tx_, notifier_, quick_schedule()));
        if (!connected) throw std::runtime_error(connected.error().display());
        return std::move(*connected);
    }

    std::expected<HsmResponse, dispatcher::DispatcherError> send(HsmRequest r, std::chrono::nanoseconds limit = 5s) {
        return rt_.run(dispatcher_->send_dispatched_request(std::move(r), limit));
    }

    // Stops counting the notifier's raises and returns how many were seen, one the
    // counter had not taken yet included. Call it once nothing can raise any more.
    int raises_seen() {
        watcher_.cancel();
        (void)rt_.run(watcher_.join());
        watcher_ = {};
        int seen = static_cast<int>(raises_.value());
        // A raise not taken stays as the notifier's permit, which a wait takes at once.
        if (rt_.run(async::timeout(std::chrono::steady_clock::duration::zero(), notifier_->notified()))) ++seen;
        return seen;
    }

    static sim::TestPki* pki_;
    sim::ClientRuntime rt_;  // first: outlives everything that runs on it
    std::unique_ptr<sim::HsmSimulator> sim_;
    std::optional<async::Sender<HsmResponse>> oob_tx_;
    std::optional<async::Receiver<HsmResponse>> oob_rx_;
    std::shared_ptr<async::Notifier> notifier_ = std::make_shared<async::Notifier>();
    Counter raises_;  // of the health notifier
    async::TaskHandle watcher_;
    std::unique_ptr<Dispatcher> dispatcher_;
};

inline sim::TestPki* TransportTest::pki_ = nullptr;

}  // namespace velmora::test_support
