// The channel against the simulated HSM over loopback mTLS: set-up with and without a
// client certificate, commands answered out of order, faulty answers, and the sends.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/join.hpp"
#include "async/task.hpp"
#include "async/timeout.hpp"
#include "e2e/e2e_channel.hpp"
#include "e2e/e2e_send.hpp"
#include "e2e/log_targets.hpp"
#include "sim/e2e_server.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"
#include "support/loopback/transport_fixture.hpp"

namespace velmora::e2e {
namespace e2e_channel_test {

using test_support::IsError;

using namespace std::chrono_literals;
using test_support::kEchoOpcode;
using test_support::kEchoType;
using marshaling::Bytes;

// All four bytes differ, so the tests on the initialisation payload also pin the byte order: the
// handle must arrive as 04 03 02 01.
constexpr std::uint32_t kSessionHandle = 0x01020304;

// An assembled command body with one input of `data` and one output of as many bytes.
Bytes echo_body(const Bytes& data) {
    // The body is 40 fixed bytes, two 6-byte descriptors, then the data: 52 bytes plus the data,
    // so 57 for a 5-byte echo.
    Bytes b(40, 0);
    b[1] = 1;
    b[2] = 1;
    // The length is kept in 16 bits while the data is appended whole, so the fields match the data
    // only up to 65,535 bytes. They are little-endian: 16,297 bytes (0x3FA9) gives 0xA9 in bytes 8
    // and 10 and 0x3F in bytes 9 and 11.
    const auto n = static_cast<std::uint16_t>(data.size());
    b[8] = b[10] = static_cast<std::uint8_t>(n);
    b[9] = b[11] = static_cast<std::uint8_t>(n >> 8);
    const Bytes descriptors{0, 0, 0, 0, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                            1, 0, 0, 0, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
    b.insert(b.end(), descriptors.begin(), descriptors.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The default handle 0x2A is the one the simulated HSM gives to the first session of a test. A
// test that opens a further session has to pass that session's handle instead.
HsmRequest echo_request(const Bytes& data, std::uint32_t session = 0x2A) {
    marshaling::MessageHeader h{};
    h.msg_type = kEchoType;
    h.opcode = kEchoOpcode;
    h.session_handle = session;
    h.inconnid = marshaling::kUnassignedInconnid;
    // The result is dereferenced without a check, so callers must pass only data for which the
    // request can be built.
    return std::move(*marshaling::new_hsm_request(h, {}, echo_body(data)));
}

// Reads a plain PEM key and writes it back as PKCS#8 under a passphrase, to get a key that a
// client unable to ask for a passphrase must refuse.
std::string encrypted_key_pem(const std::string& key_pem) {
    BIO* in = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    BIO* out = BIO_new(BIO_s_mem());
    char pass[] = "secret";
    // The 6 is the passphrase length without its terminating zero; change both together.
    PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_128_cbc(), pass, 6, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied before
    // the BIO is freed.
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(out);
    EVP_PKEY_free(key);
    return pem;
}

// Fixture for one simulated HSM with an end-to-end server on top. Each test gets its own directory
// and an echo handler; helpers negotiate a session over the outer connection and send commands
// through it. State such as the received headers, the sealed answer numbers and the metrics adds
// up within a test, so tests that negotiate or send several times compare against a count taken
// beforehand.
class E2eChannelTest : public test_support::TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        // The handler sees the command after the inner session has opened it and returns its data
        // unchanged. A body that does not parse gets status 0x81 instead, so a badly built request
        // shows up as an error and not as an empty echo.
        sim_->on(kEchoType, kEchoOpcode, [](const sim::SimRequest& r) {
            auto cmd = sim::parse_inner_command(r.payload());
            if (!cmd) return std::optional(sim::SimReply::with_status(0x81));
            return std::optional(sim::SimReply::ok(cmd->data));
        });
        // Process id and test name together keep test processes running at the same time out of
        // each other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("velmora-e2e-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        // Written before any negotiation, because config() points every client at this file.
        ca_file_ = write("hsm-ca.pem", pki_->ca.cert_pem());
        install({});
    }
    // The second connection is closed here because as a member it would otherwise outlive the base
    // fixture's teardown. The directory goes last, once nothing can still read from it.
    void TearDown() override {
        second_dispatcher_.reset();
        TransportTest::TearDown();
        std::filesystem::remove_all(dir_);
    }

    // Replaces the end-to-end server and registers the new one with the simulator. The options
    // start afresh from the PKI each time, so one case's adjustment does not carry over to the
    // next, and the records kept by the former server go with it. An empty function leaves the
    // options as they are.
    void install(std::function<void(sim::E2eServer::Options&)> adjust) {
        auto o = sim::E2eServer::Options::from(*pki_);
        if (adjust) adjust(o);
        e2e_ = std::make_unique<sim::E2eServer>(o);
        e2e_->install(*sim_);
    }

public:
    // This and write() are public because the case tables reach them through an E2eChannelTest
    // reference: a test body is a derived class and may not use protected members through a
    // reference to its base.
    std::filesystem::path dir_;
    std::string write(const std::string& name, const std::string& text) {
        const auto p = dir_ / name;
        // The stream is a temporary, closed at the end of this statement, so the text is written
        // out before the path is returned. A file of the same name is overwritten.
        std::ofstream(p) << text;
        return p.string();
    }

protected:
    // Without a client credential: tests that need one add it to the returned copy.
    E2eTlsConfig config() const {
        E2eTlsConfig c;
        c.hsm_ca_file = ca_file_;
        return c;
    }

    // Runs one set-up exchange and waits for its outcome. The outer connection is made on first
    // use and kept, so repeated calls open further sessions over the same socket; a test that
    // changes the server with install() can do so before the first call.
    std::expected<E2eNegotiation, E2eError> negotiate(const E2eTlsConfig& c, ConnectionKind kind = ConnectionKind::Management) {
        if (!dispatcher_) connect();
        // The deleter does nothing because dispatcher_ remains the owner. The sender, and any
        // ServerConnection holding it, must therefore not be used once dispatcher_ is gone.
        sender_ = std::make_shared<DispatcherRequestSender>(
            std::shared_ptr<dispatcher::Dispatcher>(dispatcher_.get(), [](dispatcher::Dispatcher*) {}));
        return rt_.run(negotiate_e2e_session(*sender_, c, kSessionHandle, kind));
    }

    // Throws on failure, since gtest's fatal assertions work only in functions returning void; the
    // exception fails the test with the error's own text.
    std::shared_ptr<ServerConnection> established() {
        auto n = negotiate(config());
        if (!n) throw std::runtime_error(n.error().display());
        return std::make_shared<ServerConnection>(ServerConnection{sender_, n->channel, n->e2e_session_handle});
    }

    // A session of its own on a second socket, as an HSM's cryptographic connection has.
    std::shared_ptr<ServerConnection> established_on_a_second_socket() {
        // A local sender and a dispatcher of its own leave sender_ and the first connection
        // untouched, so both sessions can be used side by side.
        auto d = try_connect(good_tls(), sim_->port(), quick_schedule());
        if (!d) throw std::runtime_error(d.error().display());
        // Kept in the fixture because the sender below only borrows it.
        second_dispatcher_ = std::move(*d);
        auto sender = std::make_shared<DispatcherRequestSender>(
            std::shared_ptr<dispatcher::Dispatcher>(second_dispatcher_.get(), [](dispatcher::Dispatcher*) {}));
        auto n = rt_.run(negotiate_e2e_session(*sender, config(), kSessionHandle, ConnectionKind::Cryptographic));
        if (!n) throw std::runtime_error(n.error().display());
        return std::make_shared<ServerConnection>(ServerConnection{sender, n->channel, n->e2e_session_handle});
    }

    // Sends one echo and waits for the answer, for at most 5 seconds. The request carries the
    // default handle 0x2A, so this fits the first session of a test; the tests that open more
    // build their requests with the handle they were given.
    std::expected<HsmResponse, HsmConnectionError> send_echo(ServerConnection& server, const Bytes& data) {
        auto formatted = codec::prepare_e2e_request(echo_request(data));
        // The run blocks until the send has ended, so the prepared request on this stack frame
        // outlives the coroutine using it.
        return rt_.run(send_e2e_request(5s, formatted->request, formatted->lengths, server, metrics_));
    }

    std::string ca_file_;
    std::unique_ptr<sim::E2eServer> e2e_;
    std::shared_ptr<RequestSender> sender_;
    // Owner of the second socket's dispatcher; empty unless a test opens that connection.
    std::unique_ptr<dispatcher::Dispatcher> second_dispatcher_;
    // Shared by every send that goes through send_echo or names it directly, so its counts cover
    // the whole test and not a single command.
    HsmConnectionMetrics metrics_;
};

TEST_F(E2eChannelTest, SetUpExchangeThenOneCommand) {
    auto server = established();
    // 0x2A is the 42 that the log test below looks for.
    EXPECT_EQ(server->e2e_session_handle, 0x2AU);
    ASSERT_EQ(e2e_->init_requests().size(), 1U);
    // Eight bytes: the outer session handle in little-endian order, then 1 for a management
    // connection in a field of four bytes.
    EXPECT_EQ(e2e_->init_requests()[0].payload, (Bytes{0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(e2e_->handshakes_completed(), 1U);
    EXPECT_FALSE(e2e_->last_client_presented_certificate());
    // The simulated HSM also offers TLS 1.3; the inner session stays on a TLS 1.2 AEAD suite.
    EXPECT_EQ(e2e_->last_cipher().rfind("ECDHE-", 0), 0U) << e2e_->last_cipher();

    auto answer = send_echo(*server, {1, 2, 3, 4, 5});
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->payload, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(answer->header.status, 0U);
    EXPECT_EQ(answer->header.out_len, 5);

    // What went over the wire, request by request: message type, e2e_msg, req_type.
    // Request by request: message type, e2e_msg, req_type (in_len only where fixed).
    using Row = std::tuple<int, int, int>;
    // Three set-up messages and one command are expected. Comparing whole rows also catches an
    // extra message, a lost one or a changed order.
    std::vector<Row> rows;
    for (const auto& h : sim_->received_headers()) rows.emplace_back(h.msg_type, h.e2e_msg, h.req_type);
    const std::vector<Row> expected{
        {75, 1, 0},         // initialisation
        {67, 1, 0},         // hellos
        {69, 1, 0},         // key exchange
        {kEchoType, 2, 1},  // a command carrying a record
    };
    EXPECT_EQ(rows, expected);
    const auto headers = sim_->received_headers();
    // Fatal, as the indexes below would run past the end with fewer headers.
    ASSERT_EQ(headers.size(), 4U);
    EXPECT_EQ(headers[0].in_len, 8);
    // 28-byte front + fragment: 61 bytes of packet data sealed with 24 bytes of AEAD overhead.
    EXPECT_EQ(headers[3].in_len, 28 + 56 + 5 + 24);
    // The set-up takes no number of its own in this list: the first command's record has number 1.
    EXPECT_EQ(e2e_->request_sequences(), (std::vector<std::uint64_t>{1}));
}

// Every line of the set-up and of one command names the module that wrote it; a line
// written without a target would show the capturing logger's own name.
TEST_F(E2eChannelTest, EveryLineOfSetUpAndCommandNamesItsModule) {
    // Installed before the negotiation so that the set-up lines are captured too.
    test_support::LogCapture logs;
    auto server = established();
    ASSERT_TRUE(send_echo(*server, {1, 2, 3}));

    const auto records = logs.records();
    for (const auto& r : records) {
        EXPECT_FALSE(r.target.empty()) << r.message;
        EXPECT_NE(r.target, "capture") << r.message;
    }
    const std::vector<std::pair<const char*, std::string_view>> lines{
        {"Starting Negotiation", kOpensslConnectorLogTarget},
        {"SslConnector built successfully.", kOpensslConnectorLogTarget},
        {"Start E2E negotiation using openssl connector", kNegotiateLogTarget},
        {"sending E2E_ENCRYPTION_INIT message", kE2eChannelLogTarget},
        {"E2e session handle: 42", kE2eChannelLogTarget},
        {"bytes of TLS handshake packets", kE2eRecordLogTarget},
        {"Successfully negotiated E2E handshake.", kE2eChannelLogTarget},
        {"Received write sequence number as: 1", kE2eConnectorLogTarget},
        {"Preparing e2e packet with frag0_len", codec::kE2eCommandsLogTarget},
        {"Successfully encrypted e2e request.", kHsmConnectionInternalLogTarget},
        {"Adding success metric...", kHsmConnectionMetricsLogTarget},
        {"Setting sequence number to 1", kE2eConnectorLogTarget},
        {"Successfully decrypted E2e command response of size: 3.", kE2eChannelLogTarget},
    };
    // The first record containing the fragment decides, so a fragment must be specific enough not
    // to match an earlier line of another module. The sizes and numbers in the texts follow from
    // the test: three bytes echoed, first record number 1.
    for (const auto& [fragment, target] : lines) {
        SCOPED_TRACE(fragment);
        const auto it = std::find_if(records.begin(), records.end(),
                                     [&](const test_support::LogRecord& r) { return r.message.find(fragment) != std::string::npos; });
        // Fatal, because the iterator is dereferenced next.
        ASSERT_NE(it, records.end());
        EXPECT_EQ(it->target, target);
    }
}

TEST_F(E2eChannelTest, CryptographicConnectionSendsKindZero) {
    ASSERT_TRUE(negotiate(config(), ConnectionKind::Cryptographic));
    // Only the fifth byte differs from the management payload: 0 here, 1 there.
    EXPECT_EQ(e2e_->init_requests().at(0).payload, (Bytes{0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(E2eChannelTest, ClientCertificateIsPresentedWhenConfigured) {
    // Done before the first negotiate(), which also opens the outer connection, so the session is
    // set up against the stricter server from its start.
    install([](sim::E2eServer::Options& o) { o.require_client_certificate = true; });
    auto c = config();
    // The key is copied into the secret buffer; the PKI keeps its own for later use.
    c.client_credential = E2eClientCredential{pki_->client.cert_pem, secret_alloc::SecretVec::from_string(std::string(pki_->client.key_pem))};
    auto n = negotiate(c);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_TRUE(e2e_->last_client_presented_certificate());
    // Put together by hand because established() negotiates with the plain config(), which has no
    // client certificate.
    ServerConnection server{sender_, n->channel, n->e2e_session_handle};
    auto answer = send_echo(server, {9});
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->payload, Bytes{9});
}

// A client flight larger than one read of 8,136 bytes travels whole in its step.
TEST_F(E2eChannelTest, LargeClientChainTravelsInOneStep) {
    install([](sim::E2eServer::Options& o) { o.require_client_certificate = true; });
    std::string chain = pki_->client.cert_pem;
    // Repeats of the CA certificate serve as padding. For 24 of them to pass 8,136 bytes, about
    // 339 bytes each are enough; the handshake has to accept the repeated entries.
    for (int i = 0; i < 24; ++i) chain += pki_->ca.cert_pem();
    auto c = config();
    c.client_credential = E2eClientCredential{chain, secret_alloc::SecretVec::from_string(std::string(pki_->client.key_pem))};
    auto n = negotiate(c);
    ASSERT_TRUE(n) << n.error().display();
    const auto headers = sim_->received_headers();
    // Three headers are the whole set-up: initialisation, hellos, key exchange. A flight split
    // over several messages would give a fourth.
    ASSERT_EQ(headers.size(), 3U);
    EXPECT_EQ(headers[2].msg_type, 69);
    EXPECT_GT(headers[2].in_len, 8136);
    EXPECT_TRUE(e2e_->last_client_presented_certificate());
}

TEST_F(E2eChannelTest, SetUpFailures) {
    // One way for the set-up to fail. An empty server function keeps the default options, an empty
    // client function the plain configuration; reaches_hsm tells whether the simulator may see any
    // message before the failure.
    struct Case {
        const char* name;
        std::function<void(sim::E2eServer::Options&)> server;
        std::function<void(E2eTlsConfig&, E2eChannelTest&)> client;
        E2eErrorKind kind;
        const char* log;  // ERROR fragment, or nullptr
        bool reaches_hsm;
    };
    // A damaged certificate block is refused when the file is loaded, before anything is sent. A
    // file with no block at all passes that step and fails only when the HSM's chain is verified,
    // hence the different kind and a true reaches_hsm.
    const std::vector<Case> cases{
        {"missing CA file", nullptr, [](E2eTlsConfig& c, E2eChannelTest&) { c.hsm_ca_file = "/nonexistent/ca.pem"; },
         E2eErrorKind::InvalidCACertPath, nullptr, false},
        {"damaged CA file", nullptr,
         [](E2eTlsConfig& c, E2eChannelTest& t) {
             c.hsm_ca_file = t.write("bad.pem", "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");
         },
         E2eErrorKind::InvalidCACertPath, nullptr, false},
        {"HSM chain from another authority", nullptr,
         [](E2eTlsConfig& c, E2eChannelTest& t) { c.hsm_ca_file = t.write("other.pem", pki_->other_ca.cert_pem()); },
         E2eErrorKind::NegotiateFailed, "Certificate verification error with error code 19 and depth 1", true},
        // Neither a device nor a FIFO is read: no memory filled, no wait for a writer.
        {"CA file is a device", nullptr, [](E2eTlsConfig& c, E2eChannelTest&) { c.hsm_ca_file = "/dev/zero"; },
         E2eErrorKind::InvalidCACertPath, "HSM CA file \"/dev/zero\" cannot be used: it is not a regular file", false},
        {"CA file is a FIFO", nullptr,
         [](E2eTlsConfig& c, E2eChannelTest& t) {
             c.hsm_ca_file = (t.dir_ / "fifo.pem").string();
             // In a lambda a fatal assertion leaves only the lambda: the failure is recorded and
             // the case still goes on to negotiate.
             ASSERT_EQ(::mkfifo(c.hsm_ca_file.c_str(), 0600), 0);
         },
         E2eErrorKind::InvalidCACertPath, "fifo.pem\" cannot be used: it is not a regular file", false},
        {"CA file too large", nullptr,
         [](E2eTlsConfig& c, E2eChannelTest& t) {
             // A valid certificate followed by 1,048,576 line breaks exceeds the limit by exactly
             // the certificate's length, so size is the only thing wrong with the file.
             c.hsm_ca_file = t.write("huge.pem", pki_->ca.cert_pem() + std::string(std::size_t{1} << 20, '\n'));
         },
         E2eErrorKind::InvalidCACertPath, "huge.pem\" cannot be used: it is larger than 1048576 bytes", false},
        {"CA file without certificates", nullptr,
         [](E2eTlsConfig& c, E2eChannelTest& t) { c.hsm_ca_file = t.write("empty.pem", "no certificates here\n"); },
         E2eErrorKind::NegotiateFailed, "Certificate verification error with error code 19 and depth 1", true},
        {"HSM requires a certificate the client lacks",
         [](sim::E2eServer::Options& o) { o.require_client_certificate = true; }, nullptr,
         E2eErrorKind::NegotiateFailed, nullptr, true},
        {"HSM speaks only TLS 1.1", [](sim::E2eServer::Options& o) {
             o.max_tls_version = TLS1_1_VERSION;
             // Security level 0 lets the server side use TLS 1.1 at all. Under stricter OpenSSL
             // defaults the server could refuse its own version, and the case would no longer test
             // the client's.
             o.cipher_list = "ALL:@SECLEVEL=0";
         },
         nullptr, E2eErrorKind::NegotiateFailed, nullptr, true},
        {"encrypted client key", nullptr,
         [](E2eTlsConfig& c, E2eChannelTest&) {
             // The certificate is good and only the key is encrypted, so the failure can come from
             // nothing but reading the key; it comes before any message is sent.
             c.client_credential = E2eClientCredential{
                 pki_->client.cert_pem, secret_alloc::SecretVec::from_string(encrypted_key_pem(pki_->client.key_pem))};
         },
         E2eErrorKind::NegotiateFailed, "Fail to read the pem file. Reason: pem file is encrypted", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a new server, also one without an adjustment, so that an option set by
        // the case before is undone.
        install(c.server);
        auto cfg = config();
        if (c.client) c.client(cfg, *this);
        // The simulator keeps its headers across the cases, so only growth from here on belongs to
        // this one.
        const auto before = sim_->received_headers().size();
        // Begins after the case's own preparation: the captured lines come from the negotiation.
        test_support::LogCapture logs;
        auto n = negotiate(cfg);
        ASSERT_FALSE(n);
        EXPECT_THAT(n, IsError(c.kind));
        if (c.log) {
            EXPECT_TRUE(logs.contains(spdlog::level::err, c.log));
        }
        // Compares two truth values: whether any header was added against whether one was
        // expected. How many were added does not matter.
        EXPECT_EQ(sim_->received_headers().size() > before, c.reaches_hsm);
    }
}

TEST_F(E2eChannelTest, TwoHundredConcurrentCommandsAnsweredOutOfOrder) {
    auto server = established();
    // The random delay is what mixes up the order of the answers; the last-but-few checks rely on
    // it.
    e2e_->set_random_answer_delay(40ms);
    constexpr int kCount = 200;
    std::vector<int> completion;
    std::mutex completion_mutex;
    // One command as a coroutine. Its number is a parameter and so lives in the coroutine's own
    // frame, while the rest is captured by reference: this lambda and the vectors must outlive all
    // the operations, which the blocking run below ensures.
    auto one = [&](int i) -> boost::asio::awaitable<bool> {
        // Makes each payload unique, for instance C7 00 EE for command 199, so an answer handed to
        // the wrong caller is noticed.
        const Bytes data{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0xEE};
        auto formatted = codec::prepare_e2e_request(echo_request(data));
        auto r = co_await send_e2e_request(10s, formatted->request, formatted->lengths, *server, metrics_);
        {
            // The coroutines may resume on different runtime threads. The lock ends with this
            // block and is not held across a co_await.
            std::lock_guard lock(completion_mutex);
            completion.push_back(i);
        }
        co_return r && r->payload == data;
    };
    std::vector<boost::asio::awaitable<bool>> ops;
    // An awaitable does not start until it is awaited, so this only collects the commands;
    // join_all sets them going together.
    for (int i = 0; i < kCount; ++i) ops.push_back(one(i));
    auto results = rt_.run(async::join_all(std::move(ops)), 60s);
    EXPECT_EQ(std::count(results.begin(), results.end(), true), kCount);
    // Shows that the test met its condition: answers ending in sending order would prove nothing
    // about handling them out of order.
    EXPECT_FALSE(std::is_sorted(completion.begin(), completion.end()));
    const auto seqs = e2e_->answer_sequences();
    // A set drops repeats, so 200 entries mean that no two answers were sealed under the same
    // number.
    EXPECT_EQ(std::set<std::uint64_t>(seqs.begin(), seqs.end()).size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(metrics_.success_timestamps().size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(metrics_.pending_request_count().load(), 0U);
}

// One command whose answer is slow (kept back by the HSM until the test is done) or lost
// (never answered, under the default 20 s limit), then quick commands one after another,
// far more than the 128 numbers the window flags: each quick command is answered within
// its own limit while the first is still out, and the HSM seals every answer under its
// own next number, so the slow answer carries a number its command never had.
TEST_F(E2eChannelTest, QuickCommandsBehindASlowOrLostAnswerEndWithinTheirOwnLimits) {
    // Separate opcodes let the simulator hold or drop the first command's answer while the quick
    // commands, under the usual echo opcode, are answered at once.
    constexpr std::uint16_t kSlowOpcode = 0x21D;
    constexpr std::uint16_t kLostOpcode = 0x21E;
    constexpr int kQuick = 200;
    constexpr auto kQuickLimit = 500ms;
    // A quick command not ended by then waited past its limit: the dispatcher alone would
    // have ended it at the limit.
    constexpr auto kQuickBound = kQuickLimit + 500ms;
    sim_->on(kEchoType, kSlowOpcode, [](const sim::SimRequest& r) {
        auto cmd = sim::parse_inner_command(r.payload());
        return std::optional(sim::SimReply::ok(cmd ? cmd->data : Bytes{}));
    });
    // An empty optional means that no answer is sent at all, unlike an answer with an error
    // status.
    sim_->on(kEchoType, kLostOpcode, [](const sim::SimRequest&) { return std::optional<sim::SimReply>{}; });
    struct Case {
        const char* name;
        std::uint16_t opcode;
    };
    for (const Case c : {Case{"behind a slow answer", kSlowOpcode}, Case{"behind a lost answer", kLostOpcode}}) {
        SCOPED_TRACE(c.name);
        auto server = established();
        // Both cases use the same server, whose list of sealed numbers goes on growing.
        const std::size_t answers_before = e2e_->answer_sequences().size();
        // Set before the command is sent; afterwards its answer could already be on the way.
        if (c.opcode == kSlowOpcode) sim_->hold_answers(kEchoType, c.opcode);
        // Each set-up opens a session of its own, with its own handle.
        const std::uint32_t session = server->e2e_session_handle;
        auto blocker_request = echo_request({0xB0}, session);
        blocker_request.header_mut().opcode = c.opcode;
        auto blocker_formatted = codec::prepare_e2e_request(std::move(blocker_request));
        ASSERT_TRUE(blocker_formatted);
        // Two layers: the optional stays empty while the command is out, the expected inside it
        // then holds the answer or the error.
        std::optional<std::expected<HsmResponse, HsmConnectionError>> blocker;
        // Taken before the spawn, so that the wait below cannot miss the request however soon it
        // arrives. Only after that wait do the quick commands start, which puts them behind the
        // first one.
        const std::size_t received_before = sim_->requests_received();
        auto send_blocker = [&]() -> boost::asio::awaitable<void> {
            blocker = co_await send_e2e_request(20s, blocker_formatted->request, blocker_formatted->lengths, *server,
                                                metrics_);
        };
        auto blocker_task = async::spawn(rt_.executor(), send_blocker());
        ASSERT_TRUE(sim_->wait_for(sim::HsmSimulator::Counter::RequestsReceived, received_before + 1, 20s));

        int answered = 0;
        for (int i = 0; i < kQuick; ++i) {
            const Bytes data{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
            auto formatted = codec::prepare_e2e_request(echo_request(data, session));
            // The outer result fails only when the send is still running after 1 second; the inner
            // one is the send's own. This separates a command that hung from one that ended with
            // an error.
            auto r = rt_.run(async::timeout(kQuickBound, send_e2e_request(kQuickLimit, formatted->request,
                                                                          formatted->lengths, *server, metrics_)));
            ASSERT_TRUE(r) << "quick command " << i << " did not end within its limit";
            ASSERT_TRUE(*r) << "quick command " << i << ": " << r->error().display();
            EXPECT_EQ((*r)->header.status, 0U);
            EXPECT_EQ((*r)->payload, data);
            ++answered;
        }
        EXPECT_EQ(answered, kQuick);
        EXPECT_FALSE(blocker) << "the first command was still out";

        if (c.opcode == kSlowOpcode) {
            sim_->release_held_answers();
            // Joined before blocker is read, as the task writes it on a runtime thread.
            EXPECT_EQ(rt_.run(blocker_task.join()), async::TaskExit::Completed);
            ASSERT_TRUE(blocker);
            ASSERT_TRUE(*blocker) << blocker->error().display();
            EXPECT_EQ((*blocker)->header.status, 0U);
            EXPECT_EQ((*blocker)->payload, Bytes{0xB0});
            // Answers are numbered by the HSM as it seals them: the slow one, sealed last,
            // took the number after the quick ones'.
            const auto sealed = e2e_->answer_sequences();
            // 200 quick answers and the slow one. The new session counts from 1, so the quick ones
            // took 1 to 200 and the slow one 201, although its command was sent first.
            ASSERT_EQ(sealed.size(), answers_before + kQuick + 1);
            EXPECT_EQ(sealed.back(), static_cast<std::uint64_t>(kQuick + 1));
        } else {
            // Ended by hand, as no answer will come and waiting would take the full 20 seconds.
            blocker_task.cancel();
            EXPECT_EQ(rt_.run(blocker_task.join()), async::TaskExit::Cancelled);
        }
        // One more command shows that the channel still works after a late answer or a cancelled
        // wait.
        auto formatted = codec::prepare_e2e_request(echo_request({0xC1}, session));
        auto after = rt_.run(send_e2e_request(5s, formatted->request, formatted->lengths, *server, metrics_));
        ASSERT_TRUE(after) << after.error().display();
        EXPECT_EQ(after->header.status, 0U);
        EXPECT_EQ(after->payload, Bytes{0xC1});
    }
}

// A caller whose answer came first is not run again until 200 later answers, more than the
// window's 128 flags, were taken by other callers: its answer still opens, as it passed the
// window when it came off the socket, not when its caller got round to it.
TEST_F(E2eChannelTest, AnAnswerWhoseCallerRunsLateStillOpens) {
    constexpr int kLater = 200;
    auto server = established();
    const std::uint32_t session = server->e2e_session_handle;
    // The late caller's own loop, run by hand: nothing resumes it until the test does. The
    // loop is run until the request has left; on a busy machine its answer may come back
    // and be taken while the loop still runs, and then that caller was not late: it starts
    // again with a new request.
    boost::asio::io_context late_loop;
    // Declared outside the loop because the suspended coroutine refers to it until its answer is
    // taken, long after the loop has ended.
    std::optional<codec::PreparedE2eRequest> late_formatted;
    std::optional<std::expected<HsmResponse, HsmConnectionError>> late;
    std::size_t answers_before = 0;
    // The first start is unconditional; a further one follows only if the answer was already
    // taken, up to 20 in all. Leaving with late empty is the wanted outcome.
    for (int start = 0; start < 20 && (start == 0 || late); ++start) {
        late.reset();
        // An io_context that has run out of work is stopped and would run nothing more until
        // restarted.
        late_loop.restart();
        // Read anew at each start, because an earlier start has added an answer of its own.
        answers_before = e2e_->answer_sequences().size();
        late_formatted = codec::prepare_e2e_request(echo_request({0xA1}, session)).value();
        const std::size_t received_before = sim_->requests_received();
        boost::asio::co_spawn(
            late_loop,
            [&]() -> boost::asio::awaitable<void> {
                late = co_await send_e2e_request(20s, late_formatted->request, late_formatted->lengths, *server, metrics_);
            },
            boost::asio::detached);
        // Runs what is ready and returns without waiting, so the request goes out and the
        // coroutine is left suspended at its answer.
        late_loop.poll();
        ASSERT_TRUE(sim_->wait_for(sim::HsmSimulator::Counter::RequestsReceived, received_before + 1, 20s));
    }
    ASSERT_FALSE(late) << "the late caller's answer was taken at once in every start";

    for (int i = 0; i < kLater; ++i) {
        const Bytes data{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
        auto formatted = codec::prepare_e2e_request(echo_request(data, session));
        // These run on the fixture's runtime, not on late_loop, so they cannot resume the late
        // caller.
        auto r = rt_.run(send_e2e_request(5s, formatted->request, formatted->lengths, *server, metrics_));
        ASSERT_TRUE(r) << "later command " << i << ": " << r.error().display();
        EXPECT_EQ(r->payload, data);
    }
    EXPECT_FALSE(late) << "the late caller has not run since its send";
    const auto sealed = e2e_->answer_sequences();
    // The late answer and 200 later ones. The late one stands at index answers_before, which the
    // next two checks use.
    ASSERT_EQ(sealed.size(), answers_before + kLater + 1);
    EXPECT_LT(sealed[answers_before], sealed.back()) << "the late caller's answer was sealed first";
    // After a single start the late answer has number 1 and the others 2 to 201, so the minimum
    // must have reached at least 2. Without this the late answer would still be inside the window
    // and the test would show nothing.
    EXPECT_GE(server->e2e_channel->connector().window().minimum_sequence(), sealed[answers_before] + 1)
        << "the window has moved past the late answer's number";

    test_support::LogCapture logs;
    // Each pass runs at most one handler and waits up to a second for it. The loop may stop for
    // want of work before the answer has been handed over, hence the restart.
    while (!late) {
        if (late_loop.stopped()) late_loop.restart();
        late_loop.run_one_for(std::chrono::seconds(1));
    }
    ASSERT_TRUE(*late) << late->error().display() << "\n" << testing::PrintToString(logs.lines());
    EXPECT_EQ((*late)->header.status, 0U);
    EXPECT_EQ((*late)->payload, Bytes{0xA1});
    EXPECT_FALSE(logs.contains(spdlog::level::err, "is lower than minimum"));
}

// A caller held between taking its record number and queueing its request, while another
// caller sends on the same channel: the HSM still receives the records in the order of
// their numbers. Had the later one gone first, enough of them would leave the held record
// below the HSM's window.
TEST_F(E2eChannelTest, RecordsReachTheSocketInTheOrderOfTheirNumbers) {
    auto server = established();
    const std::uint32_t session = server->e2e_session_handle;
    const Bytes first_data{0x01};
    const Bytes second_data{0x02};

    // Holds the first caller once it has its number, until the second has reached the
    // HSM or waits for the first.
    struct HoldFirst final : SendTurnProbe {
        // Guards every field below, which the two callers and the simulator's handler touch from
        // different threads.
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<std::uint64_t> first;
        bool second_received = false;
        bool second_waits = false;
        // True if the hold ended by its 20-second limit, that is, if the second caller neither
        // arrived nor waited.
        bool held_to_the_end = false;

        // Called for each number taken, but only the first call blocks: later ones find the number
        // set and return. The wait gives up the mutex, so turn_busy() and received() can get in to
        // end it.
        void number_taken(std::uint64_t number) override {
            std::unique_lock lock(mutex);
            if (first) return;
            first = number;
            changed.notify_all();
            held_to_the_end = !changed.wait_for(lock, 20s, [this] { return second_received || second_waits; });
        }
        // The second caller found the turn taken. This is the expected way for the hold to end,
        // since it must not overtake the first.
        void turn_busy() override {
            std::lock_guard lock(mutex);
            second_waits = true;
            changed.notify_all();
        }
        void received(const Bytes& data, const Bytes& second) {
            std::lock_guard lock(mutex);
            // Only the second caller's data counts; the first caller's own record also passes
            // through here.
            if (data == second) second_received = true;
            changed.notify_all();
        }
    } hold;
    // Replaces the fixture's echo handler with one that also reports each arrival. It refers to
    // hold, so no echo may be sent after this test's body has ended.
    sim_->on(kEchoType, kEchoOpcode, [&hold, second_data](const sim::SimRequest& r) {
        auto cmd = sim::parse_inner_command(r.payload());
        if (!cmd) return std::optional(sim::SimReply::with_status(0x81));
        hold.received(cmd->data, second_data);
        return std::optional(sim::SimReply::ok(cmd->data));
    });
    // Set once the session stands. The channel is given a plain pointer, so it is cleared again
    // below while hold still exists and both sends are over.
    server->e2e_channel->set_send_turn_probe(&hold);
    const std::size_t sent_before = e2e_->request_sequences().size();

    // The first caller on a thread of its own, so that its hold keeps no worker of the runtime.
    boost::asio::io_context first_loop;
    auto first_formatted = codec::prepare_e2e_request(echo_request(first_data, session));
    ASSERT_TRUE(first_formatted);
    std::optional<std::expected<HsmResponse, HsmConnectionError>> first;
    boost::asio::co_spawn(
        first_loop,
        [&]() -> boost::asio::awaitable<void> {
            first = co_await send_e2e_request(20s, first_formatted->request, first_formatted->lengths, *server, metrics_);
        },
        boost::asio::detached);
    // Runs until the first send has ended, as the loop then has no work left.
    std::thread first_thread([&first_loop] { first_loop.run(); });
    {
        std::unique_lock lock(hold.mutex);
        // Not an assertion: the first caller's thread is joined below whatever happens.
        EXPECT_TRUE(hold.changed.wait_for(lock, 20s, [&hold] { return hold.first.has_value(); }));
    }

    auto second = send_echo(*server, second_data);
    // Needed before first is read, and before any fatal assertion: leaving the test with the
    // thread still joinable would end the whole process.
    first_thread.join();
    server->e2e_channel->set_send_turn_probe(nullptr);

    EXPECT_FALSE(hold.held_to_the_end);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->payload, second_data);
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first) << first->error().display();
    EXPECT_EQ((*first)->payload, first_data);
    const auto sent = e2e_->request_sequences();
    ASSERT_EQ(sent.size(), sent_before + 2);
    // Compared in order of arrival. On this new session the first caller takes 1 and the second 2,
    // so a list of 2, 1 would mean that the held record was overtaken.
    EXPECT_EQ(std::vector<std::uint64_t>(sent.begin() + static_cast<std::ptrdiff_t>(sent_before), sent.end()),
              (std::vector<std::uint64_t>{*hold.first, *hold.first + 1}));
    EXPECT_EQ(e2e_->records_refused(), 0U);
}

TEST_F(E2eChannelTest, FaultyAnswersFailOnlyTheirOwnRequest) {
    // The fault applied to one answer, with the error kind and, where given, the logged text it
    // must lead to.
    struct Case {
        const char* name;
        sim::E2eServer::AnswerFaults faults;
        HsmConnectionErrorKind kind;
        const char* log;
    };
    const std::vector<Case> cases{
        {"duplicate of the previous answer", {.sequence = std::nullopt, .corrupt = false, .replay_previous = true}, HsmConnectionErrorKind::Disconnected,
         "E2e disconnected. Message: Unordered sequence number handling failed. Error: Sequence number"},
        {"number below the window", {.sequence = 0, .corrupt = false, .replay_previous = false}, HsmConnectionErrorKind::E2eResponseProcessingError,
         "Sequence number 0 is lower than minimum"},
        {"number far above the window", {.sequence = 5000, .corrupt = false, .replay_previous = false}, HsmConnectionErrorKind::E2eResponseProcessingError,
         "is higher than maximum"},
        {"corrupted answer", {.sequence = std::nullopt, .corrupt = true, .replay_previous = false}, HsmConnectionErrorKind::E2eResponseProcessingError, nullptr},
    };
    auto server = established();
    // Gives the first case an earlier answer to replay.
    ASSERT_TRUE(send_echo(*server, {0}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Applies to the next answer only, so it comes right before the send it is to spoil; the
        // good command after it needs no clean-up.
        e2e_->inject(c.faults);
        test_support::LogCapture logs;
        auto bad = send_echo(*server, {1});
        ASSERT_FALSE(bad);
        EXPECT_THAT(bad, IsError(c.kind));
        if (c.log) {
            EXPECT_TRUE(logs.contains(spdlog::level::err, c.log));
        }
        // The same channel must go on working after each fault, also after the replay, whose error
        // kind is Disconnected.
        auto next = send_echo(*server, {2, 3});
        ASSERT_TRUE(next) << next.error().display();
        EXPECT_EQ(next->payload, (Bytes{2, 3}));
    }
    // Every answer was counted before decryption, the faulty ones included.
    EXPECT_EQ(metrics_.success_timestamps().size(), 1U + 2 * cases.size());
}

TEST_F(E2eChannelTest, OuterErrorStatusIsMappedWithoutTouchingTheChannel) {
    auto server = established();
    // The current faults are fetched and changed, so that other settings of the simulator stay as
    // they are.
    auto f = sim_->faults();
    f.throttle_status = 187;
    sim_->set_faults(f);
    auto throttled = send_echo(*server, {1});
    // Fatal, since error() may be called only on a failed result.
    ASSERT_THAT(throttled, IsError(HsmConnectionErrorKind::ServerResponseError));
    EXPECT_EQ(throttled.error().firmware_error()->kind(), core::FirmwareErrorKind::Throttled);
    // Without the reset the last command would be throttled as well and could not show that the
    // session survived.
    f.throttle_status.reset();
    sim_->set_faults(f);
    EXPECT_TRUE(send_echo(*server, {1}));
}

// Each socket carries its own HSM session: a request is sent only on the connection
// whose session handle it carries.
TEST_F(E2eChannelTest, SendsCheckTheSessionHandleAndCountRequestsInFlight) {
    auto management = established();
    auto crypto = established_on_a_second_socket();
    // With equal handles the mismatches below could not occur.
    ASSERT_NE(crypto->e2e_session_handle, management->e2e_session_handle);
    const std::uint32_t crypto_handle = crypto->e2e_session_handle;
    auto connected = std::make_shared<ConnectedServers>();
    connected->servers = ConnectedServers::Separate{management, crypto};
    // A record of its own, not the fixture's metrics_, so the counts at the end cover only the
    // sends made through connected.
    connected->metrics = std::make_shared<HsmConnectionMetrics>();

    // The first send offers the cryptographic session's handle to the management connection, the
    // second the management handle, the default 0x2A, to the cryptographic one. Both directions
    // must be refused.
    auto mismatch = rt_.run(send_management_e2e_request(connected, echo_request({1}, crypto_handle), 5s));
    EXPECT_THAT(mismatch, IsError(HsmConnectionErrorKind::E2eSessionHandleMismatch));
    auto crossed = rt_.run(send_crypto_e2e_request_with_secret_response(connected, echo_request({1}), 5s));
    EXPECT_THAT(crossed, IsError(HsmConnectionErrorKind::E2eSessionHandleMismatch));

    // The handle is right this time, and the size of the data alone makes the request fail while
    // it is prepared.
    auto refused = rt_.run(send_management_e2e_request(connected, echo_request(Bytes(16297, 1)), 5s));
    EXPECT_THAT(refused, IsError(HsmConnectionErrorKind::E2eRequestProcessingError));
    // None of the three refused sends has counted as answered.
    EXPECT_TRUE(connected->metrics->success_timestamps().empty());

    auto ok = rt_.run(send_management_e2e_request(connected, echo_request({4, 5}), 5s));
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->header.status, 0U);
    EXPECT_EQ(ok->payload, (Bytes{4, 5}));

    auto secret = rt_.run(send_crypto_e2e_request_with_secret_response(connected, echo_request({6}, crypto_handle), 5s));
    ASSERT_TRUE(secret) << secret.error().display();
    EXPECT_EQ(secret->header.status, 0U);
    // Copied into plain bytes for the comparison, as the secret payload is reached through a
    // slice.
    EXPECT_EQ(Bytes(secret->payload.as_slice().begin(), secret->payload.as_slice().end()), Bytes{6});
    // Refused sends must not leave a request counted as pending either.
    EXPECT_EQ(connected->metrics->pending_request_count().load(), 0U);
    // Only the two answered commands count, one from each connection: both report to the same
    // metrics.
    EXPECT_EQ(connected->metrics->success_timestamps().size(), 2U);
}

}  // namespace e2e_channel_test
}  // namespace velmora::e2e
