#pragma once
// The client side of a connection's inner TLS session. OpenSSL runs only the handshake,
// over memory buffers: whatever it writes is a flight for the HSM, whatever the HSM
// answers is fed back. Once it is complete, the session's keys move into our own record
// layer (E2eConnector), which seals and opens every later record by explicit number.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "e2e/channel_errors.hpp"
#include "e2e/record_layer.hpp"
#include "e2e/sequence_window.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "tls/tls_settings.hpp"

namespace velmora::e2e {

// What the inner session's context is built from; a connection-independent part of
// the server connection settings.
struct E2eClientCredential {
    std::string certificate_chain_pem;       // client certificate, then its chain
    secret_alloc::SecretVec private_key_pem;  // must not be encrypted
    // The key decoded once for every context that presents it; null: each context decodes the text.
    std::shared_ptr<const tls::ClientKey> key = nullptr;
};

struct E2eTlsConfig {
    std::string hsm_ca_file;  // PEM file of the certificates the inner session trusts
    std::optional<E2eClientCredential> client_credential;
    bool disable_basic_constraints_validation = false;
    bool disable_ca_key_size_validation = false;
};

using OpensslConnectorError = e2e::E2eTlsContextError;
using OpensslConnectorErrorKind = e2e::E2eTlsContextErrorKind;

struct SslCtxDeleter {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslDeleter {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// The relaxations the certificate check may apply.
struct CertificateRelaxations {
    bool disable_basic_constraints_validation = false;
    bool disable_ca_key_size_validation = false;
};

// The TLS client context: TLS 1.2 with AEAD suites only, trusting exactly the
// certificates of `ca_file`, with the client credential when one is given.
[[nodiscard]] std::expected<SslCtxPtr, OpensslConnectorError> build_e2e_connector(
    const std::string& ca_file, CertificateRelaxations relaxations,
    const std::optional<E2eClientCredential>& credential);

[[nodiscard]] std::expected<void, OpensslConnectorError> add_client_credential(SSL_CTX* ctx,
                                                                               const E2eClientCredential& credential);

// The verify callback installed on the context; reads the relaxations of its context.
int verify_cluster_certificate(int preverify, X509_STORE_CTX* store);
// The same decision with the relaxations given (true: continue).
[[nodiscard]] bool verify_cluster_certificate_with(CertificateRelaxations relaxations, bool preverify,
                                                   X509_STORE_CTX* store);

// Sequence numbers, the window and the record keys of one established inner session.
// The numbers and the window are the channel's bookkeeping, read and changed only under
// its lock; the record layer seals and opens without it.
class E2eConnector {
public:
    explicit E2eConnector(RecordLayer records) : records_(std::move(records)) {}

    // The number the next record sealed will carry.
    [[nodiscard]] std::uint64_t get_write_sequence_number() const;
    // Hands the next write number to a request, at once. The HSM answers under numbers of
    // its own, so how long a request stays out never bounds the numbers others take.
    [[nodiscard]] std::uint64_t take_write_sequence_number();
    // The window's decision alone; nothing changes.
    [[nodiscard]] std::expected<void, SequenceWindowError> check_read_sequence_number(std::uint64_t sequence) const;
    // The window decides; an accepted number is marked used. Called once the record
    // under it has authenticated: a forged one must not take the number of the genuine
    // answer.
    [[nodiscard]] std::expected<void, SequenceWindowError> set_read_sequence_number(std::uint64_t sequence);

    [[nodiscard]] const SequenceWindow& window() const noexcept { return window_; }
    [[nodiscard]] const RecordLayer& records() const noexcept { return records_; }

private:
    RecordLayer records_;
    SequenceWindow window_;
    // Record 0 of the client's epoch was its Finished message.
    std::uint64_t next_write_ = 1;
};

// OpenSSL's client handshake over memory buffers, driven step by step.
class InnerTlsHandshake {
public:
    // A new client session of `ctx`: no server name is sent and none is checked.
    [[nodiscard]] static std::expected<InnerTlsHandshake, OpensslConnectorError> start(SslCtxPtr ctx);

    struct Progress {
        bool complete = false;
        std::vector<std::uint8_t> flight;  // everything the engine wrote, in order
    };
    // Runs the handshake as far as it goes without the peer and takes every byte it wrote.
    [[nodiscard]] std::expected<Progress, OpensslConnectorError> advance();
    // Hands the peer's bytes to the engine.
    [[nodiscard]] bool feed(std::span<const std::uint8_t> bytes);
    // The record layer of the completed session.
    [[nodiscard]] std::expected<E2eConnector, OpensslConnectorError> finish();

    [[nodiscard]] const SSL* ssl() const noexcept { return ssl_.get(); }

private:
    InnerTlsHandshake(SslCtxPtr ctx, SslPtr ssl, BIO* in, BIO* out)
        : ctx_(std::move(ctx)), ssl_(std::move(ssl)), in_(in), out_(out) {}
    SslCtxPtr ctx_;
    SslPtr ssl_;
    BIO* in_;   // owned by ssl_
    BIO* out_;  // owned by ssl_
    bool started_ = false;
};

}  // namespace velmora::e2e
