/*
 * Maps the error kinds of the TLS connection code to their message and their two policy answers,
 * with one constexpr table per error class that the class hands out through table(). A placeholder
 * in a message is filled from the fields the error was built with, so a row and the constructor or
 * factory for its kind have to change together. The static_assert after each table checks it at
 * compile time.
 */
#include "tls/server_connection_error.hpp"

#include "core/error_payload.hpp"

namespace velmora::tls {

using core::Row;
using core::rows_complete;

namespace {

// Plain errors: their answers are never asked.
namespace certificate_file_rows {
using Kind = CertificateFileErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(TempDirectory, "Failed to create temp directory to hold the certificates. {}", No, No),
    VELMORA_ROW(TempFile, "Failed to create temp certificate file. {}", No, No),
    VELMORA_ROW(WriteFile, "Failed to write string to temp certificate file. {}", No, No),
};
// WriteFile is the enum's last kind. A kind appended after it needs a row above and its name here.
static_assert(rows_complete<Kind::WriteFile>(kRows));
}  // namespace certificate_file_rows

namespace client_identity_rows {
using Kind = ClientIdentityErrorKind;
// The two rows with a placeholder are the kinds for which client_identity_payload keeps a text;
// the two places must agree.
constexpr Row kRows[] = {
    VELMORA_ROW(PrivateKeyLoad, "Failed to load PEM formatted private key bytes.", No, No),
    VELMORA_ROW(CertificateLoad, "Failed to load PEM formatted certificate string.", No, No),
    VELMORA_ROW(Pkcs12Creation, "Failed to create pkcs12 certificate. Error: {}", No, No),
    VELMORA_ROW(Pkcs12Serialization, "Failed to serialize pkcs12 certificate to DER encoding. Error: {}", No, No),
};
static_assert(rows_complete<Kind::Pkcs12Serialization>(kRows));
}  // namespace client_identity_rows

// The configuration faults neither count nor retry: they end the attempts at once.
namespace server_connection_rows {
using Kind = ServerConnectionErrorKind;
// stops_attempts() is the negation of is_retryable(), so these answers steer the connect step:
// InvalidCACertificate (No) ends the attempts, ConnectionTimeout (Yes) allows another.
constexpr Row kRows[] = {
    VELMORA_ROW(TcpServerConnection, "Failed to establish Tcp connection to server. {}", Yes, Yes),
    VELMORA_ROW(TlsServerConnection, "Tls connection to the server failed to establish.", Yes, Yes),
    VELMORA_ROW(InvalidClientCert, "Invalid Client Certificate/Key provided for server connection.", No, No),
    VELMORA_ROW(InvalidCACertificate, "Invalid CA Certificate provided for server connection.", No, No),
    VELMORA_ROW(InvalidNetworkMapping, "Invalid network mapping configuration provided.", No, No),
    VELMORA_ROW(ClientSSLInitialization, "TLS Initialization Failed. Reason: {:?}.", Yes, Yes),
    VELMORA_ROW(ConnectionTimeout, "Timeout trying to establish connection with the server.", Yes, Yes),
    VELMORA_ROW(ClientCaCertProcessing, "{}", Yes, Yes),
};
static_assert(rows_complete<Kind::ClientCaCertProcessing>(kRows));
}  // namespace server_connection_rows

// The attempt's error answers for ConnectionInternal.
namespace connection_setup_rows {
using Kind = ConnectionSetupErrorKind;
// ConnectionInternal around a ConnectionTimeout therefore answers Yes to both, and around an
// InvalidClientCert No to both.
constexpr Row kRows[] = {
    VELMORA_ROW(ConnectionInternal, "Failed to establish connection with the server. {}", Payload, Payload),
    VELMORA_ROW(ConnectionFailureAfterRetry, "Failed to establish connection with the server after retries.", Yes, No),
};
static_assert(rows_complete<Kind::ConnectionFailureAfterRetry>(kRows));
}  // namespace connection_setup_rows

// A text passed with one of the load kinds is dropped, as their messages have no place for it:
// PrivateKeyLoad gets no fields whatever the caller gave.
core::Fields client_identity_payload(ClientIdentityErrorKind kind, std::string openssl_text) {
    if (kind == ClientIdentityErrorKind::Pkcs12Creation || kind == ClientIdentityErrorKind::Pkcs12Serialization) {
        return {core::Field::text(std::move(openssl_text))};
    }
    return {};
}

}  // namespace

// The tables have static storage, so these spans stay valid for the whole run.
std::span<const Row> CertificateFileError::table() noexcept { return certificate_file_rows::kRows; }
std::span<const Row> ClientIdentityError::table() noexcept { return client_identity_rows::kRows; }
std::span<const Row> ServerConnectionError::table() noexcept { return server_connection_rows::kRows; }
std::span<const Row> ConnectionSetupError::table() noexcept { return connection_setup_rows::kRows; }

ClientIdentityError::ClientIdentityError(Kind kind, std::string openssl_text)
    : PlainCatalogError(kind, client_identity_payload(kind, std::move(openssl_text))) {}

// Gives the first text field. A kind built without payload, such as ConnectionTimeout, has no
// fields, so the loop is skipped and the empty string comes back.
const std::string& ServerConnectionError::text() const noexcept {
    // Static because the function returns a reference, which must outlive the call.
    static const std::string none;
    for (const auto& f : fields()) {
        if (const auto* text = f.as_text()) return *text;
    }
    return none;
}

}  // namespace velmora::tls
