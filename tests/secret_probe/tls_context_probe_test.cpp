// What the client's TLS contexts leave in freed blocks. The private key over HSM bring-ups:
// decoded once per configured credential, then shared by every outer and end-to-end context,
// so that no context leaves a copy of the key's secret numbers. The one decode leaves a few
// blocks inside OpenSSL's decoders, which no caller can wipe; that residue is bounded here.
// And what a connection reads: its record buffers hold no plaintext once given back.
#include "secret_probe/freed_block_probe.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include "cluster/config_utils.hpp"
#include "e2e/inner_tls_client.hpp"
#include "config/config_model.hpp"
#include "connection/bring_up.hpp"
#include "sim/client_runtime.hpp"
#include "sim/e2e_server.hpp"
#include "sim/handlers_mgmt.hpp"
#include "sim/hsm_simulator.hpp"
#include "sim/test_pki.hpp"
#include "tls/server_connection_context.hpp"

namespace tls_context_probe_test {

namespace probe = velmora::test::probe;
namespace fs = std::filesystem;
namespace sim = velmora::sim;
namespace connection = velmora::connection;
using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;
using BringUpOutcome = std::expected<std::shared_ptr<const connection::ConnectedHsm>, velmora::core::HsmConnectionError>;

class NoPool final : public connection::ClusterMessageHandler {
public:
    [[nodiscard]] std::string debug() const override { return "ClusterMessageHandler { cluster_info_filepath: None }"; }
    boost::asio::awaitable<bool> apply_cluster_info(connection::ClusterInfoMessage) override { co_return false; }
    boost::asio::awaitable<std::optional<std::weak_ptr<connection::PersistentKeyMitigationTracker>>>
    mitigation_trackers() override {
        co_return std::nullopt;
    }
};

class NoPoolSetup final : public connection::OutOfBandSetup {
public:
    [[nodiscard]] std::unique_ptr<connection::ClusterMessageHandler> make_handler() const override {
        return std::make_unique<NoPool>();
    }
};

// The private numbers of a PEM key, big-endian: RSA's exponent and primes, EC's scalar.
std::vector<Bytes> secret_numbers(const std::string& key_pem) {
    const probe::Pause pause;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                  BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    if (!key) throw std::runtime_error("test key unreadable");
    const bool rsa = EVP_PKEY_is_a(key.get(), "RSA") == 1;
    const std::vector<const char*> names = rsa ? std::vector<const char*>{OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
                                                                           OSSL_PKEY_PARAM_RSA_FACTOR2}
                                               : std::vector<const char*>{OSSL_PKEY_PARAM_PRIV_KEY};
    std::vector<Bytes> out;
    for (const char* name : names) {
        BIGNUM* n = nullptr;
        if (EVP_PKEY_get_bn_param(key.get(), name, &n) != 1) throw std::runtime_error("test key number");
        Bytes bytes(static_cast<std::size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, bytes.data());
        BN_clear_free(n);
        out.push_back(std::move(bytes));
    }
    return out;
}

// Arms every number in both byte orders (OpenSSL keeps its limbs least significant first).
void arm_numbers(const std::vector<Bytes>& numbers, std::vector<Bytes>& reversed) {
    reversed.clear();
    for (const Bytes& n : numbers) reversed.emplace_back(n.rbegin(), n.rend());
    if (numbers.size() == 1) {
        probe::arm({numbers[0], reversed[0]});
    } else {
        probe::arm({numbers[0], reversed[0], numbers[1], reversed[1], numbers[2], reversed[2]});
    }
}

enum class Layer { Outer, EndToEnd };

struct Case {
    const char* name;
    sim::KeyKind key;
    Layer layer;  // which TLS connection presents the case's key
};

// Blocks the one decode of a key leaves inside OpenSSL's decoders, which no caller can wipe:
// 4 or 5 for RSA-2048 and EC P-256 keys, one more when the heap hands such a block out again
// and it is freed a second time with the stale copy still in it.
constexpr std::size_t kDecodeResidue = 6;

class TlsContextProbe : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new sim::TestPki(sim::TestPki::generate()); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velmora-tls-key-probe-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "ca");
        write("ca/issuer.pem", pki_->ca.cert_pem());
        write("hsm-ca.pem", pki_->ca.cert_pem());
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const fs::path& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }

    // The simulated HSM; the end-to-end session asks for a client certificate when `e2e_client`.
    void start_hsm(bool e2e_client) {
        sim_ = std::make_unique<sim::HsmSimulator>(sim::HsmSimulator::Options::from(*pki_));
        auto e2e_options = sim::E2eServer::Options::from(*pki_);
        e2e_options.require_client_certificate = e2e_client;
        e2e_ = std::make_unique<sim::E2eServer>(std::move(e2e_options));
        e2e_->install(*sim_);
        mgmt_ = std::make_unique<sim::MgmtHandlers>(sim::MgmtConfig{});
        mgmt_->install(*sim_);
    }

    std::string config_text(bool e2e_credential) const {
        const std::string e2e_pair =
            e2e_credential ? fmt::format(R"("client_cert_hsm_tls_path":"{}","client_key_hsm_tls_path":"{}",)",
                                         (dir_ / "e2e-client.pem").string(), (dir_ / "e2e-client.key").string())
                           : std::string();
        return fmt::format(
            R"({{"clusters":[{{"type":"ark1","cluster":{{"hsm_ca_file":"{}","ca_cert_path":"{}",)"
            R"("client_cert_path":"{}","client_key_path":"{}",{})"
            R"("servers":[{{"hostname":"127.0.0.1","port":{},"enable":true}}]}}}}]}})",
            (dir_ / "hsm-ca.pem").string(), (dir_ / "ca").string(), (dir_ / "client.pem").string(),
            (dir_ / "client.key").string(), e2e_pair, sim_->port());
    }

    // One bring-up: a management and a cryptographic connection, each with its outer and its
    // end-to-end TLS context.
    BringUpOutcome bring_up(const connection::TlsFileOptions& files, const connection::HsmInfo& server) {
        connection::BringUpTimings timings;
        timings.request_limit = 30s;
        timings.connect_schedule.attempt_limit = 30s;
        timings.connect_schedule.retries = 0;
        const connection::DefaultTlsMaterial no_defaults;
        const auto translation = velmora::tls::AddressTranslation::passthrough();
        const NoPoolSetup setup;
        const connection::BringUpInputs inputs{setup,
                                               files,
                                               no_defaults,
                                               translation,
                                               server,
                                               velmora::core::build_client_info(velmora::core::ClientKind::Ksp, std::string("test-os")),
                                               std::make_shared<velmora::async::Notifier>(),
                                               false};
        return rt_.run(connection::establish_hsm_connection(inputs, timings), std::chrono::seconds(60));
    }

    static sim::TestPki* pki_;
    fs::path dir_;
    std::unique_ptr<sim::HsmSimulator> sim_;
    std::unique_ptr<sim::E2eServer> e2e_;
    std::unique_ptr<sim::MgmtHandlers> mgmt_;
    sim::ClientRuntime rt_;
};

