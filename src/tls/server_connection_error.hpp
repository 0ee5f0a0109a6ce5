#pragma once
// Errors of opening the outer TLS connection to one HSM server, of the PEM to PKCS#12
// conversion of the client identity, and of the connect step with its retries.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/inner_error.hpp"

namespace velmora::tls {

// Writing CA certificates to a temporary location (kept for callers that still do).
class CertificateFileError : public core::Error {
public:
    enum class Kind : std::uint8_t { TempDirectory, TempFile, WriteFile };
    CertificateFileError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;

private:
    Kind kind_;
    std::string text_;
};

// PEM certificate and key to a PKCS#12 archive.
class ClientIdentityError : public core::Error {
public:
    enum class Kind : std::uint8_t { PrivateKeyLoad, CertificateLoad, Pkcs12Creation, Pkcs12Serialization };
    explicit ClientIdentityError(Kind kind, std::string openssl_text = {}) : kind_(kind), text_(std::move(openssl_text)) {}
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;

private:
    Kind kind_;
    std::string text_;
};

// One connection attempt failed. Configuration faults (client identity, CA, network
// mapping) end the attempts at once; everything else may be attempted again.
class ServerConnectionError : public core::VelmoraInnerError {
public:
    enum class Kind : std::uint8_t {
        TcpServerConnection,      // text
        TlsServerConnection,      // none
        InvalidClientCert,        // none
        InvalidCACertificate,     // none
        InvalidNetworkMapping,    // none
        ClientSSLInitialization,  // text
        ConnectionTimeout,        // none
        ClientCaCertProcessing,   // CertificateFileError
    };

    static ServerConnectionError tcp_server_connection(std::string text) { return {Kind::TcpServerConnection, std::move(text)}; }
    // A failed handshake; `certificate_rejected` when the server's certificate did not
    // verify against the configured CAs or the expected name, which no retry can mend.
    static ServerConnectionError tls_server_connection(bool certificate_rejected) {
        ServerConnectionError out(Kind::TlsServerConnection, {});
        out.certificate_rejected_ = certificate_rejected;
        return out;
    }
    static ServerConnectionError client_ssl_initialization(std::string text) {
        return {Kind::ClientSSLInitialization, std::move(text)};
    }
    static ServerConnectionError client_ca_cert_processing(CertificateFileError e) {
        ServerConnectionError out(Kind::ClientCaCertProcessing, {});
        out.file_error_ = std::move(e);
        return out;
    }
    // The variants without payload.
    explicit ServerConnectionError(Kind kind) : ServerConnectionError(kind, {}) {}

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    [[nodiscard]] bool certificate_rejected() const noexcept { return certificate_rejected_; }
    // True for the configuration faults that end the connect attempts at once (a server
    // certificate the configured trust refuses among them).
    [[nodiscard]] bool stops_attempts() const noexcept;

    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] bool should_track_error_metric() const noexcept override { return !stops_attempts(); }
    [[nodiscard]] bool is_retryable() const noexcept override { return !stops_attempts(); }
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<ServerConnectionError>(*this);
    }

private:
    ServerConnectionError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::optional<CertificateFileError> file_error_;
    bool certificate_rejected_ = false;
};

// What the connect step with its time limit and retries returns on failure.
class ConnectionSetupError : public core::VelmoraInnerError {
public:
    static ConnectionSetupError connection_internal(ServerConnectionError e) { return ConnectionSetupError(std::move(e)); }
    static ConnectionSetupError connection_failure_after_retry() { return ConnectionSetupError(std::nullopt); }

    [[nodiscard]] bool is_connection_internal() const noexcept { return inner_.has_value(); }
    // The attempt's error of ConnectionInternal.
    [[nodiscard]] const ServerConnectionError* server_error() const noexcept { return inner_ ? &*inner_ : nullptr; }

    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] const core::Error* source() const noexcept override { return inner_ ? &*inner_ : nullptr; }
    [[nodiscard]] bool should_track_error_metric() const noexcept override;
    [[nodiscard]] bool is_retryable() const noexcept override;
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<ConnectionSetupError>(*this);
    }

private:
    explicit ConnectionSetupError(std::optional<ServerConnectionError> inner) : inner_(std::move(inner)) {}
    std::optional<ServerConnectionError> inner_;
};

}  // namespace velmora::tls
