// Opening the outer TLS connection: trust, client identity, retries and time limits.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"
#include "tls/outer_connection.hpp"
#include "support/loopback/transport_fixture.hpp"

namespace velmora::integration {
namespace connect_test {

using namespace test_support;  // the loopback fixture and what it names

using tls::ServerConnectionError;
using SK = ServerConnectionError::Kind;
using spdlog::level::err;
using spdlog::level::warn;

// A step of the stream made until it is done, waiting between steps for what it asks;
// `step(taken)` makes it for what is left past the bytes taken so far. Type-erased: the
// coroutine's frame holds it.
boost::asio::awaitable<tls::TlsStep> drive(tls::BufferedTlsStream& stream, std::function<tls::TlsStep(std::size_t)> step) {
    // Tried once before any wait, since a step may complete at once.
    tls::TlsStep r = step(0);
    std::size_t taken = r.bytes;
    while (!r.ec && r.next != tls::TlsNext::Complete) {
        // `kTuple` hands the error back as a value, so a failed wait ends in an ordinary result
        // and not in an exception.
        auto [ec] = co_await stream.async_wait(r.next, tls::detail::kTuple);
        if (ec) co_return tls::TlsStep{ec, taken};
        // The step gets the running total and not the size of the last step. If 10 bytes are taken
        // and then 6 more, the next call is `step(16)`. A write uses this to skip what has gone;
        // flush and fill ignore it.
        r = step(taken);
        taken += r.bytes;
    }
    co_return tls::TlsStep{r.ec, taken};
}

TEST_F(TransportTest, ConnectOutcomesByConfiguration) {
    const auto& p = *pki_;
    // Issued by the CA the client trusts, so the name is the one thing wrong with this
    // certificate.
    sim::CertSpec other_name;
    other_name.common_name = "not-velmora";
    other_name.dns_names = {"not-velmora"};
    const sim::IssuedCert wrong_name = p.ca.issue(other_name);

    struct Case {
        const char* name;
        sim::IssuedCert server;
        std::optional<int> server_max_tls;
        tls::ServerTlsConfig client;
        std::optional<SK> error;   // nothing: connects
        // Zero marks a configuration refused before a socket is opened, 4 a failure that used up
        // its retries.
        std::size_t connections;   // TCP connections the simulator accepted
    };
    std::vector<Case> cases;
    cases.push_back({"good", p.server, std::nullopt, good_tls(), std::nullopt, 1});
    // A server certificate the trust refuses is a failed handshake like any other: attempted
    // again, 1 + 3 times, and counted against the connection.
    cases.push_back({"client trusts an unrelated CA", p.server, std::nullopt,
                     client_tls(p.other_ca.cert_pem(), p.client.cert_pem, p.client.key_pem), SK::TlsServerConnection, 4});
    cases.push_back({"server certificate names another host", wrong_name, std::nullopt, good_tls(), SK::TlsServerConnection, 4});
    // A key that does not fit its certificate shows while the client's own settings are loaded.
    // Trying again could not change that, so no connection is made.
    cases.push_back({"client key of another certificate", p.server, std::nullopt,
                     client_tls(p.ca.cert_pem(), p.client.cert_pem, p.other_client.key_pem), SK::InvalidClientCert, 0});
    cases.push_back({"CA text not a certificate", p.server, std::nullopt,
                     client_tls("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", p.client.cert_pem, p.client.key_pem),
                     SK::InvalidCACertificate, 0});
    // A transient-looking failure is attempted again: 1 + 3 retries.
    cases.push_back({"server offers only TLS 1.1", p.server, 0x0302 /* TLS1_1_VERSION */, good_tls(), SK::TlsServerConnection, 4});

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = sim::HsmSimulator::Options::from(p);
        options.server_cert_pem = c.server.cert_pem;
        options.server_key_pem = c.server.key_pem;
        options.max_tls_version = c.server_max_tls;
        // A new simulator for each row, so the count of accepted connections starts from zero.
        sim::HsmSimulator hsm(options);
        test_support::LogCapture logs;
        auto d = try_connect(c.client, hsm.port(), quick_schedule());
        if (!c.error) {
            ASSERT_TRUE(d.has_value()) << d.error().display();
        } else {
            ASSERT_FALSE(d.has_value());
            ASSERT_NE(d.error().server_error(), nullptr);
            EXPECT_THAT(*d.error().server_error(), IsError(*c.error));
            // Derives three expectations from one column. With 0 connections the error is final:
            // not retryable, not counted in the metric, no retry logged. With 4 it is the
            // opposite, and the 3 log lines are the attempts after the first. The value 1 belongs
            // to the row that connects and does not get here.
            const bool final_at_once = c.connections <= 1;
            EXPECT_EQ(d.error().is_retryable(), !final_at_once);
            EXPECT_EQ(d.error().should_track_error_metric(), !final_at_once);
            EXPECT_EQ(logs.count(warn, "Going to retry"), final_at_once ? 0u : 3u);
            if (final_at_once) {
                EXPECT_TRUE(logs.contains(err, "Not going to retry."));
            }
        }
        // The simulator may take a connection in only after the client has given up on it.
        EXPECT_TRUE(hsm.wait_for(sim::HsmSimulator::Counter::ConnectionsAccepted, c.connections, 30s));
        // The wait above sets a lower bound only; the equality catches an attempt too many.
        EXPECT_EQ(hsm.connections_accepted(), c.connections);
    }
}

// The smallest key a server certificate may have does not depend on the machine's OpenSSL
// settings: an RSA-1024 server certificate, well signed by the trusted CA, is refused.
TEST_F(TransportTest, AServerCertificateWithAWeakKeyIsRefused) {
    // Name, usage and issuer are set as for a good server, which leaves the size of the key as the
    // reason for the refusal.
    sim::CertSpec weak;
    weak.common_name = "Velmora";
    weak.dns_names = {"Velmora"};
    weak.extended_key_usage = {"serverAuth"};
    weak.key = sim::KeyKind::Rsa1024;
    const sim::IssuedCert server = pki_->ca.issue(weak);
    auto options = sim::HsmSimulator::Options::from(*pki_);
    options.server_cert_pem = server.cert_pem;
    options.server_key_pem = server.key_pem;
    sim::HsmSimulator hsm(options);
    test_support::LogCapture logs;
    auto d = try_connect(good_tls(), hsm.port(), quick_schedule());
    ASSERT_FALSE(d.has_value());
    ASSERT_NE(d.error().server_error(), nullptr);
    EXPECT_THAT(*d.error().server_error(), IsError(SK::TlsServerConnection));
    // The error kind alone would not prove the point: an untrusted CA or a wrong name gives the
    // same one.
    EXPECT_TRUE(logs.contains(err, "EE certificate key too weak"));
}

TEST_F(TransportTest, RefusedConnectionsAreRetriedOnTheSchedule) {
    test_support::LogCapture logs;
    tls::ConnectSchedule schedule;
    schedule.base_delay = 40ms;
    // The delay doubles from 40 to 80 ms; the next doubling, 160, is cut to the 100 given here.
    schedule.max_delay = 100ms;  // waits 40, 80, 100 ms
    std::vector<std::chrono::nanoseconds> waits;
    // Records the wait asked for; the time really spent is measured separately with the steady
    // clock. The captured vector outlives the call, which returns before the checks start.
    schedule.on_wait = [&waits](std::chrono::nanoseconds wait) { waits.push_back(wait); };
    const std::uint16_t port = sim::refusing_port();
    const auto start = std::chrono::steady_clock::now();
    auto d = try_connect(good_tls(), port, schedule);
    const auto took = std::chrono::steady_clock::now() - start;

    ASSERT_FALSE(d.has_value());
    ASSERT_NE(d.error().server_error(), nullptr);
    EXPECT_THAT(*d.error().server_error(), IsError(SK::TcpServerConnection));
    const std::string tcp_text = fmt::format(
        "Failed to establish Tcp connection to server. HSM {{ IP: \"127.0.0.1\", Port: {} }} with Error Connection refused "
        "(os error 111)",
        port);
    EXPECT_EQ(d.error().display(), "Failed to establish connection with the server. " + tcp_text);
    // The attempt number in the log counts from zero: 0/3, 1/3 and 2/3 announce the three retries.
    // The failure of the last attempt gets the error line checked below instead.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(logs.count(warn, fmt::format("For Operation tls_connect_with_timeout. Going to retry. Attempts {}/3", attempt)), 1u);
    }
    EXPECT_EQ(logs.count(err, "Operation tls_connect_with_timeout failed after 3 retries with error: " + tcp_text), 1u);
    EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{40ms, 80ms, 100ms}));
    // The sum of the three waits, 40 + 80 + 100 ms. It is a lower bound, as a busy machine may
    // take longer.
    EXPECT_GE(took, 220ms) << "the waits were slept, not only asked for";
}