sim::TestPki* TlsContextProbe::pki_ = nullptr;

TEST_F(TlsContextProbe, OneDecodePerCredentialAndNoCopyPerContext) {
    const std::vector<Case> cases = {
        {"RSA-2048, outer connection", sim::KeyKind::Rsa2048, Layer::Outer},
        {"EC P-256, outer connection", sim::KeyKind::EcP256, Layer::Outer},
        {"RSA-2048, end-to-end session", sim::KeyKind::Rsa2048, Layer::EndToEnd},
        {"EC P-256, end-to-end session", sim::KeyKind::EcP256, Layer::EndToEnd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::CertSpec spec;
        spec.common_name = "velmora-probe-client";
        spec.extended_key_usage = {"clientAuth"};
        spec.key = c.key;
        const sim::IssuedCert probed = pki_->ca.issue(spec);
        const bool e2e = c.layer == Layer::EndToEnd;
        const sim::IssuedCert& outer = e2e ? pki_->client : probed;
        write("client.pem", outer.cert_pem);
        write("client.key", outer.key_pem);
        if (e2e) {
            write("e2e-client.pem", probed.cert_pem);
            write("e2e-client.key", probed.key_pem);
        }
        fs::permissions(dir_ / "client.key", fs::perms::owner_read | fs::perms::owner_write);
        if (e2e) fs::permissions(dir_ / "e2e-client.key", fs::perms::owner_read | fs::perms::owner_write);
        start_hsm(e2e);
        auto parsed = velmora::config::VelmoraConfig::from_json(config_text(e2e));
        ASSERT_TRUE(parsed.has_value());
        const velmora::config::ClusterDetails& cluster = parsed->clusters.front().cluster;
        auto servers = velmora::cluster::build_server_info_list(cluster.servers);
        ASSERT_TRUE(servers && servers->size() == 1);
        const std::vector<Bytes> numbers = secret_numbers(probed.key_pem);
        std::vector<Bytes> reversed;

        arm_numbers(numbers, reversed);
        auto files = velmora::cluster::load_tls_file_options(cluster);
        ASSERT_TRUE(files.has_value()) << files.error().display();
        std::optional<BringUpOutcome> first(bring_up(*files, servers->front()));
        const std::size_t after_first = probe::hits();
        const std::string first_stacks = probe::hit_stacks();
        // A reconnect: every context anew, from the credential decoded before.
        std::optional<BringUpOutcome> second(bring_up(*files, servers->front()));
        const std::size_t after_second = probe::hits();
        const std::string second_stacks = probe::hit_stacks();
        probe::disarm();

        ASSERT_TRUE(first->has_value()) << first->error().display();
        ASSERT_TRUE(second->has_value()) << second->error().display();
        EXPECT_LE(after_first, kDecodeResidue) << "first bring-up, with the decode:\n" << first_stacks;
        EXPECT_EQ(after_second - after_first, 0U) << "second bring-up:\n" << second_stacks;
        first.reset();
        second.reset();
    }
}

// A server for one context's client: the test PKI's HSM certificate, its own buffers wiped,
// over a pair of memory BIOs.
struct RecordPair {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> server_ctx{SSL_CTX_new(TLS_server_method()), SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> client{nullptr, SSL_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> server{nullptr, SSL_free};

    RecordPair(SSL_CTX* client_ctx, const sim::IssuedCert& server_cert) {
        const probe::Pause pause;
        std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
            BIO_new_mem_buf(server_cert.cert_pem.data(), static_cast<int>(server_cert.cert_pem.size())), BIO_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
            BIO_new_mem_buf(server_cert.key_pem.data(), static_cast<int>(server_cert.key_pem.size())), BIO_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                                                         X509_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
        if (!server_ctx || !cert || !key || SSL_CTX_use_certificate(server_ctx.get(), cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(server_ctx.get(), key.get()) != 1) {
            throw std::runtime_error("test server context");
        }
        SSL_CTX_set_options(server_ctx.get(), SSL_OP_CLEANSE_PLAINTEXT);
        client.reset(SSL_new(client_ctx));
        server.reset(SSL_new(server_ctx.get()));
        BIO* client_end = nullptr;
        BIO* server_end = nullptr;
        if (!client || !server || BIO_new_bio_pair(&client_end, 0, &server_end, 0) != 1) {
            throw std::runtime_error("test record pair");
        }
        SSL_set_bio(client.get(), client_end, client_end);
        SSL_set_bio(server.get(), server_end, server_end);
        SSL_set_connect_state(client.get());
        SSL_set_accept_state(server.get());
        bool client_done = false;
        bool server_done = false;
        for (int step = 0; step < 16 && !(client_done && server_done); ++step) {
            client_done = client_done || SSL_do_handshake(client.get()) == 1;
            server_done = server_done || SSL_do_handshake(server.get()) == 1;
        }
        if (!client_done || !server_done) throw std::runtime_error("test handshake");
    }
};

// A record the client reads: what it has read is wiped at once, and a buffer it gives back
// (after each record, or only when the connection is freed) is wiped first, with any part
// of the record still unread.
TEST_F(TlsContextProbe, RecordBuffersTheClientGivesBackHoldNoPlaintext) {
    const fs::path ca_file = dir_ / "hsm-ca.pem";
    const std::vector<std::pair<const char*, std::function<SSL_CTX*()>>> contexts = {
        {"outer connection",
         [&]() -> SSL_CTX* {
             velmora::tls::ServerTlsConfig config;
             config.ca_certificates = {pki_->ca.cert_pem()};
             auto ctx = velmora::tls::create_server_connection_context(config);
             if (!ctx) throw std::runtime_error(ctx.error().display());
             SSL_CTX* raw = ctx->native_handle();
             SSL_CTX_up_ref(raw);
             return raw;
         }},
        {"end-to-end session",
         [&]() -> SSL_CTX* {
             auto ctx = velmora::e2e::build_e2e_connector(ca_file.string(), {}, std::nullopt);
             if (!ctx) throw std::runtime_error(ctx.error().display());
             return ctx->release();
         }},
    };
    constexpr std::array<std::uint8_t, 32> kPlaintext = {0x3c, 0x91, 0x5a, 0x07, 0xe4, 0x2b, 0x68, 0xd1, 0x0f, 0xa6, 0x77,
                                                         0x19, 0xc2, 0x4e, 0x83, 0xbd, 0x56, 0x2e, 0xf0, 0x0a, 0x9b, 0x31,
                                                         0xcc, 0x65, 0x47, 0xd8, 0x1e, 0xa2, 0x74, 0x0b, 0xe9, 0x5f};
    // The record's tail is a needle of its own: a part read and wiped leaves the rest whole.
    const std::vector<std::pair<const char*, std::size_t>> reads = {
        {"read whole", kPlaintext.size()},
        {"read in part, the connection freed with the rest unread", 8},
    };
    for (const auto& [name, make] : contexts) {
        for (const auto& [how, room] : reads) {
            SCOPED_TRACE(fmt::format("{}, {}", name, how));
            std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_ctx(make(), SSL_CTX_free);
            std::optional<RecordPair> pair;
            pair.emplace(client_ctx.get(), pki_->server);

            probe::arm({kPlaintext, std::span(kPlaintext).last(16)});
            const int wrote = SSL_write(pair->server.get(), kPlaintext.data(), static_cast<int>(kPlaintext.size()));
            std::array<std::uint8_t, kPlaintext.size()> read{};
            const int got = SSL_read(pair->client.get(), read.data(), static_cast<int>(room));
            const bool same = std::equal(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(room), kPlaintext.begin());
            OPENSSL_cleanse(read.data(), read.size());
            pair.reset();
            const std::size_t seen = probe::hits();
            probe::disarm();

            ASSERT_EQ(wrote, static_cast<int>(kPlaintext.size()));
            ASSERT_EQ(got, static_cast<int>(room));
            EXPECT_TRUE(same);
            EXPECT_EQ(seen, 0U) << probe::hit_stacks();
        }
    }
}

}  // namespace tls_context_probe_test
