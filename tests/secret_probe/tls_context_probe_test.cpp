// What a client's TLS connection reads: its record buffers hold no plaintext once given back.
#include "secret_probe/freed_block_probe.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include "e2e/inner_tls_client.hpp"
#include "sim/test_pki.hpp"
#include "tls/server_connection_context.hpp"

namespace tls_context_probe_test {

namespace probe = velmora::test::probe;
namespace fs = std::filesystem;
namespace sim = velmora::sim;

// Sends one known record from a test server to a client built on each of two TLS contexts, then
// frees the connection and counts the freed blocks that still hold the plaintext. RecordPair does
// the handshake in one thread over memory, before the probe is armed, so only what follows is
// counted. The certificates are made once for the suite and shared through a static pointer; the
// CA file is written anew for each test, because the end-to-end context is given its path while
// the outer one takes the PEM text.
class TlsContextProbe : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new sim::TestPki(sim::TestPki::generate()); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory, which TearDown removes whole.
        dir_ = fs::temp_directory_path() / ("velmora-tls-record-probe-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "hsm-ca.pem") << pki_->ca.cert_pem();
    }
    void TearDown() override { fs::remove_all(dir_); }

    static sim::TestPki* pki_;
    fs::path dir_;
};

sim::TestPki* TlsContextProbe::pki_ = nullptr;

// A server for one context's client: the test PKI's HSM certificate, its own buffers wiped,
// over a pair of memory BIOs.
struct RecordPair {
    // Members are destroyed in reverse order, so both connections go before this context.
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
        // Both ends run in the same thread, so the server's buffers would count as well. The
        // option is set on this side only; the client has just what its own context brings.
        SSL_CTX_set_options(server_ctx.get(), SSL_OP_CLEANSE_PLAINTEXT);
        client.reset(SSL_new(client_ctx));
        server.reset(SSL_new(server_ctx.get()));
        BIO* client_end = nullptr;
        BIO* server_end = nullptr;
        // A size of 0 takes OpenSSL's default buffer, which has room for a full TLS record.
        if (!client || !server || BIO_new_bio_pair(&client_end, 0, &server_end, 0) != 1) {
            throw std::runtime_error("test record pair");
        }
        // Each connection takes ownership of its end, given once for both reading and writing, so
        // neither BIO is freed here.
        SSL_set_bio(client.get(), client_end, client_end);
        SSL_set_bio(server.get(), server_end, server_end);
        SSL_set_connect_state(client.get());
        SSL_set_accept_state(server.get());
        bool client_done = false;
        bool server_done = false;
        // Neither end can block: a call that lacks input returns, and the other end gets its turn.
        // The client goes first since it speaks first, an end that is done is not called again,
        // and 16 rounds bound the loop so that a failed handshake ends in the throw below.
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
             // The wrapper drops its own reference when the lambda returns, so the caller needs a
             // second one to free.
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

            // After a read of 8 bytes the 32-byte needle may no longer match, but bytes 16 to 31
            // are still unread and whole, and the second needle covers them.
            probe::arm({kPlaintext, std::span(kPlaintext).last(16)});
            const int wrote = SSL_write(pair->server.get(), kPlaintext.data(), static_cast<int>(kPlaintext.size()));
            std::array<std::uint8_t, kPlaintext.size()> read{};
            const int got = SSL_read(pair->client.get(), read.data(), static_cast<int>(room));
            // Compares just the bytes asked for, 8 or 32, and before the wipe; the result is
            // checked once the probe is disarmed.
            const bool same = std::equal(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(room), kPlaintext.begin());
            OPENSSL_cleanse(read.data(), read.size());
            // Frees both ends inside the armed part; in the partial case this is when the client
            // gives back a buffer with 24 bytes unread.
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