TEST_F(TransportTest, HandshakeThatNeverAnswersTimesOutEachAttempt) {
    sim::Faults f;
    // The server leaves the handshake unanswered, so the attempt's own limit is what has to end
    // it.
    f.stall_handshake = true;
    sim_->set_faults(f);
    tls::ConnectSchedule schedule = quick_schedule();
    schedule.attempt_limit = 100ms;
    // Two attempts of 100 ms each, which matches the two "Initializing new connection" lines
    // expected below.
    schedule.retries = 1;
    test_support::LogCapture logs;
    auto d = try_connect(good_tls(), sim_->port(), schedule);
    ASSERT_FALSE(d.has_value());
    ASSERT_NE(d.error().server_error(), nullptr);
    EXPECT_THAT(*d.error().server_error(), IsError(SK::ConnectionTimeout));
    EXPECT_EQ(d.error().debug(), "ConnectionInternal(ConnectionTimeout)");
    EXPECT_EQ(d.error().display(),
              "Failed to establish connection with the server. Timeout trying to establish connection with the server.");
    // Both attempts were made. (The simulator's accept count cannot tell: on a loaded
    // machine an attempt may give up before its TCP connection is even accepted.)
    EXPECT_EQ(logs.count(spdlog::level::info, "Initializing new connection: HSM"), 2u);
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Operation tls_connect_with_timeout failed after 1 retries with error: "
                                                  "Timeout trying to establish connection with the server."));
}

