/*
 * Turns TLS files and caller options into the settings of a server connection.
 * load_default_tls_material reads the default files from a directory; a file that is absent or
 * unusable is logged and left out instead of failing the load. build_connection_settings then
 * combines that material with the options: in the tls part an option that is set replaces the
 * default, while the e2e part takes its values from the options alone.
 */
#include "connection/connection_settings.hpp"

#include <cerrno>
#include <cstring>
#include <expected>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "platform/log.hpp"
#include "tls/client_identity.hpp"

namespace velmora::connection {

namespace {

using platform::LogLevel;

constexpr std::string_view kTarget = "velmora_provider::ark1::hsm_connection::default_tls";
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

enum class FileKind { Public, PrivateKey };

std::string errno_text(int e) { return std::strerror(e); }

// Reads a whole file into a byte vector or a SecretVec. Nothing when the file does not
// exist; an explanation when it exists but may not or cannot be used.
template <class Buffer>
std::expected<std::optional<Buffer>, std::string> read_tls_file(const std::filesystem::path& path, FileKind kind) {
    using Kind = platform::FileReadError::Kind;
    // A key must be the file itself, not a link someone may redirect, and its owner's alone.
    const bool key = kind == FileKind::PrivateKey;
    // For a private key, any permission bit of group or others refuses the file: 0640 has the
    // group read bit and is rejected, 0600 passes. Public files have an empty mask, so 0644
    // passes, and they may be reached through a link.
    const platform::FileReadOptions options{.max_size = kMaxTlsFileSize,
                                            .follow_symlinks = !key,
                                            .refused_mode_bits = key ? mode_t{S_IRWXG | S_IRWXO} : mode_t{0}};
    auto read = platform::read_regular_file<Buffer>(AT_FDCWD, path.native(), options);
    if (read) return std::optional<Buffer>(std::move(*read));
    const platform::FileReadError& error = read.error();
    switch (error.kind) {
        case Kind::Os:
            // Absence is a success with an empty optional, kept apart from the errors so that
            // read_default_file can log the two at different levels.
            if (error.os_error == ENOENT) return std::optional<Buffer>();
            if (error.os_error == ELOOP) return std::unexpected(std::string("it is a symbolic link"));
            return std::unexpected(errno_text(error.os_error));
        case Kind::NulInPath: return std::unexpected(std::string("its path contains a NUL byte"));
        case Kind::Directory:
        case Kind::NotRegular: return std::unexpected(std::string("it is not a regular file"));
        case Kind::RefusedMode: return std::unexpected(std::string("group or others may access it"));
        case Kind::TooLarge: return std::unexpected(fmt::format("it is larger than {} bytes", kMaxTlsFileSize));
    }
    return std::unexpected(errno_text(error.os_error));
}

template <class Buffer>
std::optional<Buffer> read_default_file(const std::filesystem::path& path, FileKind kind) {
    auto read = read_tls_file<Buffer>(path, kind);
    if (!read) {
        platform::log(LogLevel::err, kTarget, "Default TLS file {} is not used: {}.", path.string(), read.error());
        return std::nullopt;
    }
    if (!*read) {
        platform::log(LogLevel::debug, kTarget, "No default TLS file at {}.", path.string());
    }
    return std::move(*read);
}

std::string text_of(const ByteBuffer& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

CertificateAndKey CertificateAndKey::decoded(ByteBuffer certificate, secret_alloc::SecretVec private_key) {
    // Decoded before the return moves private_key away. The result is stored beside the bytes, so
    // build_connection_settings passes it on without decoding again.
    auto key = tls::ClientKey::decode(private_key);
    return CertificateAndKey{std::move(certificate), std::move(private_key), std::move(key)};
}

// Text outside the markers is dropped. With 4 stray bytes and then a block with 100 bytes between
// its 27-byte BEGIN and 25-byte END markers, begin is 4, end is 131, the block is 152 bytes plus a
// newline, and the search goes on from 156.
std::vector<std::string> split_pem_certificates(std::string_view pem) {
    std::vector<std::string> blocks;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t begin = pem.find(kBegin, pos);
        if (begin == std::string_view::npos) break;
        const std::size_t end = pem.find(kEnd, begin + kBegin.size());
        // A BEGIN without its END stops the search; blocks found before it are kept.
        if (end == std::string_view::npos) break;
        std::string block(pem.substr(begin, end + kEnd.size() - begin));
        block += '\n';
        blocks.push_back(std::move(block));
        pos = end + kEnd.size();
    }
    // Text with no complete block is passed on whole, leaving the judgement to whoever parses it.
    // Empty input therefore gives one empty string, not an empty list.
    if (blocks.empty()) blocks.emplace_back(pem);
    return blocks;
}

DefaultTlsMaterial load_default_tls_material(const std::filesystem::path& directory, DefaultTlsNeeds needs) {
    DefaultTlsMaterial material;
    if (needs.trust_list) {
        if (auto trust = read_default_file<ByteBuffer>(directory / kDefaultTrustListFile, FileKind::Public)) {
            // Keeps an empty file from becoming a list with one empty certificate.
            if (!trust->empty()) material.trust_list = split_pem_certificates(text_of(*trust));
        }
    }
    if (!needs.client_credential) return material;
    const auto cert_path = directory / kDefaultClientCertificateFile;
    const auto key_path = directory / kDefaultClientKeyFile;
    auto certificate = read_default_file<ByteBuffer>(cert_path, FileKind::Public);
    auto key = read_default_file<secret_alloc::SecretVec>(key_path, FileKind::PrivateKey);
    // Both files are read before this test, so a problem with either is logged. If neither exists,
    // the credential stays empty without an error.
    if (certificate && key) {
        material.client_credential = CertificateAndKey::decoded(std::move(*certificate), std::move(*key));
    } else if (certificate || key) {
        platform::log(LogLevel::err, kTarget,
                      "The default client certificate {} and key {} are used only together; neither is used.",
                      cert_path.string(), key_path.string());
    }
    return material;
}

ServerConnectionConfig build_connection_settings(const TlsFileOptions& settings, const DefaultTlsMaterial& defaults) {
    ServerConnectionConfig config;
    if (settings.ca_certificates) {
        for (const ByteBuffer& entry : *settings.ca_certificates) {
            // Each entry may hold a bundle; the TLS set-up takes one certificate per text.
            for (std::string& block : split_pem_certificates(text_of(entry))) {
                config.tls.ca_certificates.push_back(std::move(block));
            }
        }
    } else {
        config.tls.ca_certificates = defaults.trust_list;
    }

    // The pair comes from one source, so a certificate from the options is never joined with a
    // default key.
    const std::optional<CertificateAndKey>& client =
        settings.client_cert_and_key ? settings.client_cert_and_key : defaults.client_credential;
    if (client) {
        config.tls.client_identity =
            tls::ClientIdentityPem{text_of(client->certificate), client->private_key.clone(), client->key};
    }

    config.e2e.hsm_ca_file = settings.hsm_ca_file;
    // No default fills in here: with this option unset, the credential stays as
    // ServerConnectionConfig creates it, even if a default client credential was loaded.
    if (settings.hsm_tls_client_cert_and_key) {
        const CertificateAndKey& e2e_client = *settings.hsm_tls_client_cert_and_key;
        config.e2e.client_credential =
            e2e::E2eClientCredential{text_of(e2e_client.certificate), e2e_client.private_key.clone(), e2e_client.key};
    }
    config.e2e.disable_basic_constraints_validation = settings.disable_basic_constraints_validation;
    config.e2e.disable_ca_key_size_validation = settings.disable_ca_key_size_validation;
    return config;
}

}  // namespace velmora::connection
