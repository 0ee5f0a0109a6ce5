#include "tls/server_connection_error.hpp"

#include <array>

#include <fmt/format.h>

#include "utils/format.hpp"

namespace velmora::tls {

namespace {

struct FileRow {
    const char* name;
    const char* text;
};
constexpr std::array<FileRow, 3> kFileRows{{
    {"TempDirectory", "Failed to create temp directory to hold the certificates. {}"},
    {"TempFile", "Failed to create temp certificate file. {}"},
    {"WriteFile", "Failed to write string to temp certificate file. {}"},
}};

struct IdentityRow {
    const char* name;
    const char* text;  // "{}" holds OpenSSL's error stack where present
};
constexpr std::array<IdentityRow, 4> kIdentityRows{{
    {"PrivateKeyLoad", "Failed to load PEM formatted private key bytes."},
    {"CertificateLoad", "Failed to load PEM formatted certificate string."},
    {"Pkcs12Creation", "Failed to create pkcs12 certificate. Error: {}"},
    {"Pkcs12Serialization", "Failed to serialize pkcs12 certificate to DER encoding. Error: {}"},
}};

enum class Payload : std::uint8_t { None, Text, QuotedText, FileError };
struct ServerRow {
    const char* name;
    const char* text;
    Payload payload;
    bool stops_attempts;
};
constexpr std::array<ServerRow, 8> kServerRows{{
    {"TcpServerConnection", "Failed to establish Tcp connection to server. {}", Payload::Text, false},
    {"TlsServerConnection", "Tls connection to the server failed to establish.", Payload::None, false},
    {"InvalidClientCert", "Invalid Client Certificate/Key provided for server connection.", Payload::None, true},
    {"InvalidCACertificate", "Invalid CA Certificate provided for server connection.", Payload::None, true},
    {"InvalidNetworkMapping", "Invalid network mapping configuration provided.", Payload::None, true},
    {"ClientSSLInitialization", "TLS Initialization Failed. Reason: {}.", Payload::QuotedText, false},
    {"ConnectionTimeout", "Timeout trying to establish connection with the server.", Payload::None, false},
    {"ClientCaCertProcessing", "{}", Payload::FileError, false},
}};

const ServerRow& row(ServerConnectionError::Kind k) { return kServerRows[static_cast<std::size_t>(k)]; }

}  // namespace

std::string CertificateFileError::display() const {
    return fmt::format(fmt::runtime(kFileRows[static_cast<std::size_t>(kind_)].text), text_);
}

std::string CertificateFileError::debug() const {
    return utils::debug_variant(kFileRows[static_cast<std::size_t>(kind_)].name, text_);
}

std::string ClientIdentityError::display() const {
    return fmt::format(fmt::runtime(kIdentityRows[static_cast<std::size_t>(kind_)].text), text_);
}

std::string ClientIdentityError::debug() const {
    const char* name = kIdentityRows[static_cast<std::size_t>(kind_)].name;
    if (kind_ == Kind::Pkcs12Creation || kind_ == Kind::Pkcs12Serialization) return utils::debug_variant(name, text_);
    return name;
}

bool ServerConnectionError::stops_attempts() const noexcept { return row(kind_).stops_attempts || certificate_rejected_; }

std::string ServerConnectionError::display() const {
    const ServerRow& r = row(kind_);
    switch (r.payload) {
        case Payload::None:
            return r.text;
        case Payload::Text:
            return fmt::format(fmt::runtime(r.text), text_);
        case Payload::QuotedText:
            return fmt::format(fmt::runtime(r.text), utils::debug_str(text_));
        case Payload::FileError:
            return file_error_ ? file_error_->display() : std::string();
    }
    return {};
}

std::string ServerConnectionError::debug() const {
    const ServerRow& r = row(kind_);
    switch (r.payload) {
        case Payload::None:
            return r.name;
        case Payload::Text:
        case Payload::QuotedText:
            return utils::debug_variant(r.name, text_);
        case Payload::FileError:
            return utils::DebugTuple(r.name).field_raw(file_error_ ? file_error_->debug() : "").finish();
    }
    return {};
}

std::string ConnectionSetupError::display() const {
    if (inner_) return fmt::format("Failed to establish connection with the server. {}", inner_->display());
    return "Failed to establish connection with the server after retries.";
}

std::string ConnectionSetupError::debug() const {
    if (inner_) return utils::DebugTuple("ConnectionInternal").field_raw(inner_->debug()).finish();
    return "ConnectionFailureAfterRetry";
}

bool ConnectionSetupError::should_track_error_metric() const noexcept { return !inner_ || !inner_->stops_attempts(); }

bool ConnectionSetupError::is_retryable() const noexcept { return inner_ && !inner_->stops_attempts(); }

}  // namespace velmora::tls