TEST_F(TransportTest, AddressTranslation) {
    const auto tls_config = good_tls();
    const std::uint16_t sim_port = sim_->port();
    tls::AddressTranslation strict{
        [](std::string_view host) -> std::optional<std::string> {
            if (host == "hsm-1") return std::string("127.0.0.1");
            return std::nullopt;
        },
        [sim_port](std::string_view host, std::uint16_t) -> std::optional<std::uint16_t> {
            if (host == "hsm-1") return sim_port;
            return std::nullopt;
        },
    };
    test_support::LogCapture logs;
    auto unmapped = rt_.run(tls::connect_tls_to_server(tls_config, strict, tls::HsmAddress{"hsm-2", 1792}));
    EXPECT_THAT(unmapped, IsError(SK::InvalidNetworkMapping));
    // The log shows the address as the caller gave it, before translation.
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Initializing new connection: HSM { IP: \"hsm-2\", Port: 1792 }"));

    auto mapped = rt_.run(tls::connect_tls_to_server(tls_config, strict, tls::HsmAddress{"hsm-1", 1792}));
    ASSERT_TRUE(mapped.has_value()) << mapped.error().display();
    // One connection for two calls: the host without a mapping was turned down before anything was
    // opened.
    EXPECT_EQ(sim_->connections_accepted(), 1u);
}

TEST_F(TransportTest, ShortWritesWaitForAFlush) {
    auto stream = rt_.run(tls::connect_tls_to_server(good_tls(), tls::AddressTranslation::passthrough(),
                                                     tls::HsmAddress{"127.0.0.1", sim_->port()}, 100));
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    marshaling::MessageHeader keep_alive{};
    keep_alive.msg_type = sim::kKeepAliveMsgType;
    // A number to recognise the answer by: the server returns it in the header read at the end.
    keep_alive.inconnid = 5;
    const auto bytes = keep_alive.to_bytes();

    // Passes what is left after the bytes already taken, so a write accepted in parts neither
    // repeats nor loses any.
    const auto written = rt_.run(drive(*stream, [&](std::size_t taken) { return stream->write(std::span(bytes).subspan(taken)); }));
    ASSERT_FALSE(written.ec);
    EXPECT_EQ(written.bytes, bytes.size());
    // Still whole in the write buffer, so nothing of it reached the TLS connection.
    EXPECT_EQ(stream->pending_write(), bytes.size()) << "a write smaller than the buffer stays buffered";

    ASSERT_FALSE(rt_.run(drive(*stream, [&](std::size_t) { return stream->flush(); })).ec);
    // One fill may bring less than a header, so it is repeated until a whole one is buffered.
    // `first<kHeaderSize>()` below depends on this, being undefined on a shorter span.
    while (stream->buffered().size() < marshaling::kHeaderSize) {
        const auto filled = rt_.run(drive(*stream, [&](std::size_t) { return stream->fill(); }));
        ASSERT_FALSE(filled.ec) << filled.ec.message();
    }
    const auto header = marshaling::MessageHeader::from_bytes(stream->buffered().first<marshaling::kHeaderSize>());
    EXPECT_EQ(header.inconnid, 5u);
    EXPECT_EQ(header.msg_type, sim::kKeepAliveMsgType);
    EXPECT_EQ(sim_->requests_received(), 1u);  // answered, so counted before
}

}  // namespace connect_test
}  // namespace velmora::integration
