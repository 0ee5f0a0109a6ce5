#pragma once
// Errors of opening the outer TLS connection to one HSM server, of the PEM to PKCS#12
// conversion of the client identity, and of the connect step with its retries.

#include <cstdint>
#include <span>
#include <string>

#include "core/error_catalog.hpp"

namespace velmora::tls {

enum class CertificateFileErrorKind : std::uint8_t { TempDirectory, TempFile, WriteFile };

// Writing CA certificates to a temporary location (kept for callers that still do).
class CertificateFileError final : public core::PlainCatalogError<CertificateFileError, CertificateFileErrorKind> {
public:
    CertificateFileError(Kind kind, std::string text) : PlainCatalogError(kind, {core::Field::text(std::move(text))}) {}
    [[nodiscard]] static std::span<const core::Row> table() noexcept;
};

enum class ClientIdentityErrorKind : std::uint8_t { PrivateKeyLoad, CertificateLoad, Pkcs12Creation, Pkcs12Serialization };

// The client's PEM certificate and key cannot be presented. Their texts are those of a
// conversion to a PKCS#12 archive: Pkcs12Creation is a key that is not the certificate's;
// Pkcs12Serialization is not raised, as no archive is made.
class ClientIdentityError final : public core::PlainCatalogError<ClientIdentityError, ClientIdentityErrorKind> {
public:
    // OpenSSL's error stack is kept by the PKCS#12 variants, which print it.
    explicit ClientIdentityError(Kind kind, std::string openssl_text = {});
    [[nodiscard]] static std::span<const core::Row> table() noexcept;
};

enum class ServerConnectionErrorKind : std::uint8_t {
    TcpServerConnection,      // text
    TlsServerConnection,      // none
    InvalidClientCert,        // none
    InvalidCACertificate,     // none
    InvalidNetworkMapping,    // none
    ClientSSLInitialization,  // text
    ConnectionTimeout,        // none
    ClientCaCertProcessing,   // CertificateFileError
};

// One connection attempt failed. Configuration faults (client identity, CA, network
// mapping) end the attempts at once; everything else may be attempted again.
class ServerConnectionError final : public core::CatalogError<ServerConnectionError, ServerConnectionErrorKind> {
public:
    static ServerConnectionError tcp_server_connection(std::string text) {
        return ServerConnectionError(Kind::TcpServerConnection, {core::Field::text(std::move(text))});
    }
    // A failed handshake, a server certificate the trust refuses among them: the next
    // attempt may meet a server with another certificate.
    static ServerConnectionError tls_server_connection() { return ServerConnectionError(Kind::TlsServerConnection); }
    static ServerConnectionError client_ssl_initialization(std::string text) {
        return ServerConnectionError(Kind::ClientSSLInitialization, {core::Field::text(std::move(text))});
    }
    static ServerConnectionError client_ca_cert_processing(const CertificateFileError& e) {
        return ServerConnectionError(Kind::ClientCaCertProcessing, {core::Field::rendered(e.display(), e.debug())});
    }
    // The variants without payload.
    explicit ServerConnectionError(Kind kind) : CatalogError(kind) {}

    [[nodiscard]] const std::string& text() const noexcept;
    // True for the configuration faults that end the connect attempts at once.
    [[nodiscard]] bool stops_attempts() const noexcept { return !is_retryable(); }

    [[nodiscard]] static std::span<const core::Row> table() noexcept;

private:
    ServerConnectionError(Kind kind, core::Fields fields) : CatalogError(kind, std::move(fields)) {}
};

enum class ConnectionSetupErrorKind : std::uint8_t {
    ConnectionInternal,           // the attempt's ServerConnectionError, its source
    ConnectionFailureAfterRetry,  // none
};

// What the connect step with its time limit and retries returns on failure.
class ConnectionSetupError final : public core::CatalogError<ConnectionSetupError, ConnectionSetupErrorKind> {
public:
    static ConnectionSetupError connection_internal(ServerConnectionError e) {
        return ConnectionSetupError(Kind::ConnectionInternal, {core::Field::cause(std::move(e))});
    }
    static ConnectionSetupError connection_failure_after_retry() {
        return ConnectionSetupError(Kind::ConnectionFailureAfterRetry, {});
    }

    [[nodiscard]] bool is_connection_internal() const noexcept { return kind() == Kind::ConnectionInternal; }
    // The attempt's error of ConnectionInternal.
    [[nodiscard]] const ServerConnectionError* server_error() const noexcept {
        return payload_as<ServerConnectionError>();
    }
    [[nodiscard]] static std::span<const core::Row> table() noexcept;

private:
    ConnectionSetupError(Kind kind, core::Fields fields) : CatalogError(kind, std::move(fields)) {}
};

}  // namespace velmora::tls
