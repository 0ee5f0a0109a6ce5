#pragma once
// The TLS material of one cluster, as read from the files its configuration names, and
// the set of it that one bring-up of an HSM connection works with.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/inner_tls_client.hpp"
#include "platform/paths.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "tls/tls_settings.hpp"

namespace velmora::connection {

using ByteBuffer = std::vector<std::uint8_t>;

// A certificate file's content and its private key file's content, exactly as read.
struct CertificateAndKey {
    ByteBuffer certificate;
    secret_alloc::SecretVec private_key;
    // The key decoded once, shared by every TLS context that presents it; null: each context
    // decodes the text. A key that cannot be decoded fails each context as the text would.
    std::shared_ptr<const tls::ClientKey> key = nullptr;

    // The pair as read, with its key decoded.
    [[nodiscard]] static CertificateAndKey decoded(ByteBuffer certificate, secret_alloc::SecretVec private_key);
};

// One cluster's TLS files; every server of the cluster uses the same.
struct TlsFileOptions {
    // PEM file the end-to-end session trusts; only its path is kept.
    std::string hsm_ca_file;
    // One buffer per entry of the configured CA directory, in listing order.
    std::optional<std::vector<ByteBuffer>> ca_certificates;
    // Client credential of the TLS connection to the HSM.
    std::optional<CertificateAndKey> client_cert_and_key;
    // Client credential of the end-to-end session.
    std::optional<CertificateAndKey> hsm_tls_client_cert_and_key;
    bool disable_basic_constraints_validation = false;
    bool disable_ca_key_size_validation = false;
};

// What a connection uses where the configuration names no trust list or no client
// credential for the TLS connection to the HSM. Deployment data, read once before the
// first connection.
struct DefaultTlsMaterial {
    // One PEM certificate block each, in file order.
    std::vector<std::string> trust_list;
    std::optional<CertificateAndKey> client_credential;
};

// The files load_default_tls_material reads, beside the configuration.
inline constexpr std::string_view kDefaultTrustListFile = "default-trust-list.pem";
inline constexpr std::string_view kDefaultClientCertificateFile = "default-client-cert.pem";
inline constexpr std::string_view kDefaultClientKeyFile = "default-client-key.pem";
// Larger files are refused.
inline constexpr std::size_t kMaxTlsFileSize = std::size_t{1} << 20;

// The parts of the defaults a configuration leaves to them.
struct DefaultTlsNeeds {
    bool trust_list = true;
    bool client_credential = true;
};

// Reads the defaults from `directory`, only the parts `needs` names (a key no connection
// presents is never read). A missing file leaves its part absent, and so does one that
// cannot be used (logged): a file that is not a regular file or is too large, a key file
// that is a symbolic link or that group or others may access, a certificate without its
// key or a key without its certificate.
[[nodiscard]] DefaultTlsMaterial load_default_tls_material(
    const std::filesystem::path& directory = std::filesystem::path(platform::kConfigDirectory), DefaultTlsNeeds needs = {});

// Splits a PEM text into its certificate blocks, each ending with a line feed. A text
// without any block comes back whole, for the TLS set-up to refuse.
[[nodiscard]] std::vector<std::string> split_pem_certificates(std::string_view pem);

// The TLS material of one bring-up, for both TLS connections of the HSM and both
// end-to-end sessions negotiated inside them.
struct ServerConnectionConfig {
    // Trust list and client credential of the TLS connection to the HSM.
    tls::ServerTlsConfig tls;
    // CA file, optional client credential and relaxations of the end-to-end session.
    e2e::E2eTlsConfig e2e;
};

// Copies what the settings name and takes the defaults for an absent trust list or
// client credential. Never fails: unusable material fails the TLS set-up later.
[[nodiscard]] ServerConnectionConfig build_connection_settings(const TlsFileOptions& settings,
                                                               const DefaultTlsMaterial& defaults);

}  // namespace velmora::connection
