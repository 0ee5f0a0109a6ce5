/*
 * Completes a TLS 1.2 handshake inside one process by carrying the bytes between two SSL objects
 * by hand, with no socket. What one side wrote is drained from its output BIO and fed to the
 * other's input BIO; read_all later uses the same feeding step for application records. Failed
 * checks throw, and the constructor returns only once both ends report success, so an existing
 * pair is ready for use.
 */
#pragma once
// A plain OpenSSL client and server joined by memory BIOs, for tests that hold our
// record layer against OpenSSL's own.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "sim/test_pki.hpp"

namespace velmora::e2e::testing {

struct SslCtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Prints OpenSSL's queued errors to stderr before throwing, since the exception carries only the
// short label.
inline void require(bool ok, const char* what) {
    if (!ok) {
        ERR_print_errors_fp(stderr);
        throw std::runtime_error(what);
    }
}

inline void use_identity(SSL_CTX* ctx, const sim::IssuedCert& id) {
    BIO* cb = BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    require(cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1,
            "identity");
    // The context holds its own references by now, so these calls drop only the local ones.
    X509_free(cert);
    EVP_PKEY_free(key);
}

inline std::vector<std::uint8_t> drain(BIO* bio) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(BIO_ctrl_pending(bio)));
    // A side with nothing to send leaves its BIO empty; that yields an empty vector and is not a
    // failure.
    if (!out.empty()) require(BIO_read(bio, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size()), "drain");
    return out;
}

inline void feed(BIO* bio, const std::vector<std::uint8_t>& bytes) {
    if (!bytes.empty()) require(BIO_write(bio, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size()), "feed");
}

// One TLS 1.2 session with the given cipher list, handshake completed.
struct OpensslPair {
    SslCtxPtr client_ctx;
    SslCtxPtr server_ctx;
    SslPtr client;
    SslPtr server;
    // Not owned here: SSL_set_bio hands the BIOs to the SSL objects, so these pointers last only
    // as long as client and server do.
    BIO* client_in = nullptr;   // bytes for the client to read
    BIO* client_out = nullptr;  // bytes the client wrote
    BIO* server_in = nullptr;
    BIO* server_out = nullptr;

    OpensslPair(const sim::IssuedCert& server_id, const std::string& ciphers) {
        client_ctx.reset(SSL_CTX_new(TLS_client_method()));
        server_ctx.reset(SSL_CTX_new(TLS_server_method()));
        require(client_ctx && server_ctx, "ctx");
        for (SSL_CTX* c : {client_ctx.get(), server_ctx.get()}) {
            // Both bounds are pinned because the cipher list governs TLS 1.2 and below; TLS 1.3
            // suites would ignore it.
            SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
            SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
            require(SSL_CTX_set_cipher_list(c, ciphers.c_str()) == 1, "ciphers");
        }
        use_identity(server_ctx.get(), server_id);
        SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_NONE, nullptr);
        client.reset(SSL_new(client_ctx.get()));
        server.reset(SSL_new(server_ctx.get()));
        client_in = BIO_new(BIO_s_mem());
        client_out = BIO_new(BIO_s_mem());
        server_in = BIO_new(BIO_s_mem());
        server_out = BIO_new(BIO_s_mem());
        SSL_set_bio(client.get(), client_in, client_out);
        SSL_set_bio(server.get(), server_in, server_out);
        SSL_set_connect_state(client.get());
        SSL_set_accept_state(server.get());
        // The client moves first. Round 0 carries its hello and the server's reply, round 1 the
        // client's Finished and then the server's, and in round 2 both calls return 1. Earlier
        // calls return -1 because the input BIO has run dry, so that result is not treated as an
        // error; ten rounds bound the loop if the two never agree.
        for (int round = 0; round < 10; ++round) {
            const int c = SSL_do_handshake(client.get());
            feed(server_in, drain(client_out));
            const int s = SSL_do_handshake(server.get());
            feed(client_in, drain(server_out));
            if (c == 1 && s == 1) return;
        }
        require(false, "handshake did not complete");
    }

    // Plaintexts OpenSSL reads from `bytes` (one SSL_read per record).
    static std::vector<std::vector<std::uint8_t>> read_all(SSL* ssl, BIO* in, const std::vector<std::uint8_t>& bytes) {
        // The BIO must be the input BIO of this same ssl, or SSL_read will not see the bytes.
        feed(in, bytes);
        std::vector<std::vector<std::uint8_t>> out;
        for (;;) {
            // Larger than the 16384 bytes of plaintext a TLS record may hold, so one read can take
            // a whole record.
            std::vector<std::uint8_t> buf(20000);
            const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
            // Running out of input and a record that fails to open both end the loop here, so the
            // caller learns of a failure only from a shorter list.
            if (n <= 0) break;
            buf.resize(static_cast<std::size_t>(n));
            out.push_back(std::move(buf));
        }
        return out;
    }
};

}  // namespace velmora::e2e::testing
