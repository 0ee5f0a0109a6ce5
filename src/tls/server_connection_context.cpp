#include "tls/server_connection_context.hpp"

#include <climits>

#include <boost/system/system_error.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "platform/log.hpp"
#include "tls/openssl_error_queue.hpp"
#include "tls/openssl_ptr.hpp"

namespace velmora::tls {

namespace {

constexpr std::string_view kOpensslConnectionTarget = "velmora_provider_common::server_connection::openssl_connection";
constexpr const char* kCipherList = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

ServerConnectionError build_failure(const std::string& reason) {
    platform::log(platform::LogLevel::err, kOpensslConnectionTarget, "Failed to create server connection context. Error: {}", reason);
    return ServerConnectionError::client_ssl_initialization("Failed to build connection context.");
}

ServerConnectionError identity_failure(const std::string& reason) {
    platform::log(platform::LogLevel::err, kOpensslConnectionTarget, "Failed to create cert/key from provided pfx file. Error: {}", reason);
    return ServerConnectionError(ServerConnectionError::Kind::InvalidClientCert);
}

// The client's certificate and its key, which the context shares with every other one
// presenting it (no further chain).
std::expected<void, ServerConnectionError> use_identity(SSL_CTX* ctx, const ClientIdentityPem& identity) {
    const std::shared_ptr<const ClientKey> key = client_key_of(identity);
    auto cert = client_certificate_for(identity.certificate_pem, *key);
    if (!cert) return std::unexpected(pkcs12_identity_or_invalid_client_cert(cert.error()));
    if (SSL_CTX_use_certificate(ctx, cert->get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key->key()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        return std::unexpected(identity_failure(OpensslErrorQueue::drain().display()));
    }
    return {};
}

}  // namespace

std::expected<boost::asio::ssl::context, ServerConnectionError> create_server_connection_context(
    const ServerTlsConfig& config) {
    ERR_clear_error();
    std::optional<boost::asio::ssl::context> holder;
    try {
        holder.emplace(boost::asio::ssl::context::tls_client);
    } catch (const boost::system::system_error& e) {
        return std::unexpected(build_failure(e.what()));
    }
    SSL_CTX* ctx = holder->native_handle();

    if (config.client_identity) {
        if (auto used = use_identity(ctx, *config.client_identity); !used) return std::unexpected(std::move(used.error()));
    }

    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const std::string& pem : config.ca_certificates) {
        X509Ptr cert;
        if (pem.size() <= static_cast<std::size_t>(INT_MAX)) {
            BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
            if (bio) cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        }
        if (!cert) {
            ERR_clear_error();
            return std::unexpected(ServerConnectionError(ServerConnectionError::Kind::InvalidCACertificate));
        }
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
            platform::log(platform::LogLevel::debug, kOpensslConnectionTarget, "add_cert error: {}", OpensslErrorQueue::drain().display());
        }
    }

    // A record's plaintext is wiped once it is read, and the read buffer whole when the
    // connection frees it. The connection keeps its record buffers for its life: it serves
    // one HSM for long, and giving them back after each record would allocate, wipe and free
    // a record's worth of memory on every exchange.
    SSL_CTX_set_options(ctx, (SSL_OP_ALL & ~static_cast<std::uint64_t>(SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS)) |
                                 SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv3 | SSL_OP_CLEANSE_PLAINTEXT);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, 0) != 1 ||
        SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) {
        return std::unexpected(build_failure(OpensslErrorQueue::drain().display()));
    }
    // At least 112-bit keys (RSA and DH of 2048 bits, EC of 224), whatever the machine's
    // OpenSSL settings, which the library does not read.
    SSL_CTX_set_security_level(ctx, 2);
    // The chain must verify against the configured anchors; the host name is set per connection.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return std::move(*holder);
}

}  // namespace velmora::tls
